// The JSON reader: one scan that validates and decodes. It does not recurse per nesting level, so a
// hostile depth cannot exhaust the stack.
#include "metrics/json_reader.h"

#include <array>
#include <cstdint>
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

// Matches a key against a field name with ASCII letter case ignored. The long s (U+017F) folds to
// s; the Kelvin sign would fold to k, which no field name holds, so it never matches.
bool foldEquals(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (const char nc : name) {
    if (k == key.size()) return false;
    const uint8_t kc = static_cast<uint8_t>(key[k]);
    if ((nc == 's' || nc == 'S') && kc == 0xC5 && k + 1 < key.size() &&
        static_cast<uint8_t>(key[k + 1]) == 0xBF) {
      k += 2;
      continue;
    }
    const bool letter = (nc | 0x20) >= 'a' && (nc | 0x20) <= 'z';
    if (letter ? (kc | 0x20) != (nc | 0x20) : kc != static_cast<uint8_t>(nc)) return false;
    ++k;
  }
  return k == key.size();
}

// An exact match would be preferred over a folded one, but no two field names are equal once
// folded, so the first folded match is always the exact one when there is one.
int selectField(std::string_view key) {
  for (size_t f = 0; f < kFieldNames.size(); ++f) {
    // A key shorter than the name, or longer by more than its long s, cannot match.
    if (key.size() < kFieldNames[f].size() || key.size() > kFieldNames[f].size() + 1) continue;
    if (foldEquals(key, kFieldNames[f])) return static_cast<int>(f);
  }
  return -1;
}

