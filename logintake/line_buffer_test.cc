// The line buffer over plain strings: what a run of reads, cut anywhere, hands out.
#include "logintake/line_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace logintake {
namespace {

// Feeds `text` to a buffer in reads of `chunk` bytes (skipping to the next line first when
// `skipFirst`), taking every line after each read; the lines, each ended by "|", and what is held
// at the end after a "#".
std::string linesOf(std::string_view text, size_t chunk, bool skipFirst = false, size_t block = 4) {
  LineBuffer buffer(block);
  if (skipFirst) buffer.skipToNextLine();
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t dropped = 0;
    const std::span<char> room = buffer.room(&dropped);
    EXPECT_GE(room.size(), block);
    const size_t n = std::min({chunk, room.size(), text.size() - at});
    std::memcpy(room.data(), text.data() + at, n);
    buffer.filled(n);
    at += n;
    for (std::string_view line; buffer.takeLine(line);) out += std::string(line) + "|";
  }
  return out + "#" + std::to_string(buffer.held());
}

TEST(LineBuffer, HandsOutCompleteLinesHowEverTheReadsCutThem) {
  struct Case {
    const char* what;
    std::string text;
    bool skipFirst;
    std::string want;
  };
  const std::string longLine(100000, 'x');
  const Case cases[] = {
      {"lines", "a\nbb\nccc\n", false, "a|bb|ccc|#0"},
      {"empty lines and a carriage return", "\n\r\n\n", false, "|\r||#0"},
      {"a last line without its newline is held", "a\nbc", false, "a|#2"},
      {"nothing but a partial line", "abc", false, "#3"},
      {"started inside a line: its rest is skipped", "rest\nnext\n", true, "next|#0"},
      {"skipping a line with no end keeps nothing of it", "no end yet", true, "#0"},
      {"a line far longer than any read", longLine + "\nz\n", false, longLine + "|z|#0"},
  };
  for (const Case& c : cases) {
    for (const size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(chunk));
      EXPECT_EQ(linesOf(c.text, chunk, c.skipFirst), c.want);
    }
  }
}

// A buffer a long line grew past kShrinkAbove gives its memory back once the line has gone, and
// before anything else is read into it.
TEST(LineBuffer, GivesBackWhatALongLineTook) {
  constexpr size_t kBlock = 64 * 1024;
  LineBuffer buffer(kBlock);
  const std::string longLine(3 * LineBuffer::kShrinkAbove, 'x');
  size_t dropped = 0;
  for (size_t at = 0; at < longLine.size();) {
    const std::span<char> room = buffer.room(&dropped);
    const size_t n = std::min(room.size(), longLine.size() - at);
    std::memcpy(room.data(), longLine.data() + at, n);
    buffer.filled(n);
    at += n;
  }
  std::span<char> room = buffer.room(&dropped);
  EXPECT_GT(room.size() + buffer.held(), LineBuffer::kShrinkAbove);
  room[0] = '\n';
  buffer.filled(1);
  std::string_view line;
  ASSERT_TRUE(buffer.takeLine(line));
  EXPECT_EQ(line.size(), longLine.size());
  room = buffer.room(&dropped);
  EXPECT_EQ(dropped, 0u);
  EXPECT_LE(room.size(), 2 * kBlock);
}

TEST(LineBuffer, ClearForgetsTheHeldLineAndTheSkipping) {
  LineBuffer buffer(16);
  buffer.skipToNextLine();
  size_t dropped = 0;
  std::span<char> room = buffer.room(&dropped);
  std::memcpy(room.data(), "part", 4);
  buffer.filled(4);
  buffer.clear();
  EXPECT_EQ(buffer.held(), 0u);
  room = buffer.room(&dropped);
  std::memcpy(room.data(), "line\n", 5);
  buffer.filled(5);
  std::string_view line;
  ASSERT_TRUE(buffer.takeLine(line));
  EXPECT_EQ(line, "line");
}

}  // namespace
}  // namespace logintake
