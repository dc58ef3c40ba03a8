#include "engine/oplog/json_bridge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bson/debug.h"
#include "bson/extjson.h"
#include "bson/raw.h"

namespace nimbat::engine {
namespace {

using bson::JsonArray;
using bson::JsonMember;
using bson::JsonObject;
using bson::JsonValue;

// The wrapper keys of the values that have no plain JSON form. Int32 and Int64 wrappers are not
// among them: those values are written as JSON integers, so an object holding "$numberLong" can
// only be a document a caller wrote and stays one.
constexpr std::string_view WRAPPER_KEYS[] = {
    "$numberDouble", "$numberDecimal", "$date",     "$binary", "$regularExpression",
    "$timestamp",    "$code",          "$scope",    "$symbol", "$undefined",
    "$minKey",       "$maxKey",        "$dbPointer"};

bool is_wrapper_key(std::string_view key) {
  return std::find(std::begin(WRAPPER_KEYS), std::end(WRAPPER_KEYS), key) != std::end(WRAPPER_KEYS);
}

JsonValue oid_object(const bson::ObjectId& id) {
  return JsonValue(JsonObject{JsonMember{"$oid", JsonValue(id.to_hex())}});
}

// The canonical Extended JSON of a value as a JSON value. The writer refuses only values that
// could not be stored anyway (invalid UTF-8, nesting past the limit); those keep the debug text
// so the conversion never fails.
JsonValue extended_json(const bson::Value& value) {
  auto text = bson::to_extjson(value);
  if (text) {
    auto parsed = bson::parse_json(*text);
    if (parsed) return std::move(*parsed);
  }
  return JsonValue(bson::debug_string(value));
}

JsonValue to_json(const bson::Value& value, int depth);

JsonValue document_to_json(const bson::Document& doc, int depth) {
  JsonObject members;
  members.reserve(doc.size());
  for (const bson::Element& e : doc) {
    members.push_back(JsonMember{e.key, to_json(e.value, depth + 1)});
  }
  return JsonValue(std::move(members));
}

JsonValue to_json(const bson::Value& value, int depth) {
  // Decoded documents never nest this deep; a tree built in memory that does is cut off here
  // rather than overflowing the stack (the encoder refuses such a document anyway).
  if (depth > bson::MAX_NESTING_DEPTH) return JsonValue(nullptr);
  switch (value.kind()) {
    case bson::Kind::Double: {
      const double d = value.as<double>();
      if (std::isfinite(d)) return JsonValue(d);
      return extended_json(value);
    }
    case bson::Kind::String:
      return JsonValue(value.as<std::string>());
    case bson::Kind::Document:
      return document_to_json(value.as<bson::Document>(), depth);
    case bson::Kind::Array: {
      JsonArray items;
      const bson::Array& arr = value.as<bson::Array>();
      items.reserve(arr.size());
      for (const bson::Value& v : arr) items.push_back(to_json(v, depth + 1));
      return JsonValue(std::move(items));
    }
    case bson::Kind::Boolean:
      return JsonValue(value.as<bool>());
    case bson::Kind::Null:
      return JsonValue(nullptr);
    case bson::Kind::Int32:
      return JsonValue(value.as<int32_t>());
    case bson::Kind::Int64:
      return JsonValue(value.as<int64_t>());
    case bson::Kind::ObjectId:
      return oid_object(value.as<bson::ObjectId>());
    default:
      return extended_json(value);
  }
}

// The ObjectId an object stands for through its "$oid" member: looked up among all members, the
// value must be a text of 24 hexadecimal digits.
std::optional<bson::ObjectId> oid_of(const JsonObject& obj) {
  for (const JsonMember& m : obj) {
    if (m.key != "$oid") continue;
    const std::string* hex = m.value.get_if<std::string>();
    if (hex == nullptr) return std::nullopt;
    return bson::ObjectId::from_hex(*hex);
  }
  return std::nullopt;
}

// The value a wrapper object stands for, or nullopt when the object is not exactly one.
std::optional<bson::Value> unwrap(const JsonObject& obj) {
  const bool wrapper = std::any_of(obj.begin(), obj.end(),
                                   [](const JsonMember& m) { return is_wrapper_key(m.key); });
  if (!wrapper) return std::nullopt;
  auto value = bson::parse_extjson_value(bson::to_json_text(JsonValue(obj)));
  if (!value || value->is<bson::Document>()) return std::nullopt;
  return std::move(*value);
}

bson::Value to_bson(const JsonValue& value) {
  struct Converter {
    bson::Value operator()(std::nullptr_t) const { return bson::Value(bson::Null{}); }
    bson::Value operator()(bool b) const { return bson::Value(b); }
    bson::Value operator()(int64_t i) const {
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
        return bson::Value(static_cast<int32_t>(i));
      }
      return bson::Value(i);
    }
    bson::Value operator()(uint64_t u) const {
      // Only integers above the signed 64-bit range are held unsigned.
      return bson::Value(static_cast<double>(u));
    }
    bson::Value operator()(double d) const { return bson::Value(d); }
    bson::Value operator()(const std::string& s) const { return bson::Value(s); }
    bson::Value operator()(const JsonArray& a) const {
      bson::Array items;
      items.reserve(a.size());
      for (const JsonValue& v : a) items.push_back(to_bson(v));
      return bson::Value(std::move(items));
    }
    bson::Value operator()(const JsonObject& o) const {
      if (auto id = oid_of(o)) return bson::Value(*id);
      if (auto typed = unwrap(o)) return std::move(*typed);
      bson::Document doc;
      for (const JsonMember& m : o) doc.append(m.key, to_bson(m.value));
      return bson::Value(std::move(doc));
    }
  };
  return std::visit(Converter{}, value.variant());
}

// A document whose JSON object `to_bson` would read as something else: an ObjectId or a typed
// value, or a document whose members it takes apart.
bool may_read_back_typed(const bson::Document& doc) {
  for (const bson::Element& e : doc) {
    if (e.key == "$oid" || is_wrapper_key(e.key)) return true;
  }
  return false;
}

// `depth` is the level `to_json` converts the value at; a document or array there is one level
// deeper in the record that holds it.
bool survives(const bson::Value& value, int depth) {
  if (depth > bson::MAX_NESTING_DEPTH) return false;
  switch (value.kind()) {
    case bson::Kind::Double:
      // A NaN comes back as the parser's NaN, whatever its bits were.
      return std::isfinite(value.as<double>());
    case bson::Kind::String:
    case bson::Kind::Boolean:
    case bson::Kind::Null:
    case bson::Kind::Int32:
    case bson::Kind::ObjectId:
      return true;
    case bson::Kind::Int64: {
      const int64_t i = value.as<int64_t>();
      return i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max();
    }
    case bson::Kind::Document: {
      if (depth + 1 > bson::MAX_NESTING_DEPTH) return false;
      const bson::Document& doc = value.as<bson::Document>();
      if (may_read_back_typed(doc)) return false;
      for (const bson::Element& e : doc) {
        if (!survives(e.value, depth + 1)) return false;
      }
      return true;
    }
    case bson::Kind::Array: {
      if (depth + 1 > bson::MAX_NESTING_DEPTH) return false;
      for (const bson::Value& v : value.as<bson::Array>()) {
        if (!survives(v, depth + 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bson::Value round_trip(const bson::Value& value, int depth);

bson::Document round_trip_members(const bson::Document& doc, int depth) {
  bson::Document out;
  for (const bson::Element& e : doc) out.append(e.key, round_trip(e.value, depth + 1));
  return out;
}

// What to_bson(to_json(value, depth)) gives, building JSON only for the values that need it.
bson::Value round_trip(const bson::Value& value, int depth) {
  if (depth > bson::MAX_NESTING_DEPTH) return bson::Value(bson::Null{});
  switch (value.kind()) {
    case bson::Kind::Double:
      if (std::isfinite(value.as<double>())) return value;
      break;
    case bson::Kind::String:
    case bson::Kind::Boolean:
    case bson::Kind::Null:
    case bson::Kind::Int32:
    case bson::Kind::ObjectId:
      return value;
    case bson::Kind::Int64:
      return to_bson(JsonValue(value.as<int64_t>()));
    case bson::Kind::Document: {
      const bson::Document& doc = value.as<bson::Document>();
      if (may_read_back_typed(doc)) break;
      return bson::Value(round_trip_members(doc, depth));
    }
    case bson::Kind::Array: {
      bson::Array items;
      const bson::Array& arr = value.as<bson::Array>();
      items.reserve(arr.size());
      for (const bson::Value& v : arr) items.push_back(round_trip(v, depth + 1));
      return bson::Value(std::move(items));
    }
    default:
      break;
  }
  return to_bson(to_json(value, depth));
}

}  // namespace

bool survives_json_round_trip(const bson::Value& value) { return survives(value, 1); }

bool survives_json_round_trip(const bson::Document& doc) {
  if (2 > bson::MAX_NESTING_DEPTH || may_read_back_typed(doc)) return false;
  for (const bson::Element& e : doc) {
    if (!survives(e.value, 2)) return false;
  }
  return true;
}

bson::Value json_round_trip(const bson::Value& value) { return round_trip(value, 1); }

bson::Value json_round_trip(const bson::Document& doc) {
  if (may_read_back_typed(doc)) return to_bson(document_to_json(doc, 1));
  return bson::Value(round_trip_members(doc, 1));
}

JsonValue bson_to_json(const bson::Value& value) { return to_json(value, 1); }

JsonValue bson_to_json(const bson::Document& doc) { return document_to_json(doc, 1); }

bson::Value json_to_bson(const JsonValue& value) { return to_bson(value); }

}  // namespace nimbat::engine
