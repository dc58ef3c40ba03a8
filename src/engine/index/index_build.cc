#include "engine/index/index_build.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/index/catalogue.h"
#include "engine/index/index_upkeep.h"
#include "engine/index/key_encoding.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"

namespace nimbat::engine {
namespace {

// A row waiting for the sort, with its key's first eight bytes as a number (big-endian, zeros
// past a shorter key's end): that number orders two keys as their bytes do unless it is equal, so
// most comparisons read no key bytes, which lie elsewhere in memory.
struct PendingRow {
  uint64_t head;
  Bytes key;
  Bytes value;

  static PendingRow of(std::string_view key, std::string_view value) {
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) {
      head = (head << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
    }
    return {head, Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())};
  }
  bool operator<(const PendingRow& other) const {
    if (head != other.head) return head < other.head;
    return compare_keys(key, other.key) < 0;
  }
};

// The top-level fields the rows of `spec` are made from (each key path's first step), so that a
// build decodes only those of each document; none when a row may depend on any field (a partial
// filter, a key naming "$" fields).
std::optional<std::vector<std::string>> fields_read(const IndexSpec& spec) {
  if (spec.options.partial_filter_expression) return std::nullopt;
  std::vector<std::string> fields{"_id"};
  for (const auto& field : spec.keys) {
    std::string_view path = field.key;
    if (path.find('$') != std::string_view::npos) return std::nullopt;
    fields.emplace_back(path.substr(0, path.find('.')));
  }
  return fields;
}

}  // namespace

Status<EngineError> build_index(Collection& collection, std::string_view name,
                                const bson::Document& keys, const IndexOptions& options) {
  IndexSpec spec{std::string(name), keys, options};
  const TarnBackend& backend = collection.backend();
  const std::string table = key_table_name_for(collection.table_name(), spec);
  // The key table is made by the commit that writes its rows and the index's catalogue row: an
  // index never exists in part.
  if (auto created = backend.create_table_at_commit(table); !created) {
    return fail(EngineError(std::move(created).error()));
  }

  // The keys a unique build has met: equal values have equal bytes, different values different.
  std::unordered_set<std::string> seen;
  std::optional<FieldSelection> fields;
  if (auto names = fields_read(spec)) fields.emplace(std::move(*names));

  // The rows go into the transaction in key order once every document has given its own: the
  // buffer then takes each at its end instead of searching for its place. Nothing is written
  // while the documents are read, so their bytes are read where the cursor finds them.
  std::vector<PendingRow> pending;
  TarnCursor documents = backend.open_cursor(collection.table_name());
  while (true) {
    auto stepped = documents.next_view();
    if (!stepped) return fail(EngineError(std::move(stepped).error()));
    if (!*stepped) break;
    const ByteView bytes = (*stepped)->value;
    const bson::Document doc = fields ? NB_TRY(document_fields_from_bytes(bytes, *fields))
                                      : NB_TRY(document_from_bytes(bytes));
    const std::string id_text = NB_TRY(id_to_key_string(doc));
    const bson::Value* id = doc.get("_id");
    if (!id) return fail(EngineError::missing_id());

    const DocumentIndexRows rows = NB_TRY(document_index_rows(spec, doc, *id, id_text));
    if (!rows.indexed) continue;
    if (options.unique && rows.key && !seen.insert(rows.key->bytes).second) {
      return fail(EngineError::unique_violation("Duplicate key for index on fields: " +
                                                index_key_fields_text(spec)));
    }
    for (const std::string& row : rows.rows) {
      pending.push_back(PendingRow::of(row, id_text));
    }
  }
  std::stable_sort(pending.begin(), pending.end());
  for (PendingRow& row : pending) {
    NB_CHECK(backend.apply(table, TxnOp::put(std::move(row.key), std::move(row.value))));
  }
  return {};
}

}  // namespace nimbat::engine
