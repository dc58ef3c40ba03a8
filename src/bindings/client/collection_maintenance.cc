// TarnLocalCollection's maintenance methods: storage_stats, verify and compact.
//
// storage_stats computes its sizes from the documents on every call (nothing is cached).
//
// verify checks the collection as stored in the last commit:
//   - every page of each of its tables (documents, index catalogue, every index key table, oplog)
//     matches the checksum its parent holds;
//   - every document decodes and is stored under the key of its own `_id`;
//   - every row a document should have in each index is there and names that document, and no
//     index holds rows beyond those (a surplus is traced to the rows that cause it);
//   - every oplog row decodes as an entry.
// What it finds is reported in `errors` (at most MAX_LISTED_PROBLEMS lines, then a count), and
// `valid` is true only when there is nothing to report. Damage is reported, not raised.
#include <set>
#include <string>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bson/codec.h"
#include "engine/index/catalogue.h"
#include "engine/index/index_upkeep.h"
#include "engine/oplog/oplog_entry.h"
#include "engine/planner/find.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"
#include "kvstore/tarn.h"

namespace nimbat::py {
namespace {

constexpr size_t MAX_LISTED_PROBLEMS = 40;

const CollectionData& data_of(PyObject* coll) { return CollectionObject::of(coll)->data; }

class Findings {
 public:
  void note(std::string problem) {
    if (listed_.size() < MAX_LISTED_PROBLEMS) listed_.push_back(std::move(problem));
    ++total_;
  }
  bool empty() const { return total_ == 0; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out = listed_;
    if (total_ > listed_.size()) {
      out.push_back("... and " + std::to_string(total_ - listed_.size()) + " more problems");
    }
    return out;
  }

