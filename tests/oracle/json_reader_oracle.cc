// The first JSON reader, kept unchanged as the oracle of the one-pass reader's differential tests
// and fuzz target: a validating scan over the whole text, then a decoding scan that trusts the
// grammar. It is not part of the agent.
#include "tests/oracle/json_reader_oracle.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace metrics::oracle {
namespace {

constexpr std::array<std::string_view, 6> kFieldNames = {"Fan1", "Fan2",   "Temp",
                                                         "V",    "Colour", "Sequence"};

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

// The scanners below start at the first byte of their token and leave `i` just past it, or at the
// offending byte (`n` when the text ran out) together with the error.
class Validator {
 public:
  explicit Validator(std::string_view text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()) {}

  JsonFailure run() {
    enum class Want { kValue, kKey, kColon, kAfterValue };
    Want want = Want::kValue;
    ContainerStack containers;
    for (;;) {
      skipSpace();
      if (want == Want::kAfterValue && containers.empty()) {
        return i_ == n_ ? JsonFailure{} : fail(JsonError::kAfterTopLevel);
      }
      if (i_ == n_) return fail(JsonError::kUnexpectedEnd);
      const uint8_t c = p_[i_];
      JsonError error = JsonError::kNone;
      switch (want) {
        case Want::kValue:
          if (c == '{' || c == '[') {
            ++i_;
            skipSpace();
            if (i_ == n_) return fail(JsonError::kUnexpectedEnd);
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
            error = scanString();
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
          error = c == '"' ? scanString() : JsonError::kBeginningOfKey;
          want = Want::kColon;
          break;
        case Want::kColon:
          if (c != ':') return fail(JsonError::kAfterKey);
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
            return fail(containers.inObject() ? JsonError::kAfterMember : JsonError::kAfterElement);
          }
          break;
      }
      if (error != JsonError::kNone) return fail(error);
    }
  }

 private:
  JsonFailure fail(JsonError error) const {
    if (error == JsonError::kUnexpectedEnd) return JsonFailure{error};
    return JsonFailure{error, p_[i_]};
  }

  void skipSpace() {
    while (i_ < n_ && isSpace(p_[i_])) ++i_;
  }

  JsonError scanString() {
    ++i_;
    for (;;) {
      while (i_ < n_ && p_[i_] >= 0x20 && p_[i_] != '"' && p_[i_] != '\\') ++i_;
      if (i_ == n_) return JsonError::kUnexpectedEnd;
      if (p_[i_] == '"') {
        ++i_;
        return JsonError::kNone;
      }
      if (p_[i_] < 0x20) return JsonError::kInString;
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

  // A number may end with the text; whatever stops it is judged by the state that follows, so a
  // digit after a leading zero fails there.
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

  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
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

// Walks a text that validated, so it checks nothing the grammar already guarantees.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  JsonFailure run(ProxyPayload& payload) {
    skipSpace();
    switch (s_[i_]) {
      case 'n':
        return JsonFailure{};
      case '{':
        return decodeObject(payload);
      default:
        return JsonFailure{JsonError::kTopLevelNotObject, 0, kindAt(at())};
    }
  }

 private:
  uint8_t at() const { return static_cast<uint8_t>(s_[i_]); }

  void skipSpace() {
    while (i_ < s_.size() && isSpace(at())) ++i_;
  }

  JsonFailure decodeObject(ProxyPayload& payload) {
    JsonFailure first;
    std::string scratch;
    ++i_;
    skipSpace();
    if (at() == '}') return first;
    for (;;) {
      const int field = selectField(key(scratch));
      skipSpace();
      ++i_;  // ':'
      skipSpace();
      if (field < 0) {
        skipValue();
      } else if (at() == '"') {
        std::string& out = fieldOf(payload, field);
        out.clear();
        decodeString(out);
      } else if (at() == 'n') {
        i_ += 4;
      } else {
        if (first.ok()) {
          first = {JsonError::kFieldNotString, 0, kindAt(at()), static_cast<PayloadField>(field)};
        }
        skipValue();
      }
      skipSpace();
      if (at() == '}') return first;
      ++i_;  // ','
      skipSpace();
    }
  }

  // The key at `i_`, decoded into `scratch` only when it holds escapes. Raw bytes otherwise match
  // exactly as their decoding would: invalid UTF-8 matches no name either way.
  std::string_view key(std::string& scratch) {
    const size_t start = ++i_;
    bool escaped = false;
    while (s_[i_] != '"') {
      if (s_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
      ++i_;
    }
    const std::string_view raw = s_.substr(start, i_ - start);
    ++i_;
    if (!escaped) return raw;
    scratch.clear();
    appendDecoded(raw, scratch);
    return scratch;
  }

  void decodeString(std::string& out) {
    const size_t start = ++i_;
    // Plain ASCII without escapes is the common case and is copied as it stands.
    while (i_ < s_.size()) {
      const uint8_t c = at();
      if (c == '"' || c == '\\' || c >= 0x80) break;
      ++i_;
    }
    out.assign(s_.data() + start, i_ - start);
    if (at() != '"') i_ += appendDecoded(s_.substr(i_), out);
    ++i_;
  }

  void skipString() {
    ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  void skipValue() {
    const uint8_t c = at();
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      size_t depth = 0;
      do {
        const uint8_t d = at();
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++i_;
      } while (depth > 0);
    } else {
      while (i_ < s_.size() && !isSpace(at()) && at() != ',' && at() != '}' && at() != ']') ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

JsonFailure checkJsonSyntax(std::string_view text) { return Validator(text).run(); }

JsonFailure decodePayload(std::string_view text, ProxyPayload& payload) {
  if (JsonFailure syntax = checkJsonSyntax(text); !syntax.ok()) return syntax;
  return Decoder(text).run(payload);
}

}  // namespace metrics::oracle
