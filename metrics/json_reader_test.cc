// Exact error texts, key matching and string decoding of the JSON reader, table by table.
#include "metrics/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace metrics {
namespace {

// One table row: a text to feed the reader and the text expected back. The syntax tables read
// `want` as a full error message, while the string-decoding table reads it as the decoded value of
// Colour.
struct TextCase {
  // Held as std::string, not a C string, so a row can carry a NUL byte or bytes that are not valid
  // UTF-8 with its length intact.
  std::string in;
  std::string want;
};

// Starts from a record that every failing case must leave as it was.
class DecodePayload : public ::testing::Test {
 protected:
  // Six different non-empty values in declared field order, so a field that was cleared,
  // overwritten or swapped with another shows up in the comparison.
  const ProxyPayload before_{"f1", "f2", "t", "v", "c", "s"};

  // Runs each row against its own copy of before_ and checks three things: the decode fails, its
  // text matches exactly, and no field moved. The checks are EXPECT rather than ASSERT, so one bad
  // row does not hide the rows after it.
  void expectSyntaxErrors(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
      // PrintToString quotes the input and escapes unprintable bytes, which keeps the trace
      // readable for rows holding control bytes or broken UTF-8.
      SCOPED_TRACE(testing::PrintToString(c.in));
      ProxyPayload record = before_;
      const JsonFailure failure = decodePayload(c.in, record);
      EXPECT_FALSE(failure.ok());
      EXPECT_EQ(jsonErrorText(failure), c.want);
      // Guards the rule that a syntax error stores nothing, even when good string members come
      // before it: {"Fan1":"1", must leave Fan1 at "f1".
      EXPECT_EQ(record, before_);
    }
  }
};

// Rows fall into two groups. A text cut short, such as {"Fan1":"12 or 1e+, reports the unexpected
// end and names no byte; a text with a wrong byte quotes that byte and the place where the reader
// stood. In {"a":1}{"b":2} the first object is complete, so the second "{" is reported as coming
// after the top-level value.
TEST_F(DecodePayload, SyntaxErrorsNameThePlace) {
  // The wanted texts are ordinary C++ literals, so '\\v' there means a backslash and a letter in
  // the message, not the control byte. A single quote is expected with a backslash before it, a
  // double quote without one.
  expectSyntaxErrors({
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"Fan1":"12)", "unexpected end of JSON input"},
      {R"({"Fan1":"1")", "unexpected end of JSON input"},
      {R"({"Fan1":"1",)", "unexpected end of JSON input"},
      {R"({"Fan1")", "unexpected end of JSON input"},
      {R"({"a":"\)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {R"({"a":1}{"b":2})", "invalid character '{' after top-level value"},
      {R"({"a":"1"}x)", "invalid character 'x' after top-level value"},
      {"{}\v", "invalid character '\\v' after top-level value"},
      {R"({"a":"1",})", "invalid character '}' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a""b")", "invalid character '\"' after object key"},
      {R"({"a":"1" "b":"2"})", "invalid character '\"' after object key:value pair"},
      {R"({"a":[1}})", "invalid character '}' after array element"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"a":.5})", "invalid character '.' looking for beginning of value"},
      {"\f{}", "invalid character '\\f' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"{\"a\":\"x\ty\"}", "invalid character '\\t' in string literal"},
      {R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"a":"\U00e9"})", "invalid character 'U' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {R"({"a":--1})", "invalid character '-' in numeric literal"},
      {R"({"a":1.e5})", "invalid character 'e' after decimal point in numeric literal"},
      {R"({"a":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":1E-x})", "invalid character 'x' in exponent of numeric literal"},
      // A leading zero ends the number; the digit after it is judged by what may follow a value.
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":-01})", "invalid character '1' after object key:value pair"},
      {"[01]", "invalid character '1' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {R"({"a":fals})", "invalid character '}' in literal false (expecting 'e')"},
      {"fAlse", "invalid character 'A' in literal false (expecting 'a')"},
      {"fase", "invalid character 's' in literal false (expecting 'l')"},
      {"falze", "invalid character 'z' in literal false (expecting 's')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"truex", "invalid character 'x' after top-level value"},
      // The whole text is checked before anything is stored, and before any type error counts.
      {R"({"Fan1":"9","Fan2":1,"x":})", "invalid character '}' looking for beginning of value"},
  });
}

