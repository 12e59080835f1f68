// Terminal input bytes to DOS keys and mouse reports.
#include "platform/terminal/key_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// Events in words, for failure messages.
static std::string show(const std::vector<InputEvent>& events) {
  std::string text;
  for (const InputEvent& e : events) {
    if (e.kind == InputKind::key) text += "key " + std::to_string(e.code);
    else if (e.kind == InputKind::extended_key) text += "ext " + std::to_string(e.code);
    else
      text += "mouse " + std::to_string(e.conditions) + "/" + std::to_string(e.buttons) + " at " +
              std::to_string(e.column) + "," + std::to_string(e.row);
    text += "; ";
  }
  return text.empty() ? "nothing" : text;
}

// gtest finds this by argument-dependent lookup.
static void PrintTo(const InputEvent& event, std::ostream* os) { *os << show({event}); }

namespace {

using Events = std::vector<InputEvent>;

InputEvent key(uint8_t code) { return {InputKind::key, code, 0, 0, 0, 0}; }
InputEvent ext(uint8_t scan) { return {InputKind::extended_key, scan, 0, 0, 0, 0}; }
InputEvent mouse(uint16_t conditions, uint16_t buttons, int16_t column, int16_t row) {
  return {InputKind::mouse, 0, conditions, buttons, column, row};
}

// Everything the bytes give once the caller's wait for more has run out.
Events decode(std::string_view bytes) {
  KeyDecoder decoder;
  Events out;
  decoder.feed(bytes, out);
  decoder.flush(out);
  return out;
}

struct Case {
  const char* bytes;
  Events expected;
};

void check_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Events got = decode(c.bytes);
    EXPECT_EQ(got, c.expected) << "bytes \"" << testing::PrintToString(std::string(c.bytes))
                               << "\" gave " << show(got) << ", expected " << show(c.expected);
  }
}

TEST(KeyDecoder, OrdinaryKeys) {
  check_table({
      {"a", {key('a')}},
      {"Z~ ", {key('Z'), key('~'), key(' ')}},
      {"\r", {key(13)}},
      {"\n", {key(13)}},
      {"\t", {key(9)}},
      {"\x7f", {key(8)}},
      {"\x08", {key(8)}},
      {"\x01\x03\x1a", {key(1), key(3), key(26)}},  // Ctrl+A, Ctrl+C, Ctrl+Z
  });
}

TEST(KeyDecoder, NulIsNoKey) {
  // Ctrl+Space sends NUL; as a key code 0 it would read as an extended-key prefix.
  EXPECT_EQ(decode(std::string_view("\0x", 2)), (Events{key('x')}));
}

TEST(KeyDecoder, Utf8TextBecomesCodePage437) {
  check_table({
      {"\xc3\xa9", {key(130)}},          // é
      {"\xc3\x9c", {key(154)}},          // Ü
      {"\xc3\x9f", {key(225)}},          // ß
      {"\xe2\x96\x91", {key(176)}},      // light shade
      {"\xe2\x95\x94", {key(201)}},      // double box corner
      {"\xc2\xa0", {key(255)}},          // no-break space
      {"a\xc3\xa9z", {key('a'), key(130), key('z')}},
      // Outside code page 437: dropped, with nothing left over.
      {"\xe2\x82\xac" "a", {key('a')}},      // euro sign
      {"\xf0\x9f\x98\x80" "a", {key('a')}},  // emoji
      // The glyphs of control codes are text, never control keys.
      {"\xe2\x98\xba\xe2\x8c\x82", {}},  // smiley (code 1), house (code 127)
  });
}

TEST(KeyDecoder, BrokenUtf8IsDroppedAndTheNextByteKept) {
  check_table({
      {"\xc3" "a", {key('a')}},              // lead byte then ASCII
      {"\xe2\x96" "b", {key('b')}},          // truncated three-byte character
      {"\xc3\x1b" "x", {ext(45)}},           // ESC after a lead byte still starts Alt+X
      {"\xa9" "c", {key('c')}},              // stray continuation byte
      {"\xc0\xaf" "d", {key('d')}},          // overlong '/'
      {"\xe0\x80\xaf" "e", {key('e')}},      // overlong '/', three bytes
      {"\xed\xa0\x80" "f", {key('f')}},      // surrogate
      {"\xf4\x90\x80\x80" "g", {key('g')}},  // above U+10FFFF
      {"\xff\xfe" "h", {key('h')}},
      {"\xc3", {}},                          // held at the timeout: dropped
  });
}

