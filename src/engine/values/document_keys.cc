#include "engine/values/document_keys.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "bson/codec.h"
#include "bson/debug.h"

namespace nimbat::engine {
namespace {

// Shortest digits that read back to the same double, in fixed notation, with no ".0" tail.
std::string double_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace

std::string id_value_to_key_string(const bson::Value& id) {
  using bson::Kind;
  switch (id.kind()) {
    case Kind::ObjectId:
      return id.as<bson::ObjectId>().to_hex();
    case Kind::String:
      return id.as<std::string>();
    case Kind::Int32:
      return std::to_string(id.as<int32_t>());
    case Kind::Int64:
      return std::to_string(id.as<int64_t>());
    case Kind::Double:
      return double_display(id.as<double>());
    case Kind::Boolean:
      return id.as<bool>() ? "true" : "false";
    case Kind::Null:
      return "null";
    case Kind::Decimal128:
      return id.as<bson::Decimal128>().to_string();
    default:
      return bson::debug_string(id);
  }
}

Result<std::string, EngineError> id_to_key_string(const bson::Document& doc) {
  const bson::Value* id = doc.get("_id");
  if (!id) return fail(EngineError::missing_id());
  return id_value_to_key_string(*id);
}

bson::Value ensure_document_id(bson::Document& doc) {
  if (const bson::Value* id = doc.get("_id")) return *id;
  bson::Value id(bson::ObjectId::generate());
  doc.append("_id", id);
  return id;
}

Result<std::vector<uint8_t>, EngineError> document_to_bytes(const bson::Document& doc) {
  auto bytes = bson::encode(doc);
  if (!bytes) return fail(EngineError::serialization(bytes.error().message));
  return std::move(*bytes);
}

Result<bson::Document, EngineError> document_from_bytes(std::span<const uint8_t> bytes) {
  auto doc = bson::decode(bytes);
  if (!doc) return fail(EngineError::deserialization(doc.error().message));
  return std::move(*doc);
}

std::optional<size_t> parse_array_position(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  size_t value = 0;
  auto [ptr, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
  if (ec != std::errc() || ptr != segment.data() + segment.size()) return std::nullopt;
  return value;
}

const bson::Value* get_path_value(const bson::Document& doc, std::string_view path) {
  size_t dot = path.find('.');
  const bson::Value* current = doc.get(path.substr(0, dot));
  while (current && dot != std::string_view::npos) {
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    std::string_view segment = path.substr(0, dot);
    if (const bson::Array* arr = current->as_array()) {
      auto pos = parse_array_position(segment);
      current = (pos && *pos < arr->size()) ? &(*arr)[*pos] : nullptr;
    } else if (const bson::Document* sub = current->as_document()) {
      current = sub->get(segment);
    } else {
      current = nullptr;
    }
  }
  return current;
}

bson::Document upsert_seed_from_query(const bson::Document& filter) {
  bson::Document seed;
  for (const auto& [name, value] : filter) {
    if (name.starts_with('$')) continue;
    if (const bson::Document* sub = value.as_document()) {
      bool is_operator = false;
      for (const auto& field : *sub) is_operator |= field.key.starts_with('$');
      if (is_operator) continue;
    }
    seed.append(name, value);
  }
  return seed;
}

bson::Document simple_projection(const bson::Document& doc, const bson::Document& projection) {
  bson::Document out;
  for (const auto& [name, flag] : projection) {
    if (name == "_id") continue;
    bool excluded = (flag.is<int32_t>() && flag.as<int32_t>() == 0) ||
                    (flag.is<int64_t>() && flag.as<int64_t>() == 0) ||
                    (flag.is<double>() && flag.as<double>() == 0.0) ||
                    (flag.is<bool>() && !flag.as<bool>());
    if (excluded) continue;
    if (const bson::Value* v = doc.get(name)) out.append(name, *v);
  }
  return out;
}

uint64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace nimbat::engine