TEST_F(DecodePayload, OffendingByteIsQuotedAsItsLatin1Character) {
  // An unknown escape letter reaches every byte but the control bytes, which a string refuses
  // first, so the controls are shown raw inside a string.
  const auto escape = [](std::string b) { return "\"\\" + b + "\""; };
  // Takes a std::string so that the NUL row can pass std::string(1, '\0'); the literal "\0" would
  // convert to an empty string and test nothing.
  const auto raw = [](std::string b) { return "\"" + b + "\""; };
  // Declared as std::string because the rows append it to a literal with +, which does not work
  // between two literals.
  const std::string escapePlace = " in string escape code";
  const std::string stringPlace = " in string literal";
  expectSyntaxErrors({
      {escape(" "), "invalid character ' '" + escapePlace},
      {escape("'"), "invalid character '\\''" + escapePlace},
      {escape("~"), "invalid character '~'" + escapePlace},
      {escape("\x7f"), "invalid character '\\x7f'" + escapePlace},
      {escape("\x80"), "invalid character '\\u0080'" + escapePlace},
      {escape("\x85"), "invalid character '\\u0085'" + escapePlace},
      {escape("\x9f"), "invalid character '\\u009f'" + escapePlace},
      {escape("\xa0"), "invalid character '\\u00a0'" + escapePlace},
      {escape("\xa1"), "invalid character '\xc2\xa1'" + escapePlace},
      {escape("\xad"), "invalid character '\\u00ad'" + escapePlace},
      {escape("\xae"), "invalid character '\xc2\xae'" + escapePlace},
      {escape("\xe9"), "invalid character '\xc3\xa9'" + escapePlace},
      {escape("\xff"), "invalid character '\xc3\xbf'" + escapePlace},
      {raw(std::string(1, '\0')), "invalid character '\\x00'" + stringPlace},
      {raw("\x01"), "invalid character '\\x01'" + stringPlace},
      {raw("\a"), "invalid character '\\a'" + stringPlace},
      {raw("\b"), "invalid character '\\b'" + stringPlace},
      {raw("\t"), "invalid character '\\t'" + stringPlace},
      {raw("\n"), "invalid character '\\n'" + stringPlace},
      {raw("\v"), "invalid character '\\v'" + stringPlace},
      {raw("\f"), "invalid character '\\f'" + stringPlace},
      {raw("\r"), "invalid character '\\r'" + stringPlace},
      {raw("\x1b"), "invalid character '\\x1b'" + stringPlace},
      {raw("\x1f"), "invalid character '\\x1f'" + stringPlace},
  });
}

