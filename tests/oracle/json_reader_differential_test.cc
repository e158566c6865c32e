// The one-pass JSON reader against the first reader, which validated the whole text before it
// decoded: the same failure (kind, offending byte, field) and the same record for every input, on a
// table of texts where several errors compete and on generated texts, valid and broken.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "metrics/json_reader.h"
#include "tests/oracle/json_reader_oracle.h"

namespace metrics {
namespace {

// Fields that a failing or partial decoding must leave or overwrite exactly as the oracle does.
const ProxyPayload kBefore{"f1", "f2", "t", "v", "c", "s"};

std::string show(const ProxyPayload& p) {
  std::string out;
  for (const std::string* field : {&p.Fan1, &p.Fan2, &p.Temp, &p.V, &p.Colour, &p.Sequence})
    out += ::testing::PrintToString(*field) + " ";
  return out;
}

::testing::AssertionResult sameAsOracle(std::string_view text) {
  ProxyPayload got = kBefore;
  ProxyPayload want = kBefore;
  const JsonFailure gotFailure = decodePayload(text, got);
  const JsonFailure wantFailure = oracle::decodePayload(text, want);
  if (gotFailure == wantFailure && got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "text " << ::testing::PrintToString(std::string(text)) << "\n  one pass: \""
         << jsonErrorText(gotFailure) << "\" " << show(got) << "\n  oracle:   \""
         << jsonErrorText(wantFailure) << "\" " << show(want);
}

TEST(JsonReaderAgainstOracle, CompetingErrors) {
  const char* const cases[] = {
      // A type error, then a syntax error further on: the syntax error wins.
      R"({"Fan1":1,"x":})",
      R"({"Fan1":true,"Fan2":"2"} x)",
      R"({"Fan1":{},"Fan2":"2",})",
      R"({"Fan1":[1,2],"Temp":"3")",
      R"({"V":false,"Colour":"a\qb"})",
      R"({"Sequence":-1,"x":"\u12G4"})",
      R"({"Fan2":null,"Fan1":0,"a":tru})",
      R"([1,2] x)",
      R"("top" "level")",
      R"(12 {})",
      "true\v",
      // Two type errors: the first in the text.
      R"({"Fan2":1,"Fan1":true})",
      R"({"fan1":"a","FAN2":[],"temp":{},"V":"b"})",
      // A type error under a key that selects nothing is none.
      R"({"fan3":1,"x":{"Fan1":2},"V":"ok"})",
      // Strings before and after a type error are stored; a null changes nothing.
      R"({"Fan1":"a","Fan2":1,"Temp":"b","Fan1":null,"V":"\u00e9\ud83d"})",
      // Values that do not begin like a value under a selected key.
      R"({"Fan1":x})",
      R"({"Fan1":+1})",
      R"({"Fan1":nul})",
      R"({"Fan1":)",
      R"({"Fan1")",
      R"({"Fan1":"a")",
      R"({"Fan1":"a",)",
      // Keys with escapes and raw bytes.
      R"({"Fan\u0031":"7","\u0056":"8","Fan\":"9"})",
      "{\"\xc5\xbf"
      "equence\":\"x\",\"Fan\xff\":\"y\"}",
      "{\"Fan1\":\"\xff\xfe\",\"Temp\":\"\xe2\x82\"}",
      R"({"Colour":"\ud83d\ude00\ude00\ud83d"})",
      "",
      " ",
      "null",
      " null x",
      "{}",
      "{} {}",
      "{\"a\":[{\"b\":[1,{\"c\":null}]}],\"Temp\":\"1\"}",
  };
  for (const char* text : cases) EXPECT_TRUE(sameAsOracle(text));
}

// Random JSON-like texts: mostly well-formed status objects with every kind of member, nested
// values, escapes and stray bytes, then often broken by a few byte edits, so that errors of every
// kind land at every place.
class TextGenerator {
 public:
  explicit TextGenerator(uint32_t seed) : random_(seed) {}

  std::string next() {
    std::string text;
    if (pick(8) == 0) {
      value(text, 0);
    } else {
      object(text, 0, true);
    }
    space(text);
    const int edits = pick(2) == 0 ? 0 : 1 + pick(3);
    for (int e = 0; e < edits; ++e) edit(text);
    return text;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <size_t kSize>
  const char* pickFrom(const char* const (&texts)[kSize]) {
    return texts[pick(static_cast<int>(kSize))];
  }

  void space(std::string& text) {
    static const char* const kSpaces[] = {"", "", "", " ", "\t", "\r\n", "  \n "};
    text += pickFrom(kSpaces);
  }

  void string(std::string& text, bool key) {
    static const char* const kKeys[] = {"Fan1",
                                        "fan1",
                                        "FAN1",
                                        "Fan2",
                                        "fan2",
                                        "Temp",
                                        "temp",
                                        "V",
                                        "v",
                                        "Colour",
                                        "colour",
                                        "COLOUR",
                                        "Sequence",
                                        "sequence",
                                        "\\u017fequence",
                                        "\xc5\xbf"
                                        "equence",
                                        "Fan\\u0031",
                                        "\\u0056",
                                        "fan3",
                                        "",
                                        "x",
                                        "\\u212a",
                                        "Fan\xff",
                                        "Colour\\u0000",
                                        "Fan1 ",
                                        "colors"};
    static const char* const kPieces[] = {"1200",
                                          "45.5",
                                          "red",
                                          "solid",
                                          "1.2.3",
                                          " ",
                                          "\\n",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\t",
                                          "\\u00e9",
                                          "\\u00E9",
                                          "\\ud83d\\ude00",
                                          "\\ud83d",
                                          "\\ude00",
                                          "\\u0000",
                                          "\xc3\xa9",
                                          "\xf0\x9f\x98\x80",
                                          "\xe2\x82",
                                          "\xff",
                                          "\x80",
                                          "\xc5\xbf",
                                          "{",
                                          "}",
                                          "[",
                                          ":",
                                          ","};
    text += '"';
    if (key) {
      text += pickFrom(kKeys);
    } else {
      for (int n = pick(4); n > 0; --n) text += pickFrom(kPieces);
    }
    text += '"';
  }

  void value(std::string& text, int depth) {
    space(text);
    const int kind = pick(depth > 4 ? 7 : 9);
    static const char* const kScalars[] = {"null", "true", "false", "0", "-12", "3.5e-2", "1E+9"};
    switch (kind) {
      case 0:
      case 1:
      case 2:
        string(text, false);
        break;
      case 3:
      case 4:
      case 5:
      case 6:
        text += pickFrom(kScalars);
        break;
      case 7:
        object(text, depth + 1, false);
        break;
      default:
        array(text, depth + 1);
        break;
    }
    space(text);
  }

  void object(std::string& text, int depth, bool status) {
    space(text);
    text += '{';
    const int members = status ? pick(9) : pick(4);
    for (int m = 0; m < members; ++m) {
      if (m > 0) text += ',';
      space(text);
      string(text, true);
      space(text);
      text += ':';
      // A status object's members are mostly strings, as the proxy writes them.
      if (status && pick(3) != 0) {
        space(text);
        string(text, false);
        space(text);
      } else {
        value(text, depth);
      }
    }
    space(text);
    text += '}';
  }

  void array(std::string& text, int depth) {
    text += '[';
    const int elements = pick(4);
    for (int e = 0; e < elements; ++e) {
      if (e > 0) text += ',';
      value(text, depth);
    }
    space(text);
    text += ']';
  }

  void edit(std::string& text) {
    static const char kBytes[] = "{}[]:,\"\\ntfrue0-.eE+u\x01\t \xff";
    const char byte = kBytes[pick(sizeof kBytes - 1)];
    const size_t at = text.empty() ? 0 : static_cast<size_t>(pick(static_cast<int>(text.size())));
    switch (pick(4)) {
      case 0:
        if (!text.empty()) text.erase(at, 1);
        break;
      case 1:
        text.insert(at, 1, byte);
        break;
      case 2:
        if (!text.empty()) text[at] = byte;
        break;
      default:
        text.resize(at);
        break;
    }
  }

  std::mt19937 random_;
};

TEST(JsonReaderAgainstOracle, GeneratedTexts) {
  TextGenerator texts(20240611);
  for (int i = 0; i < 200000; ++i) {
    const std::string text = texts.next();
    ASSERT_TRUE(sameAsOracle(text)) << "text number " << i;
  }
}

// Every prefix of a status object ends at another place inside a value, a key or a literal.
TEST(JsonReaderAgainstOracle, EveryPrefix) {
  const std::string full =
      R"( {"fan1":"1200","Fan2":-1.5e+3,"temp":"4\u00e95","v":null,"x":[true,false,{"a":"\ud83d"}],)"
      R"("colour":"r\"ed","sequence":"solid"} )";
  for (size_t n = 0; n <= full.size(); ++n) EXPECT_TRUE(sameAsOracle(full.substr(0, n))) << n;
}

}  // namespace
}  // namespace metrics
