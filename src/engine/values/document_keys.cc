/*
 * Derives the row key text from the kind of the `_id`, and sees to it that a document carries its
 * `_id` at position 0. id_to_key_string fails when there is no `_id`; only ensure_document_id
 * creates one.
 */
#include "engine/values/document_keys.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "bson/debug.h"

namespace nimbat::engine {
namespace {

// Shortest digits that read back to the same double, in fixed notation, with no ".0" tail.
std::string double_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation writes out all leading zeros of a tiny number, up to about 327 characters.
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

void put_id_first(bson::Document& doc) {
  const std::optional<size_t> at = doc.index_of("_id");
  if (!at || *at == 0) return;
  // The check above found the field, so the result holds a value. Removing before inserting keeps
  // the document from holding two `_id` fields.
  std::optional<bson::Value> id = doc.remove("_id");
  doc.insert_at(0, "_id", std::move(*id));
}

bson::Value ensure_document_id(bson::Document& doc) {
  if (const bson::Value* id = doc.get("_id")) {
    // Copied before the move, since put_id_first takes the field out and inserts it again, after
    // which `id` may no longer point at it.
    bson::Value kept = *id;
    put_id_first(doc);
    return kept;
  }
  bson::Value id(bson::ObjectId::generate());
  doc.insert_at(0, "_id", id);
  return id;
}

}  // namespace nimbat::engine
