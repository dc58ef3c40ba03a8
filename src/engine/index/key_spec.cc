/*
 * Classifies and checks index key patterns, and builds the names and the text and geospatial row
 * keys of indexes. The functions share no state and read the pattern afresh on each call. The kind
 * tests at the top serve both the check and the classification, and is_single_geo_key gates both
 * geo functions, so a geo string among several fields yields neither a field nor a key. Checking
 * stands apart from reading: key_pattern_error refuses a bad pattern, while the other pattern
 * readers give an answer for whatever pattern they get.
 */
#include "engine/index/key_spec.h"

#include <cstdio>

#include "bson/debug.h"
#include "engine/geo/shape.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"
#include "engine/values/numbers.h"

namespace nimbat::engine {

namespace {

bool is_text_value(const bson::Value& v, std::string_view text) {
  const std::string* s = v.as_string();
  return s && *s == text;
}

bool is_geo_value(const bson::Value& v) {
  return is_text_value(v, "2d") || is_text_value(v, "2dsphere");
}

}  // namespace

std::optional<std::string> key_pattern_error(const bson::Document& keys,
                                             std::optional<IndexType> declared) {
  const bool labels = declared == IndexType::VectorSearch || declared == IndexType::Bitmap ||
                      declared == IndexType::Prefix;
  for (const auto& f : keys) {
    if (const std::string* kind = f.value.as_string()) {
      // A text field passes at any position and beside other fields. With one of the label kinds
      // declared, even "2d" in a pattern of several fields gets through here.
      if (*kind == "text" || labels) continue;
      if (is_geo_value(f.value)) {
        if (keys.size() == 1) continue;
        return "index key '" + f.key + "': a \"" + *kind +
               "\" key must be the only field of its index";
      }
      return "Unknown index plugin '" + *kind + "' (index key '" + f.key +
             "'); the index kinds are \"text\", \"2d\" and \"2dsphere\"";
    }
    const std::optional<double> number = number_as_double(f.value);
    // NaN compares false both ways, so it falls through to the error together with 0 and -0.0; a
    // plain `!= 0` test would let it pass.
    if (number && (*number < 0 || *number > 0)) continue;
    return "index key '" + f.key +
           "' must be a non-zero number (a direction) or an index kind, not " +
           bson::debug_string(f.value);
  }
  return std::nullopt;
}

bool is_descending_direction(const bson::Value& direction) {
  if (const auto* i = direction.get_if<int32_t>()) return *i == -1;
  if (const auto* l = direction.get_if<int64_t>()) return *l == -1;
  return false;
}

IndexType effective_index_type(const bson::Document& keys, std::optional<IndexType> declared) {
  if (declared) return *declared;
  // Holds for one-field patterns only, so {loc: "2dsphere", a: "text"} goes on to the loop and
  // comes out as Text.
  if (is_single_geo_key(keys)) return IndexType::TwoDSphere;
  for (const auto& f : keys) {
    if (is_text_value(f.value, "text")) return IndexType::Text;
  }
  return IndexType::BTree;
}

std::vector<std::string> text_index_fields(const bson::Document& keys) {
  std::vector<std::string> fields;
  for (const auto& f : keys) {
    if (is_text_value(f.value, "text")) fields.push_back(f.key);
  }
  return fields;
}

bool is_single_geo_key(const bson::Document& keys) {
  return keys.size() == 1 && is_geo_value(keys.at(0).value);
}

std::optional<std::string> geo_index_field(const bson::Document& keys) {
  if (!is_single_geo_key(keys)) return std::nullopt;
  return keys.at(0).key;
}

std::optional<std::string> geo_index_key(const bson::Document& doc, const bson::Document& keys) {
  if (!is_single_geo_key(keys)) return std::nullopt;
  auto point = parse_geo_point(get_path_value(doc, keys.at(0).key));
  if (!point) return std::nullopt;
  const bson::Value* id = doc.get("_id");
  if (!id) return std::nullopt;
  // Sixteen digits and the NUL that snprintf adds. Zero padding to a fixed width makes the byte
  // order of the keys follow the unsigned order of the cell ids: 0x1F is written 000000000000001F.
  char cell[17];
  std::snprintf(cell, sizeof cell, "%016llX",
                static_cast<unsigned long long>(geo_leaf_cell_id(point->lon, point->lat)));
  return std::string(cell, 16) + "|" + id_value_to_key_string(*id);
}

std::string text_row_key(std::string_view token, std::string_view id_text) {
  std::string key;
  key.reserve(token.size() + 1 + id_text.size());
  key.append(token);
  key += TEXT_ROW_SEPARATOR;
  key.append(id_text);
  return key;
}

std::string default_index_name(const bson::Document& keys) {
  std::string name;
  for (const auto& f : keys) {
    // Each pass adds at least one underscore, so the name is empty for the first field only, even
    // if that field's path is empty. An empty pattern gives "", which validate_index_name refuses.
    if (!name.empty()) name += "_";
    name += f.key;
    name += "_";
    if (const std::string* s = f.value.as_string()) {
      name += *s;
    } else {
      name += is_descending_direction(f.value) ? "-1" : "1";
    }
  }
  return name;
}

// A dot is allowed: the default name of an index on a nested field has one ("y.k_1"), and key
// table names stay distinct with it, since no collection name may hold ".idx_", ".pfx_" or
// ".ftx_". "*" is refused because dropping it by name would mean every index.
Result<void, std::string> validate_index_name(std::string_view name) {
  if (name.empty()) return fail(std::string("index name must not be empty"));
  // Tested before the slashes, whose message quotes the name, so that no message carries a NUL.
  if (name.find('\0') != std::string_view::npos) {
    return fail(std::string("index name must not contain a NUL character"));
  }
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return fail("index name must not contain '/' or '\\\\': " + std::string(name));
  }
  if (name == "*") return fail(std::string("index name '*' is reserved"));
  // Whole names are compared: "_id_1", the default name of {_id: 1}, is accepted.
  if (name == "_id_") return fail(std::string("index name '_id_' is reserved"));
  return {};
}

}  // namespace nimbat::engine
