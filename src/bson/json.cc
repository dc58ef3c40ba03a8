/*
 * Reads JSON text into a `JsonValue` tree and writes such a tree back as compact text. On the way
 * in, `parse_json` checks the bytes as UTF-8 and then runs the shared grammar with
 * `JsonValueBuilder`, which stores what the grammar finds and limits the nesting. On the way out,
 * `to_json_text` hands an output string to `write_value`, which calls itself for nested arrays and
 * objects and appends to that same string.
 */
#include "bson/json.h"

#include <cmath>
#include <limits>

#include "bson/json_reader.h"
#include "bson/number_text.h"
#include "bson/raw.h"
#include "bson/utf8.h"

namespace nimbat::bson {

// Ties the text limit to the binary one, so that changing either constant alone stops the build.
static_assert(JSON_MAX_DEPTH == MAX_NESTING_DEPTH + 3);

// Gives an integer a single representation: 5 is held as int64_t, while 2^63 stays uint64_t.
// `operator==` depends on this, since variants holding different alternatives compare unequal.
JsonValue::JsonValue(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    v_ = static_cast<int64_t>(u);
  } else {
    v_ = u;
  }
}

// Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold each of them exactly.
std::optional<double> JsonValue::as_double() const {
  if (const int64_t* i = get_if<int64_t>()) return static_cast<double>(*i);
  if (const uint64_t* u = get_if<uint64_t>()) return static_cast<double>(*u);
  if (const double* d = get_if<double>()) return *d;
  return std::nullopt;
}

// A linear scan, so with duplicate keys the earliest one wins. The pointer refers into this object
// and lasts no longer than the member it points to.
const JsonValue* JsonValue::member(std::string_view key) const {
  const JsonObject* obj = get_if<JsonObject>();
  if (obj == nullptr) return nullptr;
  for (const JsonMember& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The held alternative is compared before the payload, so integer 1 differs from double 1.0, and a
// NaN differs even from itself.
bool JsonValue::operator==(const JsonValue& other) const { return v_ == other.v_; }

namespace {

// Builds `JsonValue`s as the reader finds them, refusing only nesting past the limit.
struct JsonValueBuilder {
  using Value = JsonValue;
  using Object = JsonObject;
  using Array = JsonArray;
  using Error = std::string;

  static std::string syntax_error(std::string_view what, size_t offset) {
    return std::string(what) + " at offset " + std::to_string(offset);
  }
  static nimbat::Status<std::string> open_object(int depth, size_t offset) {
    return open(depth, offset);
  }
  static nimbat::Status<std::string> open_array(int depth, size_t offset) {
    return open(depth, offset);
  }
  static nimbat::Status<std::string> open(int depth, size_t offset) {
    // The outermost value has depth 1, so level 203 is accepted and level 204 refused, before the
    // reader descends into it.
    if (depth > JSON_MAX_DEPTH) return std::unexpected(syntax_error("nesting too deep", offset));
    return {};
  }
  static void add(JsonObject& o, std::string key, JsonValue v) {
    o.push_back(JsonMember{std::move(key), std::move(v)});
  }
  static void add(JsonArray& a, JsonValue v) { a.push_back(std::move(v)); }
  static JsonValue close(JsonObject&& o, int, size_t) { return JsonValue(std::move(o)); }
  static JsonValue close(JsonArray&& a) { return JsonValue(std::move(a)); }
  template <class T>
  static JsonValue make(T v) {
    return JsonValue(std::move(v));
  }
};

void write_value(const JsonValue& v, std::string& out) {
  struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const {
      // The test comes first because `json_double_text` spells non-finite values as bare words
      // such as NaN, which are not JSON.
      out += std::isfinite(d) ? json_double_text(d) : std::string("null");
    }
    void operator()(const std::string& s) const { append_json_string(out, s); }
    void operator()(const JsonArray& a) const {
      out += '[';
      for (size_t k = 0; k < a.size(); ++k) {
        if (k) out += ',';
        write_value(a[k], out);
      }
      out += ']';
    }
    void operator()(const JsonObject& o) const {
      out += '{';
      for (size_t k = 0; k < o.size(); ++k) {
        if (k) out += ',';
        append_json_string(out, o[k].key);
        out += ':';
        write_value(o[k].value, out);
      }
      out += '}';
    }
  };
  std::visit(Writer{out}, v.variant());
}

}  // namespace

nimbat::Result<JsonValue, std::string> parse_json(std::string_view text) {
  const size_t bad_at = utf8_error_offset(text);
  // An offset equal to the text's size means that no fault was found.
  if (bad_at != text.size()) {
    return std::unexpected("invalid UTF-8 at offset " + std::to_string(bad_at));
  }
  JsonValueBuilder builder;
  return JsonReader(text, builder).read();
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the control character
    // test below; the unsigned copy keeps UTF-8 bytes out of that branch.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += HEX[u >> 4];
          out += HEX[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace nimbat::bson