TEST(KeyDecoder, XtermFunctionAndCursorKeys) {
  check_table({
      {"\x1bOP", {ext(59)}}, {"\x1bOQ", {ext(60)}}, {"\x1bOR", {ext(61)}}, {"\x1bOS", {ext(62)}},
      {"\x1b[15~", {ext(63)}}, {"\x1b[17~", {ext(64)}}, {"\x1b[18~", {ext(65)}},
      {"\x1b[19~", {ext(66)}}, {"\x1b[20~", {ext(67)}}, {"\x1b[21~", {ext(68)}},
      {"\x1b[1;2P", {ext(84)}}, {"\x1b[1;2Q", {ext(85)}}, {"\x1b[1;2R", {ext(86)}},
      {"\x1b[1;2S", {ext(87)}}, {"\x1b[15;2~", {ext(88)}}, {"\x1b[17;2~", {ext(89)}},
      {"\x1b[18;2~", {ext(90)}}, {"\x1b[19;2~", {ext(91)}}, {"\x1b[20;2~", {ext(92)}},
      {"\x1b[21;2~", {ext(93)}},
      {"\x1bO2P", {ext(84)}},  // older xterm: the modifier alone
      {"\x1b[A", {ext(72)}}, {"\x1b[B", {ext(80)}}, {"\x1b[C", {ext(77)}}, {"\x1b[D", {ext(75)}},
      {"\x1b[H", {ext(71)}}, {"\x1b[F", {ext(79)}},
      {"\x1bOA", {ext(72)}}, {"\x1bOB", {ext(80)}}, {"\x1bOC", {ext(77)}}, {"\x1bOD", {ext(75)}},
      {"\x1bOH", {ext(71)}}, {"\x1bOF", {ext(79)}},
      {"\x1b[2~", {ext(82)}}, {"\x1b[3~", {ext(83)}}, {"\x1b[5~", {ext(73)}}, {"\x1b[6~", {ext(81)}},
      {"\x1b[1~", {ext(71)}}, {"\x1b[4~", {ext(79)}},
      // Shift on a cursor key is the key itself, as on the PC.
      {"\x1b[1;2A", {ext(72)}}, {"\x1b[3;2~", {ext(83)}},
      // Ctrl and Alt: the PC's own codes for them.
      {"\x1b[1;5D", {ext(115)}}, {"\x1b[1;5C", {ext(116)}}, {"\x1b[1;3A", {ext(152)}},
      {"\x1b[15;5~", {ext(98)}}, {"\x1b[15;3~", {ext(108)}},
      {"\x1b[Z", {ext(15)}},  // Shift+Tab
  });
}

TEST(KeyDecoder, LinuxConsoleAndRxvtKeys) {
  check_table({
      {"\x1b[[A", {ext(59)}}, {"\x1b[[B", {ext(60)}}, {"\x1b[[C", {ext(61)}},
      {"\x1b[[D", {ext(62)}}, {"\x1b[[E", {ext(63)}},
      {"\x1b[11~", {ext(59)}}, {"\x1b[12~", {ext(60)}}, {"\x1b[13~", {ext(61)}}, {"\x1b[14~", {ext(62)}},
      {"\x1b[7~", {ext(71)}}, {"\x1b[8~", {ext(79)}},
      // Shift+F3 .. Shift+F10 on the console and rxvt.
      {"\x1b[25~", {ext(86)}}, {"\x1b[26~", {ext(87)}}, {"\x1b[28~", {ext(88)}},
      {"\x1b[29~", {ext(89)}}, {"\x1b[31~", {ext(90)}}, {"\x1b[32~", {ext(91)}},
      {"\x1b[33~", {ext(92)}}, {"\x1b[34~", {ext(93)}},
      // rxvt: '$' Shift, '^' Ctrl, lower-case arrows.
      {"\x1b[3$", {ext(83)}}, {"\x1b[15$", {ext(88)}}, {"\x1b[17^", {ext(99)}},
      {"\x1b[a", {ext(72)}}, {"\x1bOd", {ext(115)}},
      // rxvt's Alt: ESC before the sequence.
      {"\x1b\x1b[A", {ext(152)}},
  });
}