 private:
  std::vector<std::string> listed_;
  size_t total_ = 0;
};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The distinct rows a document should have in an index; none (after noting why) when they cannot
// be computed.
std::optional<std::set<std::string>> expected_rows(const engine::IndexSpec& spec,
                                                   const bson::Document& doc, std::string_view key,
                                                   Findings& findings) {
  const bson::Value* id = doc.get("_id");
  if (id == nullptr) return std::nullopt;  // reported with the document
  auto rows = engine::document_index_rows(spec, doc, *id, key);
  if (!rows) {
    findings.note("index " + quoted(spec.name) + ": document " + quoted(key) + ": " +
                  rows.error().to_string());
    return std::nullopt;
  }
  return std::set<std::string>(rows->rows.begin(), rows->rows.end());
}

// Reads every row of `table` (none when it is missing), handing each to `visit`; a read failure
// is noted under `what` and ends the walk.
template <class Visit>
void walk_table(engine::ReadSnapshot& snapshot, const std::string& table, const std::string& what,
                Findings& findings, Visit visit) {
  auto range = snapshot.rows(table);
  if (!range) {
    findings.note(what + ": " + range.error().to_string());
    return;
  }
  if (!*range) return;
  while (true) {
    auto row = (*range)->next();
    if (!row) {
      findings.note(what + ": " + row.error().to_string());
      return;
    }
    if (!*row) return;
    visit(**row);
  }
}

// One index of the collection and the number of rows its documents should have in it.
struct IndexCheck {
  const engine::IndexSpec* spec;
  std::string table;
  uint64_t expected_rows = 0;
};

// The rows `doc` should have in the index are there and name it.
void check_document_rows(engine::ReadSnapshot& snapshot, IndexCheck& index,
                         const bson::Document& doc, std::string_view key, Findings& findings) {
  const std::string what = "index " + quoted(index.spec->name);
  std::optional<std::set<std::string>> rows = expected_rows(*index.spec, doc, key, findings);
  if (!rows) return;
  index.expected_rows += rows->size();
  for (const std::string& row : *rows) {
    auto found = snapshot.get(index.table, engine::as_bytes(row));
    if (!found) {
      findings.note(what + ": " + found.error().to_string());
    } else if (!*found) {
      findings.note(what + " lacks a row of document " + quoted(key));
    } else if ((*found)->as_string_view() != key) {
      findings.note(what + " has a row of document " + quoted(key) + " that names " +
                    quoted((*found)->as_string_view()));
    }
  }
}

// Walks the documents: each decodes, sits under the key of its own `_id` and has its index rows.
// Returns the number of rows read.
uint64_t check_documents(engine::ReadSnapshot& snapshot, const std::string& table,
                         std::vector<IndexCheck>& indexes, Findings& findings) {
  uint64_t rows_read = 0;
  walk_table(snapshot, table, "collection table", findings, [&](const auto& row) {
    ++rows_read;
    const std::string_view key = engine::as_text(row.key);
    auto doc = engine::document_from_bytes(row.value);
    if (!doc) {
      findings.note("document " + quoted(key) + ": " + doc.error().to_string());
      return;
    }
    auto id_key = engine::id_to_key_string(*doc);
    if (!id_key) {
      findings.note("document " + quoted(key) + ": " + id_key.error().to_string());
      return;
    }
    if (*id_key != key) {
      findings.note("document " + quoted(key) + " is stored under another key than its _id " +
                    quoted(*id_key));
    }
    for (IndexCheck& index : indexes) check_document_rows(snapshot, index, *doc, key, findings);
  });
  return rows_read;
}

// An index holding more rows than its documents account for: each row is traced to its document,
// and rows whose document is gone or does not produce them are reported.
void trace_surplus_rows(engine::ReadSnapshot& snapshot, const std::string& collection_table,
                        const IndexCheck& index, Findings& findings) {
  const std::string what = "index " + quoted(index.spec->name);
  walk_table(snapshot, index.table, what, findings, [&](const auto& row) {
    const std::string_view doc_key = engine::as_text(row.value);
    auto stored = snapshot.get(collection_table, row.value);
    if (!stored) {
      findings.note(what + ": " + stored.error().to_string());
      return;
    }
    if (!*stored) {
      findings.note(what + " has a row for a missing document " + quoted(doc_key));
      return;
    }
    auto doc = engine::document_from_bytes((*stored)->value());
    if (!doc) return;  // reported with the document
    Findings ignored;  // failures to compute the rows were reported with the document
    std::optional<std::set<std::string>> rows = expected_rows(*index.spec, *doc, doc_key, ignored);
    if (rows && !rows->contains(std::string(engine::as_text(row.key)))) {
      findings.note(what + " has a stale row for document " + quoted(doc_key));
    }
  });
}

void check_index_surplus(engine::ReadSnapshot& snapshot, const std::string& collection_table,
                         const IndexCheck& index, Findings& findings) {
  uint64_t stored_rows = 0;
  walk_table(snapshot, index.table, "index " + quoted(index.spec->name), findings,
             [&](const auto&) { ++stored_rows; });
  if (stored_rows > index.expected_rows) {
    trace_surplus_rows(snapshot, collection_table, index, findings);
  }
}

// Every page of each table matches the checksum its parent holds (which reads every page).
void check_page_checksums(tarn::Database& storage, const std::vector<std::string>& tables,
                          Findings& findings) {
  auto txn = storage.begin_read();
  if (!txn) {
    findings.note("snapshot: " + txn.error().to_string());
    return;
  }
  for (const std::string& name : tables) {
    auto table = txn->open_table(name);
    if (!table) {
      if (table.error().kind() != tarn::TableError::Kind::TableDoesNotExist) {
        findings.note("table " + quoted(name) + ": " + table.error().to_string());
      }
      continue;
    }
    auto intact = table->verify_checksums();
    if (!intact) {
      findings.note("table " + quoted(name) + ": " + intact.error().to_string());
    } else if (!*intact) {
      findings.note("table " + quoted(name) + ": a page does not match its checksum");
    }
  }
}

void check_oplog(engine::ReadSnapshot& snapshot, const std::string& table, Findings& findings) {
  walk_table(snapshot, table, "oplog", findings, [&](const auto& row) {
    if (auto entry = engine::decode_oplog_entry(row.value); !entry) {
      findings.note("oplog entry " + quoted(engine::as_text(row.key)) + ": " +
                    entry.error().to_string());
    }
  });
}

// What storage_stats reports, read in one snapshot: the documents (their stored BSON is their
// size), and each index's rows. An index takes the bytes of its rows, keys and values: the `_id`
// index is the collection table's keys (each document is stored under the key text of its `_id`),
// every other index the rows of its key table.
struct CollectionSizes {
  uint64_t count = 0;
  uint64_t data_size = 0;
  std::vector<std::pair<std::string, uint64_t>> index_sizes;  // `_id_` first, then catalogue order
};

struct TableBytes {
  uint64_t rows = 0;
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
};

Result<TableBytes, engine::EngineError> table_bytes(engine::ReadSnapshot& snapshot,
                                                    const std::string& table) {
  TableBytes bytes;
  std::optional<tarn::TableRange> rows = NB_TRY(snapshot.rows(table));
  if (!rows) return bytes;
  while (true) {
    auto row = rows->next();
    if (!row) {
      return fail(engine::EngineError(engine::backend_error_from_storage_error(row.error())));
    }
    if (!*row) return bytes;
    ++bytes.rows;
    bytes.key_bytes += (*row)->key.size();
    bytes.value_bytes += (*row)->value.size();
  }
}

Result<CollectionSizes, engine::EngineError> measure(engine::Collection& collection) {
  auto snapshot = collection.backend().read_snapshot();
  if (!snapshot) return fail(engine::EngineError(std::move(snapshot).error()));
  auto shared = std::make_shared<engine::ReadSnapshot>(std::move(*snapshot));
  collection.set_read_snapshot(shared);
  auto measured = [&]() -> Result<CollectionSizes, engine::EngineError> {
    CollectionSizes sizes;
    const TableBytes documents = NB_TRY(table_bytes(*shared, collection.table_name()));
    sizes.count = documents.rows;
    sizes.data_size = documents.value_bytes;
    sizes.index_sizes.emplace_back("_id_", documents.key_bytes);
    engine::IndexSpecList specs = NB_TRY(engine::load_index_specs(collection));
    for (const engine::IndexSpec& spec : *specs) {
      const TableBytes rows =
          NB_TRY(table_bytes(*shared, engine::key_table_name_for(collection.table_name(), spec)));
      sizes.index_sizes.emplace_back(spec.name, rows.key_bytes + rows.value_bytes);
    }
    return sizes;
  }();
  collection.set_read_snapshot(nullptr);
  return measured;
}

PyObject* list_of_texts(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& text : texts) {
    PyRef item = PyRef::steal(new_str(text));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyObject* storage_stats_body(PyObject* coll) {
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data_of(coll)));
  CollectionSizes sizes;
  // The whole collection is read: without the GIL, so that other threads (over the wire, the
  // server's other connections) go on meanwhile.
  auto measured = without_gil([&] { return measure(collection); });
  if (!measured) return collection_error_to_pyerr(std::move(measured).error(), "find");
  sizes = std::move(*measured);

