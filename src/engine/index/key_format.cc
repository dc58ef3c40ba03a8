/*
 * Upgrades the index tables of a file written by an earlier build. It reads the recorded version,
 * finds the collections through their catalogue tables, and goes through the indexes of each.
 * Point indexes are rebuilt without a look at their rows; encoded ones are scanned up to the first
 * changed key, or not at all when the record says "3". Each rebuild commits by itself and the
 * version is written after the last one, so a failure midway keeps the indexes rebuilt so far but
 * leaves the old record.
 */
#include "engine/index/key_format.h"

#include <string>
#include <vector>

#include "engine/index/catalogue.h"
#include "engine/index/index_build.h"
#include "engine/index/key_order.h"
#include "engine/index/key_spec.h"

namespace nimbat::engine {
namespace {

using namespace key_order;

constexpr std::string_view VERSION_KEY = "version";
constexpr std::string_view CURRENT_VERSION = "4";
// The form in which encoded rows were current already, before whole-number points.
constexpr std::string_view ENCODED_ROWS_CURRENT_VERSION = "3";

// The version the file records, empty when none.
Result<std::string, EngineError> recorded_version(const TarnBackend& backend) {
  // Two layers of result: the outer one carries a storage failure, the inner one is empty when
  // there is no row. The empty string returned then equals neither version constant, so the caller
  // runs all its checks.
  auto row = backend.get(INDEX_KEY_FORMAT_TABLE, as_bytes(VERSION_KEY));
  if (!row) return fail(EngineError(std::move(row).error()));
  if (!*row) return std::string();
  const ByteView value = (*row)->value();
  return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

Status<EngineError> record_current(const TarnBackend& backend) {
  auto check = [](Status<BackendError> s) -> Status<EngineError> {
    if (!s) return fail(EngineError(std::move(s).error()));
    return {};
  };
  NB_CHECK(check(backend.begin_transaction()));
  // The lambda gives NB_CHECK a scope of its own: a failed step returns from the lambda, not from
  // the function, so the abort below still runs.
  auto written = [&]() -> Status<EngineError> {
    NB_CHECK(check(backend.create_table_at_commit(INDEX_KEY_FORMAT_TABLE)));
    return check(backend.apply(INDEX_KEY_FORMAT_TABLE,
                               TxnOp::put(Bytes(VERSION_KEY.begin(), VERSION_KEY.end()),
                                          Bytes(CURRENT_VERSION.begin(), CURRENT_VERSION.end()))));
  }();
  // The caller gets the error that stopped the write; the status of the abort is dropped so that
  // it cannot replace it.
  if (!written) {
    (void)backend.abort_transaction();
    return written;
  }
  return check(backend.commit_transaction());
}

// Whether the index keeps 2dsphere rows (a single geospatial field; see index_upkeep's row_kind).
bool has_point_rows(const IndexSpec& spec) {
  return effective_index_type(spec.keys, spec.options.index_type) == IndexType::TwoDSphere &&
         is_single_geo_key(spec.keys);
}

// Whether the index keeps its rows as encoded keys (B-tree, bitmap and prefix rows do; text,
// 2dsphere and vector indexes keep none).
bool has_encoded_rows(const IndexSpec& spec) {
  switch (effective_index_type(spec.keys, spec.options.index_type)) {
    case IndexType::BTree:
    case IndexType::Bitmap:
    case IndexType::Prefix:
      return true;
    default:
      return false;
  }
}

// Stops at the first changed key, so an index on a number is usually settled by its first rows,
// while one with no such value is read to its end. With no range for the table there is nothing to
// rebuild, and the answer is false.
Result<bool, EngineError> holds_changed_keys(const TarnBackend& backend, std::string_view table,
                                             const bson::Document& keys) {
  ReadSnapshot snapshot = NB_TRY(backend.read_snapshot());
  std::optional<tarn::TableRange> rows = NB_TRY(snapshot.rows(table));
  if (!rows) return false;
  while (true) {
    auto entry = rows->next();
    if (!entry) return fail(EngineError(backend_error_from_storage_error(entry.error())));
    if (!*entry) return false;
    const ByteView key = (*entry)->key;
    if (earlier_row_key_changed(
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), keys)) {
      return true;
    }
  }
}

// The old rows go and the new ones come in one commit: the index is never seen half built.
Status<EngineError> rebuild(Collection& collection, const IndexSpec& spec,
                            const std::string& table) {
  // The transaction is begun on the collection's own backend, since build_index is given the
  // collection and not a backend.
  const TarnBackend& backend = collection.backend();
  if (auto begun = backend.begin_transaction(); !begun) {
    return fail(EngineError(std::move(begun).error()));
  }
  auto built = [&]() -> Status<EngineError> {
    if (auto dropped = backend.drop_table_at_commit(table); !dropped) {
      return fail(EngineError(std::move(dropped).error()));
    }
    return build_index(collection, spec.name, spec.keys, spec.options);
  }();
  if (!built) {
    (void)backend.abort_transaction();
    return built;
  }
  if (auto committed = backend.commit_transaction(); !committed) {
    return fail(EngineError(std::move(committed).error()));
  }
  return {};
}

}  // namespace

// Walks the row key one encoded value per pattern field, each under its own direction's mask. With
// keys {a: 1, b: -1} and a row starting 14 DF, a is the one-byte null 14; b begins with DF XOR FF
// = 20, the number tag, so the answer is true. Bytes after the last field's value are not read.
bool earlier_row_key_changed(std::string_view row_key, const bson::Document& keys) {
  bool changed = false;
  size_t pos = 0;
  for (const auto& f : keys) {
    const MaskedBytes b{row_key, static_cast<uint8_t>(is_descending_direction(f.value) ? 0xFF : 0)};
    const std::optional<size_t> n = value_length(b, pos, &changed);
    // A cut or malformed value ends the walk, as the next field's start is unknown. What was noted
    // up to then still counts, including a number whose own bytes are cut.
    if (!n) break;
    pos += *n;
  }
  return changed;
}

Status<EngineError> bring_index_keys_to_current_form(const Database& database) {
  TarnBackend backend(database.storage());
  const std::string recorded = NB_TRY(recorded_version(backend));
  if (recorded == CURRENT_VERSION) return {};
  // Rows already in the current form must not be scanned: the check answers true for any number,
  // so it would rebuild them for nothing.
  const bool encoded_rows_current = recorded == ENCODED_ROWS_CURRENT_VERSION;
  const std::string suffix = catalogue_table_name("");
  auto tables = backend.list_tables();
  if (!tables) return fail(EngineError(std::move(tables).error()));
  for (const std::string& table : *tables) {
    // The second test passes over a table named by the suffix alone, which would give an empty
    // collection name.
    if (!table.ends_with(suffix) || table.size() == suffix.size()) continue;
    const std::string name = table.substr(0, table.size() - suffix.size());
    Collection collection = Collection::open_existing(TarnBackend(database.storage()), name,
                                                      database.table_name_for(name));
    const IndexSpecList specs = NB_TRY(load_index_specs(collection));
    for (const IndexSpec& spec : *specs) {
      const std::string key_table = key_table_name_for(name, spec);
      // Tested before the version matters: a file at "3" has current encoded rows, but its point
      // indexes still need the rebuild.
      if (has_point_rows(spec)) {
        NB_CHECK(rebuild(collection, spec, key_table));
      } else if (has_encoded_rows(spec) && !encoded_rows_current &&
                 NB_TRY(holds_changed_keys(collection.backend(), key_table, spec.keys))) {
        NB_CHECK(rebuild(collection, spec, key_table));
      } else {
        continue;
      }
      // Reached only after a rebuild; the continue above keeps the cache for indexes left as they
      // were.
      invalidate_index_cache(collection);
    }
  }
  return record_current(backend);
}

}  // namespace nimbat::engine