TEST(KeyDecoder, AltLetters) {
  const char* letters = "QWERTYUIOPASDFGHJKLZXCVBNM";
  const uint8_t scans[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                           33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};
  for (int i = 0; i < 26; ++i) {
    const char upper[] = {'\x1b', letters[i], 0};
    const char lower[] = {'\x1b', static_cast<char>(letters[i] - 'A' + 'a'), 0};
    EXPECT_EQ(decode(upper), (Events{ext(scans[i])})) << "Alt+" << letters[i];
    EXPECT_EQ(decode(lower), (Events{ext(scans[i])})) << "Alt+" << lower[1];
  }
}

TEST(KeyDecoder, EscapeAloneAndPrefixes) {
  check_table({
      {"\x1b", {key(27)}},
      {"\x1b\x1b", {key(27), key(27)}},
      {"\x1b\x1b" "x", {key(27), ext(45)}},
      {"\x1bO", {ext(24)}},  // Alt+O is the start of an SS3 sequence until the timeout
      {"\x1b\x1bO", {key(27), ext(24)}},
      {"\x1b[", {}},          // Alt+[ is no key
      {"\x1b\r", {key(27), key(13)}},
      {"\x1b\xc3\xa9", {key(27), key(130)}},
      {"\x1b" "1", {}},       // Alt+digit is no key here
      {"\x1b\x7f", {}},       // Alt+Backspace
  });
}

TEST(KeyDecoder, IncompleteUntilTheSequenceEnds) {
  // Fed byte by byte, a sequence gives nothing and stays incomplete until its
  // last byte; then it gives its key and holds nothing.
  const std::vector<Case> cases = {
      {"\x1b[15;2~", {ext(88)}}, {"\x1bOP", {ext(59)}}, {"\x1b[[E", {ext(63)}},
      {"\x1b[<0;12;7M", {mouse(2, 1, 12, 7)}}, {"\x1b[M !\"", {mouse(2, 1, 1, 2)}},
      {"\xe2\x96\x91", {key(176)}}, {"\x1b\x1b[B", {ext(160)}},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.bytes;
    KeyDecoder decoder;
    Events out;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      decoder.feed(static_cast<uint8_t>(bytes[i]), out);
      EXPECT_TRUE(out.empty()) << testing::PrintToString(bytes) << " after byte " << i;
      EXPECT_TRUE(decoder.incomplete()) << testing::PrintToString(bytes) << " after byte " << i;
    }
    decoder.feed(static_cast<uint8_t>(bytes.back()), out);
    EXPECT_EQ(out, c.expected) << testing::PrintToString(bytes) << " gave " << show(out);
    EXPECT_FALSE(decoder.incomplete()) << testing::PrintToString(bytes);
  }
  KeyDecoder decoder;
  Events out;
  decoder.feed('a', out);
  EXPECT_FALSE(decoder.incomplete());
}