  PyRef index_sizes = PyRef::steal(PyDict_New());
  if (!index_sizes) return nullptr;
  uint64_t total_index_size = 0;
  for (const auto& [name, bytes] : sizes.index_sizes) {
    total_index_size += bytes;
    if (!set_item(index_sizes.get(), name.c_str(), new_uint(bytes))) return nullptr;
  }
  PyRef stats = PyRef::steal(PyDict_New());
  if (!stats) return nullptr;
  if (!set_item(stats.get(), "count", new_uint(sizes.count)) ||
      !set_item(stats.get(), "dataSize", new_uint(sizes.data_size)) ||
      !set_item(stats.get(), "storageSize", new_uint(sizes.data_size + 64 * sizes.count)) ||
      !set_item(stats.get(), "nindexes", new_uint(sizes.index_sizes.size())) ||
      !set_item(stats.get(), "totalIndexSize", new_uint(total_index_size)) ||
      !set_item(stats.get(), "indexSizes", index_sizes.release()) ||
      !set_item(stats.get(), "storageEngine", single_entry_dict("name", new_str("tarn")))) {
    return nullptr;
  }
  return stats.release();
}

PyObject* verify_body(PyObject* coll) {
  const CollectionData& data = data_of(coll);
  PyRef indexes = PyRef::steal(list_indexes_body(coll));
  if (!indexes) return nullptr;
  const Py_ssize_t listed_indexes = PyList_Size(indexes.get());

  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data));
  Findings findings;
  uint64_t records = 0;
  auto snapshot = collection.backend().read_snapshot();
  if (!snapshot) {
    findings.note("snapshot: " + snapshot.error().to_string());
  } else {
    auto shared = std::make_shared<engine::ReadSnapshot>(std::move(*snapshot));
    collection.set_read_snapshot(shared);
    // Loading the index definitions reads (and so checks) every catalogue row.
    auto specs = engine::load_index_specs(collection);
    std::vector<IndexCheck> indexes;
    if (!specs) {
      findings.note("index catalogue: " + specs.error().to_string());
    } else {
      for (const engine::IndexSpec& spec : **specs) {
        indexes.push_back({&spec, engine::key_table_name_for(collection.table_name(), spec)});
      }
    }
    const std::string oplog_table = oplog_table_name(data.db_name, data.name);
    std::vector<std::string> tables = {collection.table_name(),
                                       engine::catalogue_table_name(collection.table_name()),
                                       oplog_table};
    for (const IndexCheck& index : indexes) tables.push_back(index.table);
    check_page_checksums(*data.database->storage(), tables, findings);

    records = check_documents(*shared, collection.table_name(), indexes, findings);
    for (const IndexCheck& index : indexes) {
      check_index_surplus(*shared, collection.table_name(), index, findings);
    }
    check_oplog(*shared, oplog_table, findings);
    collection.set_read_snapshot(nullptr);
  }

  PyRef report = PyRef::steal(PyDict_New());
  if (!report) return nullptr;
  if (!set_item(report.get(), "nrecords", new_uint(records)) ||
      !set_item(report.get(), "nIndexes", new_int(listed_indexes + 1)) ||
      !set_item(report.get(), "valid", new_bool(findings.empty())) ||
      !set_item(report.get(), "errors", list_of_texts(findings.lines())) ||
      !set_item(report.get(), "warnings", PyList_New(0))) {
    return nullptr;
  }
  return report.release();
}

// ---- entry points ----------------------------------------------------------------------------

PyObject* tarn_local_collection_storage_stats(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return storage_stats_body(self);
}

PyObject* tarn_local_collection_verify(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return verify_body(self);
}

PyObject* tarn_local_collection_compact(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return none();
}

}  // namespace nimbat::py
