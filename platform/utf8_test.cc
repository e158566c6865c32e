#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Each row a byte sequence at the start of a text, and the length of the valid sequence there (0:
// none). The boundaries of each lead byte's range are the rows that catch an off-by-one.
TEST(Utf8SequenceLength, Table) {
  struct Case {
    std::string bytes;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {std::string(1, '\0'), 1},
      {"\x7F", 1},
      {"\x80", 0},              // a continuation byte alone
      {"\xC0\x80", 0},          // overlong
      {"\xC1\xBF", 0},          // overlong
      {"\xC2\x80", 2},          // U+0080
      {"\xDF\xBF", 2},          // U+07FF
      {"\xC2", 0},              // cut short
      {"\xC2\x41", 0},          // no continuation
      {"\xE0\x9F\xBF", 0},      // overlong
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xED\x9F\xBF", 3},      // U+D7FF
      {"\xED\xA0\x80", 0},      // U+D800, a surrogate
      {"\xEF\xBF\xBF", 3},      // U+FFFF
      {"\xE2\x82", 0},          // cut short after two bytes
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0},  // no lead byte
      {"\xFF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8SequenceLength(c.bytes), c.want);
    EXPECT_EQ(isValidUtf8(c.bytes), c.want == c.bytes.size()) << "the whole text";
  }
}

}  // namespace
}  // namespace platform
