// Collections: the engine Database, the Collection handle, the all-or-nothing write wrapper, and
// the reduced handle used inside multi-document (wire) transactions.
//
// Row format of a collection table, one row per document:
//   key    the document key text of `_id` (id_to_key_string), as UTF-8 bytes
//   value  the whole document, `_id` included, as raw BSON
// The documents of a collection live in the table named by the database's prefix directly followed
// by the collection name (the name alone without a prefix, and for a table an earlier build shared
// between database names: namespaces.h). Tables derived from a collection are named from its table
// name, so they belong to its database too: "{table}.indexes_metadata", "{table}.idx_{index}",
// "{table}.pfx_{index}", "{table}.ftx_{index}", "{table}.options_metadata". Internal tables
// (oplogs, database tables and others) begin with "__".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/namespaces.h"
#include "engine/storage/tarn_backend.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {

// Defined by the index catalogue.
struct IndexSpec;
// Defined by change-stream publication.
class ChangeListenerRegistry;

// Where a collection's oplog records go; present only when the client layer opened the collection
// with its oplog.
struct OplogSettings {
  std::string table_name;  // namespace_oplog_table_name(db, collection)
  std::string ns;          // "{db}.{collection}"
  std::optional<std::string> node_id;
  std::shared_ptr<ChangeListenerRegistry> listeners;  // may be null
};

// The handle of one collection for one operation. Short-lived, owned by one caller, never shared
// between threads. It owns a backend of its own, so an all-or-nothing write on it buffers into
// that backend.
class Collection {
 public:
  // Makes sure the table exists (committed at once, also inside a buffered transaction; an existing
  // table costs only a read transaction) and builds the handle: no validator, no oplog, empty
  // index cache. A storage failure is EngineError Storage; a reserved name is refused with Other
  // (reserved_collection_name_text) before anything is made.
  static Result<Collection, EngineError> open(TarnBackend backend, std::string name,
                                              std::string table_name);
  // The same handle without the existence check, for a caller that has seen the table exist and
  // knows it has not been dropped since. A write still creates a missing table; a read finds it
  // empty.
  static Collection open_existing(TarnBackend backend, std::string name, std::string table_name) {
    return Collection(std::move(backend), std::move(name), std::move(table_name));
  }

  const std::string& table_name() const { return table_name_; }
  const std::string& name() const { return name_; }
  TarnBackend& backend() { return backend_; }
  const TarnBackend& backend() const { return backend_; }

  const std::optional<bson::Document>& validator() const { return validator_; }
  void set_validator(std::optional<bson::Document> validator) { validator_ = std::move(validator); }
  const std::optional<OplogSettings>& oplog() const { return oplog_; }
  void set_oplog(std::optional<OplogSettings> oplog) { oplog_ = std::move(oplog); }

  // The cached index definitions: null until the index catalogue loads them; emptied after
  // every all-or-nothing write so the next operation reloads them.
  const std::shared_ptr<const std::vector<IndexSpec>>& index_specs() const { return index_specs_; }
  void set_index_specs(std::shared_ptr<const std::vector<IndexSpec>> specs) {
    index_specs_ = std::move(specs);
  }
  void clear_index_specs() { index_specs_.reset(); }

  // The snapshot the steps of one read share (the index catalogue, key rows and documents), so
  // each step neither opens a read transaction of its own nor sees a commit the others missed.
  // Set by a read while no buffered transaction is open on the backend (a snapshot would hide
  // that transaction's writes), and only for the read's duration.
  const std::shared_ptr<ReadSnapshot>& read_snapshot() const { return read_snapshot_; }
  void set_read_snapshot(std::shared_ptr<ReadSnapshot> snapshot) {
    read_snapshot_ = std::move(snapshot);
  }

  // The committed document under `key` (buffered writes are not seen). None when the key or the
  // table is absent; a storage failure is EngineError Storage; a stored value that is not a
  // document is Deserialization.
  Result<std::optional<bson::Document>, EngineError> get_document(ByteView key) const;
  Result<std::optional<bson::Document>, EngineError> get_document(std::string_view key) const {
    return get_document(as_bytes(key));
  }
  // The same against a snapshot shared by many lookups.
  Result<std::optional<bson::Document>, EngineError> get_document(ReadSnapshot& snapshot,
                                                                  ByteView key) const;

 private:
  Collection(TarnBackend backend, std::string name, std::string table_name)
      : table_name_(std::move(table_name)), name_(std::move(name)), backend_(std::move(backend)) {}

