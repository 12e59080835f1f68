// A unified diff of two files' bytes, as a dry run shows the change it would
// make to AUTOEXEC.BAT. Lines are split after each LF and keep every byte
// they hold (a CR before the LF too, so that the CR LF of a DOS file is the
// line's end as the diff shows it); a last line without a line break is
// marked as diff(1) marks it. The shortest edit is found by Myers' greedy
// algorithm between the common head and tail; where the files differ in
// more lines than that search is given, the lines between are shown as one
// change, which is still a diff that patch(1) applies.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "install/install.h"

namespace {

// The lines of context around each change, as diff -u gives.
constexpr size_t CONTEXT = 3;
// The most single-line edits the shortest-edit search looks for; its memory
// grows with their square.
constexpr size_t MOST_EDITS = 1000;

std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return lines;
}

struct Edit {
  char kind;  // ' ' kept, '-' removed, '+' added
  std::string_view line;
};

using Lines = std::vector<std::string_view>;

// The edits that turn a[0, n) into b[0, m) (offsets into the vectors given),
// appended to edits; false when they would be more than MOST_EDITS.
bool shortest_edit(const Lines& a, size_t a_first, size_t n, const Lines& b, size_t b_first,
                   size_t m, std::vector<Edit>& edits) {
  const long max = static_cast<long>(std::min(n + m, MOST_EDITS));
  const long offset = max + 1;
  std::vector<long> v(static_cast<size_t>(2 * max + 3), 0);
  // The furthest reaching x of each diagonal after each number of edits.
  std::vector<std::vector<long>> trace;
  const long N = static_cast<long>(n);
  const long M = static_cast<long>(m);
  long found = -1;
  for (long d = 0; d <= max && found < 0; ++d) {
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1]
                                                                            : v[offset + k - 1] + 1;
      long y = x - k;
      while (x < N && y < M && a[a_first + x] == b[b_first + y]) ++x, ++y;
      v[offset + k] = x;
      if (x >= N && y >= M) {
        found = d;
        break;
      }
    }
    trace.push_back(v);
  }
  if (found < 0) return false;

  // Back from the end along the path, the edits gathered in reverse.
  std::vector<Edit> reversed;
  long x = N;
  long y = M;
  for (long d = found; d > 0; --d) {
    const std::vector<long>& before = trace[static_cast<size_t>(d - 1)];
    const long k = x - y;
    const bool down = k == -d || (k != d && before[offset + k - 1] < before[offset + k + 1]);
    const long previous_k = down ? k + 1 : k - 1;
    const long previous_x = before[offset + previous_k];
    const long previous_y = previous_x - previous_k;
    while (x > previous_x && y > previous_y) reversed.push_back({' ', a[a_first + --x]}), --y;
    if (down)
      reversed.push_back({'+', b[b_first + --y]});
    else
      reversed.push_back({'-', a[a_first + --x]});
  }
  while (x > 0 && y > 0) reversed.push_back({' ', a[a_first + --x]}), --y;
  edits.insert(edits.end(), reversed.rbegin(), reversed.rend());
  return true;
}

std::vector<Edit> edits_between(const Lines& a, const Lines& b) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  std::vector<Edit> edits;
  for (size_t i = 0; i < head; ++i) edits.push_back({' ', a[i]});
  const size_t n = a.size() - head - tail;
  const size_t m = b.size() - head - tail;
  if (!shortest_edit(a, head, n, b, head, m, edits)) {
    for (size_t i = 0; i < n; ++i) edits.push_back({'-', a[head + i]});
    for (size_t i = 0; i < m; ++i) edits.push_back({'+', b[head + i]});
  }
  for (size_t i = a.size() - tail; i < a.size(); ++i) edits.push_back({' ', a[i]});
  return edits;
}

// "-start,count" or "+start,count" as a hunk's head gives it: the count
// left out when it is 1, the start the line before when it is 0.
std::string range(char side, size_t before, size_t count) {
  std::string text(1, side);
  text += std::to_string(count == 0 ? before : before + 1);
  if (count != 1) text += "," + std::to_string(count);
  return text;
}

void append_line(std::string& out, char kind, std::string_view line) {
  out += kind;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view name, std::string_view old_bytes,
                         std::string_view new_bytes) {
  const Lines a = split_lines(old_bytes);
  const Lines b = split_lines(new_bytes);
  const std::vector<Edit> edits = edits_between(a, b);

  // The old and new line counts before each edit.
  std::vector<size_t> old_before(edits.size() + 1, 0);
  std::vector<size_t> new_before(edits.size() + 1, 0);
  for (size_t i = 0; i < edits.size(); ++i) {
    old_before[i + 1] = old_before[i] + (edits[i].kind != '+');
    new_before[i + 1] = new_before[i] + (edits[i].kind != '-');
  }

  std::string out;
  const auto kept = [&](size_t i) { return edits[i].kind == ' '; };
  size_t i = 0;
  while (i < edits.size()) {
    while (i < edits.size() && kept(i)) ++i;
    if (i == edits.size()) break;
    const size_t begin = i >= CONTEXT ? i - CONTEXT : 0;
    // The hunk runs on over kept runs short enough to be context of both
    // changes around them.
    size_t end = i;
    for (size_t j = i; j < edits.size();) {
      if (!kept(j)) {
        end = ++j;
        continue;
      }
      size_t k = j;
      while (k < edits.size() && kept(k)) ++k;
      if (k == edits.size() || k - j > 2 * CONTEXT) break;
      j = k;
    }
    const size_t stop = std::min(edits.size(), end + CONTEXT);
    if (out.empty()) out = "--- " + std::string(name) + "\n+++ " + std::string(name) + "\n";
    out += "@@ " + range('-', old_before[begin], old_before[stop] - old_before[begin]) + " " +
           range('+', new_before[begin], new_before[stop] - new_before[begin]) + " @@\n";
    for (size_t e = begin; e < stop; ++e) append_line(out, edits[e].kind, edits[e].line);
    i = stop;
  }
  return out;
}
