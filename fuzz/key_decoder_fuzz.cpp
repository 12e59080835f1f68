// The terminal input decoder over arbitrary bytes. The first byte sets how
// often the caller's escape timeout runs out (a flush after every n bytes
// while a sequence is held); the rest is terminal input. Every byte is
// consumed, the work per byte is bounded (at most a few events a byte), every
// event is well formed, and after the final flush nothing is held.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/terminal/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t every = data[0] == 0 ? size : data[0];
  KeyDecoder decoder;
  std::vector<InputEvent> events;
  size_t fed = 0;
  for (size_t i = 1; i < size; ++i) {
    const size_t before = events.size();
    decoder.feed(data[i], events);
    ++fed;
    // One byte completes at most what it and the bytes held before it make.
    FUZZ_CHECK(events.size() - before <= 64);
    if (fed % every == 0 && decoder.incomplete()) decoder.flush(events);
  }
  decoder.flush(events);
  FUZZ_CHECK(!decoder.incomplete());
  FUZZ_CHECK(events.size() <= 2 * fed + 2);
  for (const InputEvent& e : events) {
    switch (e.kind) {
      case InputKind::key:
      case InputKind::extended_key:
        FUZZ_CHECK(e.code != 0);
        break;
      case InputKind::mouse:
        FUZZ_CHECK(e.column >= 1 && e.row >= 1);
        FUZZ_CHECK(e.conditions != 0);
        break;
    }
  }
  // Plain ASCII after the input is read as itself: nothing stayed behind.
  std::vector<InputEvent> after;
  decoder.feed('a', after);
  FUZZ_CHECK(after.size() == 1 && after[0].kind == InputKind::key && after[0].code == 'a');
  return 0;
}