  std::string table_name_;
  std::string name_;
  std::optional<bson::Document> validator_;
  std::optional<OplogSettings> oplog_;
  TarnBackend backend_;
  std::shared_ptr<const std::vector<IndexSpec>> index_specs_;
  std::shared_ptr<ReadSnapshot> read_snapshot_;
};

// Whether `name` is one the engine keeps for its own tables: names of internal tables (beginning
// with "__", such as the oplog, sync and database tables) and names holding ".idx_", ".pfx_",
// ".ftx_", ".indexes_metadata" or ".options_metadata" (which could be another collection's
// catalogue, key table or options). No collection
// of such a name is ever created or written; the client refuses it as an invalid namespace.
bool is_reserved_collection_name(std::string_view name);
// The refusal's text: "collection name is reserved for the engine's own tables: {}" with the name
// quoted.
std::string reserved_collection_name_text(std::string_view name);

// Runs a write body so that all its writes commit together or not at all. `body` is called with
// the collection and returns Result<T, EngineError>.
//   - When the collection's backend already has a buffered transaction open (a wire transaction
//     owns it), the body runs inside it: no begin, commit or abort, and the index cache is kept;
//     a failing body's writes are rolled back to where it began, the transaction's earlier writes
//     kept.
//   - Else: begin a buffered transaction, run the body, empty the index cache (either way), then
//     commit on success (a commit failure replaces the body's result) or abort on failure.
template <class Body>
auto run_all_or_nothing(Collection& collection, Body&& body)
    -> std::invoke_result_t<Body&, Collection&> {
  using R = std::invoke_result_t<Body&, Collection&>;
  TarnBackend& backend = collection.backend();
  if (backend.in_transaction()) {
    const TarnBackend::Savepoint savepoint = backend.savepoint();
    R result = body(collection);
    if (!result) backend.rollback_to_savepoint(savepoint);
    return result;
  }
  if (auto begun = backend.begin_transaction(); !begun) {
    return R(std::unexpected(EngineError(std::move(begun).error())));
  }
  R result = body(collection);
  collection.clear_index_specs();
  if (!result) {
    (void)backend.abort_transaction();
    return result;
  }
  if (auto committed = backend.commit_transaction(); !committed) {
    return R(std::unexpected(EngineError(std::move(committed).error())));
  }
  return result;
}

// The engine's database: an optional table-name prefix over the shared storage database, and the
// file's shared tables of earlier builds (none for a database made without them). The client's
// root database has no prefix; each database name's has database_table_prefix(name).
class Database {
 public:
  explicit Database(std::shared_ptr<tarn::Database> storage,
                    std::optional<std::string> prefix = std::nullopt,
                    std::shared_ptr<SharedCollectionTables> shared = nullptr)
      : storage_(std::move(storage)), prefix_(std::move(prefix)), shared_(std::move(shared)) {}

  const std::shared_ptr<tarn::Database>& storage() const { return storage_; }
  const std::optional<std::string>& prefix() const { return prefix_; }
  // Never null for a database made by of_name; may be null otherwise.
  const std::shared_ptr<SharedCollectionTables>& shared_tables() const { return shared_; }

  // The database of name `db` (which database_name_fits_tables) over the same file: its own
  // prefix, the same shared tables.
  Database of_name(std::string_view db) const;

  // The table of a collection's documents: a shared table of that name, else the prefix directly
  // followed by the name.
  std::string table_name_for(std::string_view name) const;
  // Whether `name`'s documents are in a table every database name shares.
  bool is_shared_collection(std::string_view name) const {
    return prefix_ && shared_ && shared_->contains(name);
  }

  // Opens (creating when missing) a collection with a fresh backend. A failure is DatabaseError
  // Collection around the EngineError.
  Result<Collection, DatabaseError> collection(std::string_view name) const;

 private:
  std::shared_ptr<tarn::Database> storage_;
  std::optional<std::string> prefix_;
  std::shared_ptr<SharedCollectionTables> shared_;
};

// A collection table reached through the backend of an open wire transaction: no validator, no
// oplog, no index cache. Its writes go into that transaction's buffer (the backend here shares the
// wire transaction's flag and buffer).
struct CollectionTableRef {
  std::string table_name;
  std::string name;
  TarnBackend backend;
};

// The reference to collection `name` of `database`, without making the table: a read of a
// missing table finds it empty, and the transaction's first write into it makes it in the
// transaction's commit (an abort leaves nothing). A reserved name is refused with Other
// (reserved_collection_name_text).
Result<CollectionTableRef, BackendError> collection_table_ref(
    const Database& database, const TarnBackend& transaction_backend, std::string_view name);

}  // namespace nimbat::engine