// A type error, unlike a syntax error, does not stop the storing. In the row with several
// offenders, Fan1 holds a number and is the one reported; Fan2 still becomes "1300", the bool in
// Temp goes unreported, and V keeps "2" although a later V holds an object. Rows with a bare
// non-object value name the type rather than a field.
TEST_F(DecodePayload, TypeErrorsNameTheFirstOffenderAndKeepTheStrings) {
  struct Case {
    std::string in;
    std::string want;
    // The whole record expected after the failure, so a row also proves which fields kept their
    // starting value.
    ProxyPayload after;
  };
  // Short name for the rows whose failure must change nothing.
  const ProxyPayload& b = before_;
  const Case cases[] = {
      {R"({"Fan1":1200})",
       "json: cannot unmarshal number into ProxyPayload field Fan1 of type string", b},
      {R"({"fan2":true})",
       "json: cannot unmarshal bool into ProxyPayload field Fan2 of type string", b},
      {R"({"TEMP":false})",
       "json: cannot unmarshal bool into ProxyPayload field Temp of type string", b},
      {R"({"v":{}})", "json: cannot unmarshal object into ProxyPayload field V of type string", b},
      {R"({"Colour":[1]})",
       "json: cannot unmarshal array into ProxyPayload field Colour of type string", b},
      {R"({"sequence":-0.5e3})",
       "json: cannot unmarshal number into ProxyPayload field Sequence of type string", b},
      {R"({"Fan1":1,"Fan2":"1300","Temp":true,"V":"2","V":{"a":[]}})",
       "json: cannot unmarshal number into ProxyPayload field Fan1 of type string",
       {"f1", "1300", "t", "2", "c", "s"}},
      {"[]", "json: cannot unmarshal array into value of type ProxyPayload", b},
      {R"("x")", "json: cannot unmarshal string into value of type ProxyPayload", b},
      {" 12 ", "json: cannot unmarshal number into value of type ProxyPayload", b},
      {"true", "json: cannot unmarshal bool into value of type ProxyPayload", b},
      {"false", "json: cannot unmarshal bool into value of type ProxyPayload", b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ProxyPayload record = before_;
    const JsonFailure failure = decodePayload(c.in, record);
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(jsonErrorText(failure), c.want);
    EXPECT_EQ(record, c.after);
  }
}

// Null counts as success, both as the whole value and as the value of a selected member. Starting
// from the filled record matters: with an empty one, a reader that cleared the field on null would
// pass unnoticed.
TEST_F(DecodePayload, NullLeavesTheRecordAsItWas) {
  for (const char* in : {"null", " null\n", R"({"Fan1":null,"fan2":null})"}) {
    SCOPED_TRACE(in);
    ProxyPayload record = before_;
    EXPECT_TRUE(decodePayload(in, record).ok());
    EXPECT_EQ(record, before_);
  }
}

// Covers matching without regard to case, escapes decoded before a key is compared, and repeated
// keys. U+017F matches the "s" of Sequence, written as an escape or as raw bytes, but U+212A and a
// full-width digit select nothing. The suite has its own name because GoogleTest rejects TEST and
// TEST_F mixed in one suite.
TEST(DecodePayloadMembers, SelectFieldsAndKeepTheLastString) {
  struct Case {
    std::string in;
    // Fields a row leaves out are expected empty, so {} means that no member selected a field.
    ProxyPayload want;
  };
  // In the fan3 row, the Fan1 inside "x" must not count, since it is not a member of the outer
  // object, and the bracket characters inside a string must not end the array. The outer Fan1 that
  // follows still gets "ok".
  const Case cases[] = {
      {R"({"fan1":"1200","fan2":"1300","temp":"45.5","v":"1.2.3","colour":"red","sequence":"solid"})",
       {"1200", "1300", "45.5", "1.2.3", "red", "solid"}},
      {R"( {"Fan1":"1","Fan2":"2","Temp":"3","V":"4","Colour":"5","Sequence":"6"} )",
       {"1", "2", "3", "4", "5", "6"}},
      {R"({"FAN1":"a","tEmP":"b","COLOUR":"c","SEQUENCE":"d"})", {"a", "", "b", "", "c", "d"}},
      {"{}", {}},
      {" {\t}\r\n", {}},
      {R"({"Fan1":""})", {}},
      {R"({"fan1":"old","Fan1":"new"})", {"new", "", "", "", "", ""}},
      {R"({"Fan1":"kept","fan1":null})", {"kept", "", "", "", "", ""}},
      {R"({"Fan\u0031":"7","\u0056":"8"})", {"7", "", "", "8", "", ""}},
      {R"({"\u017fequence":"a"})", {"", "", "", "", "", "a"}},
      {"{\"\xc5\xbf"
       "EQUENCE\":\"b\"}",
       {"", "", "", "", "", "b"}},
      // Keys that select nothing, whatever their values hold.
      {R"({"fan3":1,"x":{"Fan1":2,"a":[1,{"b":"}]\""}]},"y":[],"z":true,"n":null,"Fan1":"ok"})",
       {"ok", "", "", "", "", ""}},
      {R"({"fan_1":"x","colors":"x","Fan1 ":"x","":"x","\u212a":"x","s\u017fquence":"x"})", {}},
      {"{\"fan\xef\xbc\x91\":\"x\",\"Fan\xff\":\"x\",\"\xc5\xbf\":\"x\"}", {}},
      {R"({"Colour":"\u017f","Colour\u0000":"x"})", {"", "", "", "", "\xc5\xbf", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A new record for each row; a shared one would let a value from an earlier row pass as the
    // result of this one.
    ProxyPayload record;
    const JsonFailure failure = decodePayload(c.in, record);
    EXPECT_TRUE(failure.ok()) << jsonErrorText(failure);
    EXPECT_EQ(record, c.want);
  }
}

