// The JSON reader: one scan that validates and decodes. It does not recurse per nesting level, so a
// hostile depth cannot exhaust the stack.
#include "metrics/json_reader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace metrics {
namespace {

constexpr std::array<std::string_view, 6> kFieldNames = {"Fan1", "Fan2",   "Temp",
                                                         "V",    "Colour", "Sequence"};

// Where a syntax error was met; the one table of these texts.
std::string_view placeText(JsonError error) {
  switch (error) {
    case JsonError::kBeginningOfValue:
      return "looking for beginning of value";
    case JsonError::kBeginningOfKey:
      return "looking for beginning of object key string";
    case JsonError::kAfterKey:
      return "after object key";
    case JsonError::kAfterMember:
      return "after object key:value pair";
    case JsonError::kAfterElement:
      return "after array element";
    case JsonError::kAfterTopLevel:
      return "after top-level value";
    case JsonError::kInString:
      return "in string literal";
    case JsonError::kInEscape:
      return "in string escape code";
    case JsonError::kInUnicodeEscape:
      return "in \\u hexadecimal character escape";
    case JsonError::kInNumber:
      return "in numeric literal";
    case JsonError::kAfterDecimalPoint:
      return "after decimal point in numeric literal";
    case JsonError::kInExponent:
      return "in exponent of numeric literal";
    case JsonError::kInTrueExpectingR:
      return "in literal true (expecting 'r')";
    case JsonError::kInTrueExpectingU:
      return "in literal true (expecting 'u')";
    case JsonError::kInTrueExpectingE:
      return "in literal true (expecting 'e')";
    case JsonError::kInFalseExpectingA:
      return "in literal false (expecting 'a')";
    case JsonError::kInFalseExpectingL:
      return "in literal false (expecting 'l')";
    case JsonError::kInFalseExpectingS:
      return "in literal false (expecting 's')";
    case JsonError::kInFalseExpectingE:
      return "in literal false (expecting 'e')";
    case JsonError::kInNullExpectingU:
      return "in literal null (expecting 'u')";
    case JsonError::kInNullExpectingL:
      return "in literal null (expecting 'l')";
    default:
      return "";
  }
}

std::string_view kindText(JsonKind kind) {
  switch (kind) {
    case JsonKind::kString:
      return "string";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kObject:
      return "object";
    case JsonKind::kArray:
      return "array";
  }
  return "";
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The offending byte read as the code point of the same value, quoted the way a reader of the log
// can tell it apart: printable characters as themselves, everything else as an escape.
void appendQuotedByte(std::string& out, uint8_t b) {
  out.push_back('\'');
  switch (b) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (b >= 0x20 && b < 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b < 0x80) {
        out += "\\x";
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0xF]);
      } else if (b <= 0xA0 || b == 0xAD) {
        // C1 controls, the no-break space and the soft hyphen do not print.
        out += "\\u00";
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
  }
  out.push_back('\'');
}

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(uint8_t c) { return platform::isAsciiDigit(static_cast<char>(c)); }

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Which containers enclose the current position, innermost last (true: object). The first 256
// levels live inline, so typical texts allocate nothing.
class ContainerStack {
 public:
  bool empty() const { return size_ == 0; }
  bool inObject() const { return (word(size_ - 1) >> ((size_ - 1) % 64)) & 1; }
  void push(bool object) {
    const size_t w = size_ / 64;
    if (w >= kInlineWords && w - kInlineWords == spill_.size()) spill_.push_back(0);
    const uint64_t bit = uint64_t{1} << (size_ % 64);
    uint64_t& target = w < kInlineWords ? inline_[w] : spill_[w - kInlineWords];
    target = object ? (target | bit) : (target & ~bit);
    ++size_;
  }
  void pop() { --size_; }

 private:
  static constexpr size_t kInlineWords = 4;
  uint64_t word(size_t pos) const {
    const size_t w = pos / 64;
    return w < kInlineWords ? inline_[w] : spill_[w - kInlineWords];
  }
  uint64_t inline_[kInlineWords] = {};
  std::vector<uint64_t> spill_;
  size_t size_ = 0;
};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

uint32_t hex4(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v << 4 | static_cast<uint32_t>(hexValue(s[at + k]));
  return v;
}

