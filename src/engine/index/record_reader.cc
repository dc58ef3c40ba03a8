/*
 * Reads typed values out of BSON and words the errors for values that do not fit. The readers
 * convert no other kind into the wanted one; on a mismatch they pass the value to invalid_type or
 * invalid_value, which put describe_found's name for it before the expected type. The functions
 * keep no state, and failures come back as text in the result.
 */
#include "engine/index/record_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "bson/debug.h"
#include "bson/extjson.h"

namespace nimbat::engine::index_records {

namespace {

// Shortest digits that read back to the same double, always with a decimal point.
std::string float_text(double d) {
  // NaN and the infinities are named before formatting, since to_chars would spell them without a
  // point and the ".0" below would be added to them.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation needs up to 309 digits before the point for the largest doubles and over 320
  // after it for the smallest, so 400 leaves room and ec needs no test.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string text(buf, end);
  // Whole values come out of to_chars without a point: 5.0 gives "5" and becomes "5.0", which
  // tells it from an integer in a message.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Besides Document, which is a document already, the kinds that describe_found calls a map are
// those that give true here. Both switches send unlisted kinds to their default, so a change to
// one usually needs the same change in the other.
bool presented_as_extjson_document(const bson::Value& value) {
  using bson::Kind;
  switch (value.kind()) {
    case Kind::Double:
    case Kind::String:
    case Kind::Boolean:
    case Kind::Null:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Document:
    case Kind::Array:
      return false;
    case Kind::Binary:
      return value.as<bson::Binary>().subtype != 0;
    default:
      return true;
  }
}

std::string describe_found(const bson::Value& value) {
  using bson::Kind;
  switch (value.kind()) {
    case Kind::Double:
      return "floating point `" + float_text(value.as<double>()) + "`";
    case Kind::String:
      return "string " + bson::quote_text(value.as<std::string>());
    case Kind::Boolean:
      return value.as<bool>() ? "boolean `true`" : "boolean `false`";
    case Kind::Null:
      return "null";
    case Kind::Int32:
      return "integer `" + std::to_string(value.as<int32_t>()) + "`";
    case Kind::Int64:
      return "integer `" + std::to_string(value.as<int64_t>()) + "`";
    case Kind::Array:
      return "sequence";
    case Kind::Binary:
      if (value.as<bson::Binary>().subtype == 0) return "byte array";
      return "map";
    default:
      return "map";
  }
}

std::string invalid_type(const bson::Value& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const bson::Value& found, std::string_view expected) {
  return "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

ReadResult<bool> read_bool(const bson::Value& value) {
  if (const bool* b = value.get_if<bool>()) return *b;
  return fail(invalid_type(value, "a boolean"));
}

// Accepts Int32 and Int64 alone, so the Double 5.0 is an invalid type, while the Int32 -3 has the
// right kind and is an invalid value. The largest result is 2^63 - 1.
ReadResult<uint64_t> read_u64(const bson::Value& value) {
  int64_t v = 0;
  if (const auto* i = value.get_if<int32_t>()) {
    v = *i;
  } else if (const auto* l = value.get_if<int64_t>()) {
    v = *l;
  } else {
    return fail(invalid_type(value, "u64"));
  }
  if (v < 0) return fail(invalid_value(value, "u64"));
  return static_cast<uint64_t>(v);
}

ReadResult<std::string> read_string(const bson::Value& value) {
  if (const auto* s = value.get_if<std::string>()) return *s;
  return fail(invalid_type(value, "a string"));
}

ReadResult<bson::Document> read_document(const bson::Value& value) {
  if (const auto* d = value.as_document()) return *d;
  auto ext = bson::to_extjson(value);
  // Extended JSON may fail for a value; the debug form then stands in, so that the error still
  // shows what was found.
  std::string text = ext ? *ext : bson::debug_string(value);
  return fail(invalid_type(value, "expected document, found extended JSON data type: " + text));
}

ReadResult<int64_t> count_to_int64(uint64_t count) {
  // Tested before the cast, which would turn 2^63 into a negative number. A count that passes
  // reads back unchanged through read_u64.
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail("BSON has no unsigned integers: " + std::to_string(count) +
                " does not fit a signed 64-bit integer");
  }
  return static_cast<int64_t>(count);
}

}  // namespace nimbat::engine::index_records