std::string& fieldOf(ProxyPayload& payload, int field) {
  switch (field) {
    case 0:
      return payload.Fan1;
    case 1:
      return payload.Fan2;
    case 2:
      return payload.Temp;
    case 3:
      return payload.V;
    case 4:
      return payload.Colour;
    default:
      return payload.Sequence;
  }
}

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
// The scanners start at the first byte of their token and leave `i_` just past it, or at the
// offending byte (`n_` when the text ran out) together with the error.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()) {}

  JsonFailure run(ProxyPayload& payload) {
    skipSpace();
    if (i_ == n_) return fail(JsonError::kUnexpectedEnd);
    const uint8_t top = p_[i_];
    JsonFailure typeError;
    if (top == '{') {
      if (JsonError e = readObject(typeError); e != JsonError::kNone) return fail(e);
    } else {
      if (JsonError e = scanValue(); e != JsonError::kNone) return fail(e);
      if (top != 'n') typeError = {JsonError::kTopLevelNotObject, 0, kindAt(top)};
    }
    skipSpace();
    if (i_ != n_) return fail(JsonError::kAfterTopLevel);
    store(payload);
    return typeError;
  }

 private:
  // The last string value given to a field, as the bytes between its quotes.
  struct Span {
    size_t begin = 0;
    size_t end = 0;
    bool set = false;
    bool plain = false;  // neither an escape nor a byte from 0x80 up: stored as it stands
  };

  JsonFailure fail(JsonError error) const {
    if (error == JsonError::kUnexpectedEnd) return JsonFailure{error};
    return JsonFailure{error, p_[i_]};
  }

  void skipSpace() {
    while (i_ < n_ && isSpace(p_[i_])) ++i_;
  }

  // The top-level object at `i_`: its members select fields, and the first member whose value is
  // neither a string nor null under a selected field is noted in `typeError`.
  JsonError readObject(JsonFailure& typeError) {
    ++i_;
    skipSpace();
    if (i_ == n_) return JsonError::kUnexpectedEnd;
    if (p_[i_] == '}') {
      ++i_;
      return JsonError::kNone;
    }
    std::string scratch;
    for (;;) {
      if (p_[i_] != '"') return JsonError::kBeginningOfKey;
      const size_t keyBegin = i_ + 1;
      bool escaped = false;
      bool high = false;
      if (JsonError e = scanString(escaped, high); e != JsonError::kNone) return e;
      const std::string_view raw(reinterpret_cast<const char*>(p_) + keyBegin, i_ - 1 - keyBegin);
      // Raw bytes match exactly as their decoding would: invalid UTF-8 matches no name either way.
      int field = -1;
      if (!escaped) {
        field = selectField(raw);
      } else {
        scratch.clear();
        appendDecoded(raw, scratch);
        field = selectField(scratch);
      }

      skipSpace();
      if (i_ == n_) return JsonError::kUnexpectedEnd;
      if (p_[i_] != ':') return JsonError::kAfterKey;
      ++i_;
      skipSpace();
      if (i_ == n_) return JsonError::kUnexpectedEnd;

      const uint8_t c = p_[i_];
      if (c == '"') {
        const size_t begin = i_ + 1;
        escaped = high = false;
        if (JsonError e = scanString(escaped, high); e != JsonError::kNone) return e;
        if (field >= 0) spans_[field] = Span{begin, i_ - 1, true, !escaped && !high};
      } else {
        // A value that does not even begin like one is a syntax error, which wins anyway.
        if (field >= 0 && c != 'n' && typeError.ok()) {
          typeError = {JsonError::kFieldNotString, 0, kindAt(c), static_cast<PayloadField>(field)};
        }
        if (JsonError e = scanValue(); e != JsonError::kNone) return e;
      }

      skipSpace();
      if (i_ == n_) return JsonError::kUnexpectedEnd;
      if (p_[i_] == '}') {
        ++i_;
        return JsonError::kNone;
      }
      if (p_[i_] != ',') return JsonError::kAfterMember;
      ++i_;
      skipSpace();
      if (i_ == n_) return JsonError::kUnexpectedEnd;
    }
  }

  // Any one value at `i_` (which is not the end), nested to any depth.
  JsonError scanValue() {
    enum class Want { kValue, kKey, kColon, kAfterValue };
    Want want = Want::kValue;
    ContainerStack containers;
    bool escaped = false;
    bool high = false;
    for (;;) {
      if (want == Want::kAfterValue && containers.empty()) return JsonError::kNone;
      skipSpace();
      if (i_ == n_) return JsonError::kUnexpectedEnd;
      const uint8_t c = p_[i_];
      JsonError error = JsonError::kNone;
      switch (want) {
        case Want::kValue:
          if (c == '{' || c == '[') {
            ++i_;
            skipSpace();
            if (i_ == n_) return JsonError::kUnexpectedEnd;
            if (p_[i_] == (c == '{' ? '}' : ']')) {
              ++i_;
              want = Want::kAfterValue;
            } else {
              containers.push(c == '{');
              want = c == '{' ? Want::kKey : Want::kValue;
            }
            continue;
          }
          if (c == '"') {
            error = scanString(escaped, high);
          } else if (c == '-' || isDigit(c)) {
            error = scanNumber();
          } else if (c == 't' || c == 'f' || c == 'n') {
            error = scanLiteral();
          } else {
            error = JsonError::kBeginningOfValue;
          }
          want = Want::kAfterValue;
          break;
        case Want::kKey:
          error = c == '"' ? scanString(escaped, high) : JsonError::kBeginningOfKey;
          want = Want::kColon;
          break;
        case Want::kColon:
          if (c != ':') return JsonError::kAfterKey;
          ++i_;
          want = Want::kValue;
          break;
        case Want::kAfterValue:
          if (c == ',') {
            ++i_;
            want = containers.inObject() ? Want::kKey : Want::kValue;
          } else if (c == (containers.inObject() ? '}' : ']')) {
            ++i_;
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

  // Notes in `escaped` and `high` whether the string held an escape or a byte from 0x80 up.
  JsonError scanString(bool& escaped, bool& high) {
    ++i_;
    for (;;) {
      while (i_ < n_ && kStringBytes[p_[i_]] == kPlain) ++i_;
      if (i_ == n_) return JsonError::kUnexpectedEnd;
      switch (kStringBytes[p_[i_]]) {
        case kQuote:
          ++i_;
          return JsonError::kNone;
        case kControl:
          return JsonError::kInString;
        case kHigh:
          high = true;
          ++i_;
          continue;
        default:
          break;
      }
      escaped = true;
      if (++i_ == n_) return JsonError::kUnexpectedEnd;
      switch (p_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ == n_) return JsonError::kUnexpectedEnd;
            if (hexValue(p_[i_]) < 0) return JsonError::kInUnicodeEscape;
          }
          break;
        default:
          return JsonError::kInEscape;
      }
    }
  }

  JsonError scanDigits(JsonError noDigit) {
    if (i_ == n_) return JsonError::kUnexpectedEnd;
    if (!isDigit(p_[i_])) return noDigit;
    while (i_ < n_ && isDigit(p_[i_])) ++i_;
    return JsonError::kNone;
  }

  // A number may end with the text; whatever stops it is judged by what follows, so a digit after
  // a leading zero fails there.
  JsonError scanNumber() {
    if (p_[i_] == '-') ++i_;
    if (i_ < n_ && p_[i_] == '0') {
      ++i_;
    } else if (JsonError e = scanDigits(JsonError::kInNumber); e != JsonError::kNone) {
      return e;
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (JsonError e = scanDigits(JsonError::kAfterDecimalPoint); e != JsonError::kNone) return e;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (JsonError e = scanDigits(JsonError::kInExponent); e != JsonError::kNone) return e;
    }
    return JsonError::kNone;
  }

  JsonError scanLiteral() {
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
    const Literal& literal = p_[i_] == 't' ? kTrue : p_[i_] == 'f' ? kFalse : kNull;
    ++i_;
    for (size_t k = 1; k < literal.word.size(); ++k, ++i_) {
      if (i_ == n_) return JsonError::kUnexpectedEnd;
      if (p_[i_] != static_cast<uint8_t>(literal.word[k])) return literal.expecting[k];
    }
    return JsonError::kNone;
  }

  // Stores the last string of each selected field; the text has proved valid.
  void store(ProxyPayload& payload) const {
    for (int f = 0; f < static_cast<int>(kFieldNames.size()); ++f) {
      const Span& span = spans_[f];
      if (!span.set) continue;
      const std::string_view raw(reinterpret_cast<const char*>(p_) + span.begin,
                                 span.end - span.begin);
      std::string& out = fieldOf(payload, f);
      if (span.plain) {
        out.assign(raw);
      } else {
        out.clear();
        appendDecoded(raw, out);
      }
    }
  }

  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
  Span spans_[6];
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