TEST(DecodePayloadStrings, EscapesAndInvalidUtf8BecomeValidUtf8) {
  // UTF-8 for U+FFFD. Invalid raw input yields one of these per byte, not per sequence: the
  // encoded surrogate ed a0 80 gives three, and the cut-off e2 82 before "A" gives two and keeps
  // the "A".
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<TextCase> cases = {
      {"plain ascii", "plain ascii"},
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {R"(\u00e9\u00E9)", "\xc3\xa9\xc3\xa9"},
      {R"(x\u0000y)", std::string("x\0y", 3)},
      {R"(\u20ac)", "\xe2\x82\xac"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {R"(\ud83d)", fffd},
      {R"(\ud83dx)", fffd + "x"},
      {R"(\ude00\ud83d)", fffd + fffd},
      {R"(\ud83d\ud83d\ude00)", fffd + "\xf0\x9f\x98\x80"},
      {R"(\ud83d\u0041)", fffd + "A"},
      {R"(\ud83d\n)", fffd + "\n"},
      {"\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac\x7f", "\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac\x7f"},
      {"\xff", fffd},
      {"\x80", fffd},
      {"\xf5\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"\xe2\x82"
       "A",
       fffd + fffd + "A"},
      {"\xe2\x82", fffd + fffd},
      {"\xc0\x80", fffd + fffd},
      {"\xe0\x9f\xbf", fffd + fffd + fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xf0\x8f\xbf\xbf", fffd + fffd + fffd + fffd},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"ok\xff\\n\xc3", "ok" + fffd + "\n" + fffd},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    ProxyPayload record;
    // The input is pasted between the quotes as it stands, so a row must write quotes, backslashes
    // and control characters as JSON escapes. A row ending in a lone lead byte, such as 0xc3, also
    // checks that the closing quote is not swallowed as its continuation.
    const JsonFailure failure = decodePayload("{\"Colour\":\"" + c.in + "\"}", record);
    EXPECT_TRUE(failure.ok()) << jsonErrorText(failure);
    EXPECT_EQ(record.Colour, c.want);
  }
}

// Neither scan may recurse per level: a million levels must not exhaust the stack, and containers
// past the inline part of the nesting stack must still be told apart.
TEST(DecodePayloadNesting, AnyDepthWithoutRecursion) {
  constexpr size_t kDeep = 1'000'000;
  // Parentheses pick the constructor taking a count and a character; braces would be read as a
  // list of characters.
  const std::string open(kDeep, '['), close(kDeep, ']');
  // Shared by the calls below. The failing ones store nothing in it, so Temp and V are still empty
  // when a later call has to fill them.
  ProxyPayload record;
  EXPECT_EQ(jsonErrorText(decodePayload(open, record)), "unexpected end of JSON input");
  // The brackets balance here, so the syntax is valid and the complaint moves from the missing end
  // to the kind of the value.
  EXPECT_EQ(jsonErrorText(decodePayload(open + close, record)),
            "json: cannot unmarshal array into value of type ProxyPayload");
  EXPECT_EQ(jsonErrorText(decodePayload(R"({"Fan1":)" + open + close + "}", record)),
            "json: cannot unmarshal array into ProxyPayload field Fan1 of type string");
  // The deep value sits under a key that selects nothing, so it must be skipped and the member
  // after it still stored.
  EXPECT_TRUE(decodePayload(R"({"x":)" + open + close + R"(,"Temp":"1"})", record).ok());
  EXPECT_EQ(record.Temp, "1");

  std::string mixedOpen, mixedClose;
  for (int level = 0; level < 1000; ++level) {
    // One object, then two arrays, repeating. Level 999 is an object because 999 % 3 is 0, so the
    // "1" placed innermost becomes the value of its key "a".
    mixedOpen += level % 3 == 0 ? R"({"a":)" : "[";
    // Closers go in at the front because the level opened last must be closed first; index i
    // therefore closes level 999 - i.
    mixedClose.insert(0, level % 3 == 0 ? "}" : "]");
  }
  EXPECT_TRUE(
      decodePayload(R"({"x":)" + mixedOpen + "1" + mixedClose + R"(,"V":"2"})", record).ok());
  EXPECT_EQ(record.V, "2");
  // mixedClose[0] closes the innermost level, so index 700 closes level 299: past the inline part.
  std::string swapped = mixedClose;
  // Level 299 is an array, as 299 % 3 is 2, so its "]" turns into "}". The brackets inside it
  // still match, which means the error appears only if the reader remembers the kind of this outer
  // level.
  swapped[700] = swapped[700] == '}' ? ']' : '}';
  // The message depends on the container being closed, not on the byte put there. With the present
  // pattern index 700 held "]", so the second text applies; the test of mixedClose keeps this
  // right if the pattern changes.
  const char* want = mixedClose[700] == '}' ? "invalid character ']' after object key:value pair"
                                            : "invalid character '}' after array element";
  EXPECT_EQ(jsonErrorText(decodePayload(R"({"x":)" + mixedOpen + "1" + swapped + "}", record)),
            want);
}

}  // namespace
}  // namespace metrics