// Appends the decoded content of a validated string that starts at `s[0]` (just past its opening
// quote) and ends at its closing quote or the end of `s`. Returns the bytes consumed.
size_t appendDecoded(std::string_view s, std::string& out) {
  size_t j = 0;
  while (j < s.size() && s[j] != '"') {
    const uint8_t c = static_cast<uint8_t>(s[j]);
    if (c == '\\') {
      const char e = s[j + 1];
      j += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = hex4(s, j);
          j += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && j + 6 <= s.size() && s[j] == '\\' &&
              s[j + 1] == 'u') {
            const uint32_t low = hex4(s, j + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              j += 6;
            }
          }
          appendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? kReplacement : cp);
          break;
        }
        default:
          out.push_back(e);
          break;  // '"', '\\' and '/' stand for themselves
      }
    } else if (const size_t len = platform::utf8SequenceLength(s.substr(j)); len > 0) {
      out.append(s.data() + j, len);
      j += len;
    } else {
      // Only the byte at which no sequence begins is replaced; the next one may start one.
      appendUtf8(out, kReplacement);
      ++j;
    }
  }
  return j;
}

// The first `n` bytes (at most 8) at `s` as one integer: two such integers are equal exactly when
// the bytes are.
uint64_t word(const char* s, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, s, n);
  return w;
}

constexpr char kCaseBits[] = "\x20\x20\x20\x20\x20\x20\x20\x20";

// The field that `key` selects, or -1. Letter case is ignored in ASCII letters only: the bit 0x20
// set in a byte where the name has a letter maps both cases of that letter, and nothing else, to
// the name's lower-case letter, so whole keys are compared a word at a time. The long s (U+017F)
// folds to s, so "Sequence" may begin with it; the Kelvin sign would fold to k, which no field name
// holds. An exact match would be preferred over a folded one, but no two field names are equal
// once folded, so the folded match is always the exact one when there is one.
int selectField(std::string_view key) {
  const char* k = key.data();
  switch (key.size()) {
    case 1:
      return (k[0] | 0x20) == 'v' ? 3 : -1;
    case 4: {
      const uint64_t w = word(k, 4);
      const uint64_t fan = w | word(kCaseBits, 3);  // the digit is compared as it is
      if (fan == word("fan1", 4)) return 0;
      if (fan == word("fan2", 4)) return 1;
      return (w | word(kCaseBits, 4)) == word("temp", 4) ? 2 : -1;
    }
    case 6:
      return (word(k, 6) | word(kCaseBits, 6)) == word("colour", 6) ? 4 : -1;
    case 8:
      return (word(k, 8) | word(kCaseBits, 8)) == word("sequence", 8) ? 5 : -1;
    case 9:  // the long s is two bytes
      return static_cast<uint8_t>(k[0]) == 0xC5 && static_cast<uint8_t>(k[1]) == 0xBF &&
                     (word(k + 2, 7) | word(kCaseBits, 7)) == word("equence", 7)
                 ? 5
                 : -1;
    default:
      return -1;
  }
}

// The fields of ProxyPayload by their index, in declared order.
constexpr std::string ProxyPayload::*kFields[] = {&ProxyPayload::Fan1,   &ProxyPayload::Fan2,
                                                  &ProxyPayload::Temp,   &ProxyPayload::V,
                                                  &ProxyPayload::Colour, &ProxyPayload::Sequence};

JsonKind kindAt(uint8_t c) {
  switch (c) {
    case '"':
      return JsonKind::kString;
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case 't':
    case 'f':
      return JsonKind::kBool;
    default:
      return JsonKind::kNumber;
  }
}

