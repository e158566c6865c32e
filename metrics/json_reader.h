// The JSON reader for status objects: decodes one object into a ProxyPayload, reporting what a
// reader that validates the whole text first would report. Its failure texts are what the agent
// logs before it exits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/proxy_payload.h"
#include "platform/status.h"

namespace metrics {

// Every way a payload text can fail to decode. jsonErrorText() holds every text in one place.
enum class JsonError : uint8_t {
  kNone,
  // Syntax errors: the text is not exactly one JSON value. All but kUnexpectedEnd name the byte.
  kUnexpectedEnd,      // the text ends inside a value, or holds no value
  kBeginningOfValue,   // a value was due
  kBeginningOfKey,     // a key string was due after "{" or ","
  kAfterKey,           // ":" was due
  kAfterMember,        // "," or "}" was due
  kAfterElement,       // "," or "]" was due
  kAfterTopLevel,      // only whitespace may follow the value
  kInString,           // a raw control byte inside a string
  kInEscape,           // an unknown escape letter
  kInUnicodeEscape,    // a non-hex digit within \u
  kInNumber,           // "-" without a digit
  kAfterDecimalPoint,  // "." without a digit
  kInExponent,         // "e" (and sign) without a digit
  kInTrueExpectingR,   // misspelt literals, by the letter due next
  kInTrueExpectingU,
  kInTrueExpectingE,
  kInFalseExpectingA,
  kInFalseExpectingL,
  kInFalseExpectingS,
  kInFalseExpectingE,
  kInNullExpectingU,
  kInNullExpectingL,
  // Type errors: valid JSON of the wrong shape.
  kTopLevelNotObject,  // the value is neither an object nor null
  kFieldNotString,     // a member selecting a field holds neither a string nor null
};

// The kind of JSON value met where another kind was needed.
enum class JsonKind : uint8_t { kString, kNumber, kBool, kObject, kArray };

// The fields of ProxyPayload in declared order; also the order in which keys are matched.
enum class PayloadField : uint8_t { kFan1, kFan2, kTemp, kV, kColour, kSequence };

// The outcome of validating or decoding one text, with what its error text needs.
struct JsonFailure {
  JsonError error = JsonError::kNone;
  uint8_t byte = 0;                          // offending byte of a syntax error
  JsonKind found = JsonKind::kString;        // kind met, for a type error
  PayloadField field = PayloadField::kFan1;  // field, for kFieldNotString

  bool ok() const { return error == JsonError::kNone; }
  bool syntax() const { return error != JsonError::kNone && error < JsonError::kTopLevelNotObject; }
  bool operator==(const JsonFailure&) const = default;
};

// The text logged for `failure`, byte for byte; empty for success.
std::string jsonErrorText(const JsonFailure& failure);

// Decodes `text` into `payload` (whose fields are replaced only by string members that select
// them). Fails with the first syntax error when `text` is not exactly one JSON value with optional
// whitespace around it, leaving `payload` untouched; a syntax error anywhere wins over a type
// error. Otherwise fails with the first type error when the value is not an object or null, or a
// selected member holds a number, bool, object or array (the other members are still stored).
// Reads the text once, without recursion, so any nesting depth is fine. jsonErrorText() gives the
// logged text.
JsonFailure decodePayload(std::string_view text, ProxyPayload& payload);

}  // namespace metrics
