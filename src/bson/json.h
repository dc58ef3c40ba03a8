// JSON values, read from and written as text: the plain JSON facility of the BSON library (the
// oplog keeps document ids and payloads in this form; Extended JSON is read with the same grammar).
//
// A `JsonValue` is null, a boolean, a number, a text, an array or an object whose members keep
// their insertion order. Numbers keep how they were written: an integer that fits in a signed
// 64-bit number is held as one, a larger non-negative integer (up to 2^64 - 1) as an unsigned
// one, and anything with a fraction or an exponent, or too large for either, as a double.
//
// The parser is strict RFC 8259 JSON (no comments, no trailing commas, no NaN literals) over
// well-formed UTF-8, with a nesting limit so hostile text cannot exhaust the stack. Duplicate
// object members are kept in order; callers that care look for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace nimbat::bson {

// Levels of arrays and objects the parser accepts (the outermost value being level 1): room for
// the deepest BSON document plus the Extended JSON wrapper objects that carry typed values
// ({"$dbPointer": {"$id": {"$oid": ...}}} adds three).
inline constexpr int JSON_MAX_DEPTH = 203;

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

class JsonValue {
 public:
  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string,
                               JsonArray, JsonObject>;

  // The constructors are defined below, where `JsonMember` is complete (a constructor may have
  // to destroy the variant, which holds members).
  JsonValue();
  JsonValue(std::nullptr_t);  // NOLINT(google-explicit-constructor)
  JsonValue(bool b);          // NOLINT(google-explicit-constructor)
  JsonValue(int32_t i);       // NOLINT(google-explicit-constructor)
  JsonValue(int64_t i);       // NOLINT(google-explicit-constructor)
  // Values that fit in a signed 64-bit number are held as one, so equal integers compare equal.
  JsonValue(uint64_t u);     // NOLINT(google-explicit-constructor)
  JsonValue(double d);       // NOLINT(google-explicit-constructor)
  JsonValue(const char* s);  // NOLINT(google-explicit-constructor)
  JsonValue(std::string s);  // NOLINT(google-explicit-constructor)
  JsonValue(JsonArray a);    // NOLINT(google-explicit-constructor)
  JsonValue(JsonObject o);   // NOLINT(google-explicit-constructor)

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& as() {
    return std::get<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  bool is_null() const { return is<std::nullptr_t>(); }
  bool is_number() const { return is<int64_t>() || is<uint64_t>() || is<double>(); }
  // Any number as a double (nullopt for other kinds).
  std::optional<double> as_double() const;

  // First member with this key of an object, or null (also for non-objects).
  const JsonValue* member(std::string_view key) const;

  const Variant& variant() const { return v_; }

  // Structural: same kind and payload, object members in the same order.
  bool operator==(const JsonValue& other) const;

 private:
  Variant v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonValue::JsonValue() : v_(nullptr) {}
inline JsonValue::JsonValue(std::nullptr_t) : v_(nullptr) {}
inline JsonValue::JsonValue(bool b) : v_(b) {}
inline JsonValue::JsonValue(int32_t i) : v_(int64_t{i}) {}
inline JsonValue::JsonValue(int64_t i) : v_(i) {}
inline JsonValue::JsonValue(double d) : v_(d) {}
inline JsonValue::JsonValue(const char* s) : v_(std::string(s)) {}
inline JsonValue::JsonValue(std::string s) : v_(std::move(s)) {}
inline JsonValue::JsonValue(JsonArray a) : v_(std::move(a)) {}
inline JsonValue::JsonValue(JsonObject o) : v_(std::move(o)) {}

// One JSON value, optionally surrounded by whitespace, with nothing after it. The error is a
// short description with the byte offset.
nimbat::Result<JsonValue, std::string> parse_json(std::string_view text);

// `text` as a JSON string literal appended to `out`: quotes, backslashes and control characters
// escaped (\b \f \n \r \t, others as \u00XX), all other bytes as they are.
void append_json_string(std::string& out, std::string_view text);

// Compact JSON text (no spaces). Non-finite doubles, which JSON cannot hold, are written as null;
// finite doubles always carry a fraction or an exponent so they read back as doubles.
std::string to_json_text(const JsonValue& value);

}  // namespace nimbat::bson