TEST(KeyDecoder, SgrMouseReports) {
  check_table({
      {"\x1b[<0;10;5M", {mouse(2, 1, 10, 5)}},
      {"\x1b[<0;10;5M\x1b[<0;10;5m", {mouse(2, 1, 10, 5), mouse(4, 0, 10, 5)}},
      {"\x1b[<0;80;25M", {mouse(2, 1, 80, 25)}},
      {"\x1b[<0;200;60M", {mouse(2, 1, 200, 60)}},  // beyond the console: the host decides
      {"\x1b[<2;3;4M\x1b[<2;3;4m", {mouse(8, 2, 3, 4), mouse(16, 0, 3, 4)}},  // right
      {"\x1b[<1;3;4M", {mouse(32, 4, 3, 4)}},                                 // middle
      {"\x1b[<4;1;1M\x1b[<16;1;1m", {mouse(2, 1, 1, 1), mouse(4, 0, 1, 1)}},  // with Shift, Ctrl
      // Both buttons held: the state says so.
      {"\x1b[<0;1;1M\x1b[<2;1;1M", {mouse(2, 1, 1, 1), mouse(8, 3, 1, 1)}},
      {"\x1b[<32;5;6M", {mouse(1, 0, 5, 6)}},  // motion
      {"\x1b[<64;1;1M\x1b[<65;1;1M", {}},      // wheel
      {"\x1b[<0;0;5M\x1b[<0;5;0M", {}},        // off the top-left corner
      {"\x1b[<0;99999;5M", {}},
      {"\x1b[<0;5M\x1b[<0;5;5;5M\x1b[<0;5;5~", {}},  // wrong shapes
  });
}

TEST(KeyDecoder, X10MouseReports) {
  check_table({
      {"\x1b[M !!", {mouse(2, 1, 1, 1)}},
      {"\x1b[M 0(\x1b[M#0(", {mouse(2, 1, 16, 8), mouse(4, 0, 16, 8)}},
      {"\x1b[M\"**", {mouse(8, 2, 10, 10)}},  // right
      // Columns past 94 come as bytes above 127: not UTF-8 here.
      {"\x1b[M \xe8\xb9", {mouse(2, 1, 200, 153)}},
      // A release names no button: every held one goes up.
      {"\x1b[M !!\x1b[M\"!!\x1b[M#!!", {mouse(2, 1, 1, 1), mouse(8, 3, 1, 1), mouse(20, 0, 1, 1)}},
      {"\x1b[M#!!", {mouse(4, 0, 1, 1)}},  // release with nothing held
      {"\x1b[M`!!a", {key('a')}},           // wheel
      {"\x1b[M\x10!!a", {key('a')}},        // a byte below 32 is no report
  });
}

TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
  check_table({
      {"\x1b[?1;2ca", {key('a')}},     // a device-attributes reply
      {"\x1b[99~b", {key('b')}},
      {"\x1b[1;2;3Ac", {key('c')}},
      {"\x1b[>0;95;0cd", {key('d')}},
      {"\x1b[Ee", {key('e')}},         // keypad centre
      {"\x1b[2 qf", {key('f')}},       // an intermediate byte
      {"\x1b[[Zg", {key('g')}},
      {"\x1bO5hi", {key('i')}},        // SS3 ending in a byte that is no key
      // A control byte breaks a sequence off and counts itself.
      {"\x1b[12\r", {key(13)}},
      {"\x1b[1\x1b[A", {ext(72)}},
      {"\x1b[1;", {}},                  // truncated at the timeout
  });
}

TEST(KeyDecoder, LongSequencesAreReadToTheirEnd) {
  std::string bytes = "\x1b[";
  bytes += std::string(1000, '1');
  bytes += "~x";
  EXPECT_EQ(decode(bytes), (Events{key('x')}));
  bytes = "\x1b[<" + std::string(500, ';') + "Mx";
  EXPECT_EQ(decode(bytes), (Events{key('x')}));
}

TEST(KeyDecoder, RandomBytesNeverGiveKeyZeroAndNeverStick) {
  std::mt19937 random(20261220);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    KeyDecoder decoder;
    Events out;
    for (int i = 0; i < 500; ++i) {
      // Bias towards the bytes that start and shape sequences.
      int b = byte(random);
      if (b < 40) b = "\x1b[O<;M~0123"[b % 11];
      decoder.feed(static_cast<uint8_t>(b), out);
    }
    decoder.flush(out);
    EXPECT_FALSE(decoder.incomplete());
    for (const InputEvent& e : out) {
      if (e.kind == InputKind::mouse) {
        EXPECT_GE(e.column, 1);
        EXPECT_GE(e.row, 1);
      } else {
        EXPECT_NE(e.code, 0);
      }
    }
    // Whatever came before, the decoder reads a key afterwards.
    out.clear();
    decoder.feed('q', out);
    EXPECT_EQ(out, (Events{key('q')}));
  }
}

}  // namespace