// Validates and decodes in one scan. The members of the top-level object are read here directly;
// any other value (nested containers, numbers, literals, a top-level value that is no object) goes
// through one state machine with an explicit stack of containers. The syntax errors are those of a
// reader that validates the whole text first: the first one in the text wins over any type error,
// and it leaves the record untouched, so the strings are only noted as spans of the text while
// scanning and are stored once the whole text has proved valid.
//
// The scanners start at the first byte of their token and leave the position just past it, or at
// the offending byte (the end when the text ran out) together with the error.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(reinterpret_cast<const uint8_t*>(text.data())), end_(begin_ + text.size()) {}

  JsonFailure run(ProxyPayload& payload) {
    const uint8_t* p = skipSpace(begin_);
    if (p == end_) return fail(JsonError::kUnexpectedEnd, p);
    const uint8_t top = *p;
    JsonFailure typeError;
    JsonError error;
    if (top == '{') {
      error = readObject(p, typeError);
    } else {
      error = scanValue(p);
      if (top != 'n') typeError = {JsonError::kTopLevelNotObject, 0, kindAt(top)};
    }
    if (error != JsonError::kNone) return fail(error, p);
    p = skipSpace(p);
    if (p != end_) return fail(JsonError::kAfterTopLevel, p);
    store(payload);
    return typeError;
  }

 private:
  // The last string value given to a field, as the bytes between its quotes.
  struct Span {
    const uint8_t* begin;
    const uint8_t* end;
    bool plain;  // neither an escape nor a byte from 0x80 up: stored as it stands
  };

  JsonFailure fail(JsonError error, const uint8_t* at) const {
    if (error == JsonError::kUnexpectedEnd) return JsonFailure{error};
    return JsonFailure{error, *at};
  }

  // Whitespace is rare inside a status object: one comparison tells most bytes from it.
  const uint8_t* skipSpace(const uint8_t* p) const {
    while (p != end_ && *p <= ' ' && isSpace(*p)) ++p;
    return p;
  }

  // The top-level object at `p`: its members select fields, and the first member whose value is
  // neither a string nor null under a selected field is noted in `typeError`. The punctuation that
  // a status object holds is looked for first, the whitespace that it may hold only when that
  // fails.
  JsonError readObject(const uint8_t*& p, JsonFailure& typeError) {
    p = skipSpace(p + 1);
    if (p == end_) return JsonError::kUnexpectedEnd;
    if (*p == '}') {
      ++p;
      return JsonError::kNone;
    }
    std::string scratch;
    for (;;) {
      if (*p != '"') return JsonError::kBeginningOfKey;
      bool escaped = false;
      bool high = false;
      int field = knownKey(p);
      if (field < 0) {
        const uint8_t* const keyBegin = p + 1;
        if (JsonError e = scanString(p, escaped, high); e != JsonError::kNone) return e;
        const std::string_view raw(reinterpret_cast<const char*>(keyBegin),
                                   static_cast<size_t>(p - 1 - keyBegin));
        // Raw bytes match exactly as their decoding would: invalid UTF-8 matches no name either
        // way.
        if (!escaped) {
          field = selectField(raw);
        } else {
          scratch.clear();
          appendDecoded(raw, scratch);
          field = selectField(scratch);
        }
      }

      if (p == end_ || *p != ':') {
        p = skipSpace(p);
        if (p == end_) return JsonError::kUnexpectedEnd;
        if (*p != ':') return JsonError::kAfterKey;
      }
      ++p;
      if (p == end_ || *p != '"') {
        p = skipSpace(p);
        if (p == end_) return JsonError::kUnexpectedEnd;
      }

      if (*p == '"') {
        const uint8_t* const valueBegin = p + 1;
        escaped = high = false;
        if (JsonError e = scanString(p, escaped, high); e != JsonError::kNone) return e;
        if (field >= 0) {
          spans_[field] = Span{valueBegin, p - 1, !escaped && !high};
          given_ |= 1u << field;
        }
      } else {
        // A value that does not even begin like one is a syntax error, which wins anyway.
        if (field >= 0 && *p != 'n' && typeError.ok()) {
          typeError = {JsonError::kFieldNotString, 0, kindAt(*p), static_cast<PayloadField>(field)};
        }
        if (JsonError e = scanValue(p); e != JsonError::kNone) return e;
      }

      if (p == end_ || (*p != ',' && *p != '}')) {
        p = skipSpace(p);
        if (p == end_) return JsonError::kUnexpectedEnd;
      }
      if (*p == '}') {
        ++p;
        return JsonError::kNone;
      }
      if (*p != ',') return JsonError::kAfterMember;
      ++p;
      if (p == end_ || *p != '"') {
        p = skipSpace(p);
        if (p == end_) return JsonError::kUnexpectedEnd;
      }
    }
  }

  // A key as the proxy writes it: one of the six names, in plain letters of either case, which is
  // a valid string that selects its field. When the string at `p` is one, its field, with `p` past
  // its closing quote; otherwise -1, and the key is read as any other string. A word at a time.
  int knownKey(const uint8_t*& p) const {
    if (end_ - p < 10) return -1;
    uint64_t w;
    std::memcpy(&w, p + 1, 8);
    const auto keep = [w](size_t n) { return w & word("\xff\xff\xff\xff\xff\xff\xff\xff", n); };
    int field = -1;
    size_t size = 0;  // with the closing quote
    switch (p[1] | 0x20) {
      case 'f': {
        const uint64_t fan = keep(5) | word(kCaseBits, 3);
        field = fan == word("fan1\"", 5) ? 0 : fan == word("fan2\"", 5) ? 1 : -1;
        size = 5;
        break;
      }
      case 't':
        field = (keep(5) | word(kCaseBits, 4)) == word("temp\"", 5) ? 2 : -1;
        size = 5;
        break;
      case 'v':
        field = (keep(2) | word(kCaseBits, 1)) == word("v\"", 2) ? 3 : -1;
        size = 2;
        break;
      case 'c':
        field = (keep(7) | word(kCaseBits, 6)) == word("colour\"", 7) ? 4 : -1;
        size = 7;
        break;
      case 's':
        field = (w | word(kCaseBits, 8)) == word("sequence", 8) && p[9] == '"' ? 5 : -1;
        size = 9;
        break;
      default:
        break;
    }
    if (field >= 0) p += 1 + size;
    return field;
  }

  // Any one value at `p` (which is not the end), nested to any depth.
  JsonError scanValue(const uint8_t*& p) const {
    enum class Want { kValue, kKey, kColon, kAfterValue };
    Want want = Want::kValue;
    ContainerStack containers;
    bool escaped = false;
    bool high = false;
    for (;;) {
      if (want == Want::kAfterValue && containers.empty()) return JsonError::kNone;
      p = skipSpace(p);
      if (p == end_) return JsonError::kUnexpectedEnd;
      const uint8_t c = *p;
      JsonError error = JsonError::kNone;
      switch (want) {
        case Want::kValue:
          if (c == '{' || c == '[') {
            p = skipSpace(p + 1);
            if (p == end_) return JsonError::kUnexpectedEnd;
            if (*p == (c == '{' ? '}' : ']')) {
              ++p;
              want = Want::kAfterValue;
            } else {
              containers.push(c == '{');
              want = c == '{' ? Want::kKey : Want::kValue;
            }
            continue;
          }
          if (c == '"') {
            error = scanString(p, escaped, high);
          } else if (c == '-' || isDigit(c)) {
            error = scanNumber(p);
          } else if (c == 't' || c == 'f' || c == 'n') {
            error = scanLiteral(p);
          } else {
            error = JsonError::kBeginningOfValue;
          }
          want = Want::kAfterValue;
          break;
        case Want::kKey:
          error = c == '"' ? scanString(p, escaped, high) : JsonError::kBeginningOfKey;
          want = Want::kColon;
          break;
        case Want::kColon:
          if (c != ':') return JsonError::kAfterKey;
          ++p;
          want = Want::kValue;
          break;
        case Want::kAfterValue:
          if (c == ',') {
            ++p;
            want = containers.inObject() ? Want::kKey : Want::kValue;
          } else if (c == (containers.inObject() ? '}' : ']')) {
            ++p;
            containers.pop();
          } else {
            return containers.inObject() ? JsonError::kAfterMember : JsonError::kAfterElement;
          }
          break;
      }
      if (error != JsonError::kNone) return error;
    }
  }

  // Bytes inside a string: most need no look beyond this table.
  enum ByteClass : uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };
  static constexpr std::array<uint8_t, 256> kStringBytes = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 0x20; ++b) t[b] = kControl;
    for (int b = 0x80; b < 0x100; ++b) t[b] = kHigh;
    t['"'] = kQuote;
    t['\\'] = kBackslash;
    return t;
  }();

  // The first byte from `p` on that is not plain, or the end; four bytes to a round.
  const uint8_t* skipPlain(const uint8_t* p) const {
    for (; end_ - p >= 4; p += 4) {
      if (kStringBytes[p[0]] != kPlain) return p;
      if (kStringBytes[p[1]] != kPlain) return p + 1;
      if (kStringBytes[p[2]] != kPlain) return p + 2;
      if (kStringBytes[p[3]] != kPlain) return p + 3;
    }
    while (p != end_ && kStringBytes[*p] == kPlain) ++p;
    return p;
  }

  // The string at `p`; notes in `escaped` and `high` whether it held an escape or a byte from 0x80
  // up.
  JsonError scanString(const uint8_t*& p, bool& escaped, bool& high) const {
    ++p;
    for (;;) {
      p = skipPlain(p);
      if (p == end_) return JsonError::kUnexpectedEnd;
      switch (kStringBytes[*p]) {
        case kQuote:
          ++p;
          return JsonError::kNone;
        case kHigh:
          high = true;
          ++p;
          continue;
        case kControl:
          return JsonError::kInString;
        default:
          break;
      }
      escaped = true;
      if (++p == end_) return JsonError::kUnexpectedEnd;
      switch (*p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p;
          break;
        case 'u':
          ++p;
          for (int k = 0; k < 4; ++k, ++p) {
            if (p == end_) return JsonError::kUnexpectedEnd;
            if (hexValue(*p) < 0) return JsonError::kInUnicodeEscape;
          }
          break;
        default:
          return JsonError::kInEscape;
      }
    }
  }

  JsonError scanDigits(const uint8_t*& p, JsonError noDigit) const {
    if (p == end_) return JsonError::kUnexpectedEnd;
    if (!isDigit(*p)) return noDigit;
    while (p != end_ && isDigit(*p)) ++p;
    return JsonError::kNone;
  }

  // A number may end with the text; whatever stops it is judged by what follows, so a digit after
  // a leading zero fails there.
  JsonError scanNumber(const uint8_t*& p) const {
    if (*p == '-') ++p;
    if (p != end_ && *p == '0') {
      ++p;
    } else if (JsonError e = scanDigits(p, JsonError::kInNumber); e != JsonError::kNone) {
      return e;
    }
    if (p != end_ && *p == '.') {
      ++p;
      if (JsonError e = scanDigits(p, JsonError::kAfterDecimalPoint); e != JsonError::kNone) {
        return e;
      }
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (JsonError e = scanDigits(p, JsonError::kInExponent); e != JsonError::kNone) return e;
    }
    return JsonError::kNone;
  }

  JsonError scanLiteral(const uint8_t*& p) const {
    struct Literal {
      std::string_view word;
      JsonError expecting[5];  // by the index of the letter due
    };
    static constexpr Literal kTrue{"true",
                                   {JsonError::kNone, JsonError::kInTrueExpectingR,
                                    JsonError::kInTrueExpectingU, JsonError::kInTrueExpectingE}};
    static constexpr Literal kFalse{
        "false",
        {JsonError::kNone, JsonError::kInFalseExpectingA, JsonError::kInFalseExpectingL,
         JsonError::kInFalseExpectingS, JsonError::kInFalseExpectingE}};
    static constexpr Literal kNull{"null",
                                   {JsonError::kNone, JsonError::kInNullExpectingU,
                                    JsonError::kInNullExpectingL, JsonError::kInNullExpectingL}};
    const Literal& literal = *p == 't' ? kTrue : *p == 'f' ? kFalse : kNull;
    ++p;
    for (size_t k = 1; k < literal.word.size(); ++k, ++p) {
      if (p == end_) return JsonError::kUnexpectedEnd;
      if (*p != static_cast<uint8_t>(literal.word[k])) return literal.expecting[k];
    }
    return JsonError::kNone;
  }

  // Stores the last string of each selected field; the text has proved valid.
  void store(ProxyPayload& payload) const {
    for (int f = 0; f < static_cast<int>(std::size(spans_)); ++f) {
      if ((given_ & (1u << f)) == 0) continue;
      const Span& span = spans_[f];
      const std::string_view raw(reinterpret_cast<const char*>(span.begin),
                                 static_cast<size_t>(span.end - span.begin));
      std::string& out = payload.*kFields[f];
      if (span.plain) {
        out.assign(raw);
      } else {
        out.clear();
        appendDecoded(raw, out);
      }
    }
  }

  const uint8_t* const begin_;
  const uint8_t* const end_;
  unsigned given_ = 0;  // a bit per field that a string was given to, by its index
  Span spans_[6];       // valid where given_ has the field's bit
};

}  // namespace

std::string jsonErrorText(const JsonFailure& failure) {
  std::string text;
  switch (failure.error) {
    case JsonError::kNone:
      break;
    case JsonError::kUnexpectedEnd:
      text = "unexpected end of JSON input";
      break;
    case JsonError::kTopLevelNotObject:
      text = "json: cannot unmarshal ";
      text += kindText(failure.found);
      text += " into value of type ProxyPayload";
      break;
    case JsonError::kFieldNotString:
      text = "json: cannot unmarshal ";
      text += kindText(failure.found);
      text += " into ProxyPayload field ";
      text += kFieldNames[static_cast<size_t>(failure.field)];
      text += " of type string";
      break;
    default:
      text = "invalid character ";
      appendQuotedByte(text, failure.byte);
      text += ' ';
      text += placeText(failure.error);
      break;
  }
  return text;
}

JsonFailure decodePayload(std::string_view text, ProxyPayload& payload) {
  return Reader(text).run(payload);
}

}  // namespace metrics
