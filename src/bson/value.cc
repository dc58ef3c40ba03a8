#include "bson/value.h"

#include <cmath>

namespace nimbat::bson {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Double:
      return "double";
    case Kind::String:
      return "string";
    case Kind::Document:
      return "object";
    case Kind::Array:
      return "array";
    case Kind::Binary:
      return "binData";
    case Kind::Undefined:
      return "undefined";
    case Kind::ObjectId:
      return "objectId";
    case Kind::Boolean:
      return "bool";
    case Kind::DateTime:
      return "date";
    case Kind::Null:
      return "null";
    case Kind::RegularExpression:
      return "regex";
    case Kind::DbPointer:
      return "dbPointer";
    case Kind::JavaScriptCode:
      return "javascript";
    case Kind::Symbol:
      return "symbol";
    case Kind::JavaScriptCodeWithScope:
      return "javascriptWithScope";
    case Kind::Int32:
      return "int";
    case Kind::Timestamp:
      return "timestamp";
    case Kind::Int64:
      return "long";
    case Kind::Decimal128:
      return "decimal";
    case Kind::MaxKey:
      return "maxKey";
    case Kind::MinKey:
      return "minKey";
  }
  return "unknown";
}

const Value* Document::get(std::string_view key) const {
  for (const auto& e : fields_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value* Document::get_mut(std::string_view key) {
  for (auto& e : fields_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::optional<size_t> Document::index_of(std::string_view key) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) return i;
  }
  return std::nullopt;
}

void Document::set(std::string_view key, Value value) {
  if (Value* existing = get_mut(key)) {
    *existing = std::move(value);
    return;
  }
  fields_.push_back(Element{std::string(key), std::move(value)});
}

void Document::insert_at(size_t pos, std::string key, Value value) {
  if (pos > fields_.size()) pos = fields_.size();
  fields_.insert(fields_.begin() + static_cast<ptrdiff_t>(pos),
                 Element{std::move(key), std::move(value)});
}

std::optional<Value> Document::remove(std::string_view key) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->key == key) {
      Value v = std::move(it->value);
      fields_.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

Kind Value::kind() const {
  static_assert(std::variant_size_v<Variant> == ALL_KINDS.size());
  return ALL_KINDS[v_.index()];
}

bool Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  if (const double* a = get_if<double>()) {
    double b = other.as<double>();
    return *a == b || (std::isnan(*a) && std::isnan(b));
  }
  return v_ == other.v_;
}

}  // namespace nimbat::bson
