// The C++ state behind the client classes: TarnLocalClient, TarnLocalDB, TarnLocalCollection and
// FindIterator, and the shared pieces they hand to each other.
//
// Ownership: the client holds the engine Database of its file, the client's one change-listener
// registry, its one wire-transaction slot and its one cache of stored collection options
// (collection_validation.h); get_db hands new references of all four to every TarnLocalDB, which
// hands them on to every TarnLocalCollection it makes. Closing the client drops the client's own
// reference to the Database and marks the slot closed, so every later call through a handle made
// earlier is refused ("client closed"); the handles still hold the storage file (a call of another
// thread may be reading it without the GIL), which is closed and unlocked when the last of them is
// freed.
//
// Every field that holds a Python object is only touched, and destroyed, with the GIL held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/kit/kit.h"
#include "bson/value.h"
#include "engine/oplog/change_events.h"
#include "engine/planner/find.h"
#include "engine/storage/collection.h"
#include "engine/storage/tarn_backend.h"
#include "kvstore/tree_store/page_store/backend.h"

namespace nimbat::py {

// An open multi-document transaction of a client: a backend of its own whose buffered-transaction
// flag is set, so every write made through it (or through copies of it) collects in its buffer
// until the transaction commits. It may span databases: each collection's table name comes from
// the collection's own database, as outside the transaction.
//
// Who takes part in it depends on who opened it. One the application opened itself (on a thread
// that runs no wire command) is the application's: every call of the client runs in it but the
// calls of wire commands (the transaction gate keeps wire commands out while it is open, but one
// let in just before it opened may still be running). One opened for a wire session (on a thread
// running that session's command) belongs to the session: only calls made while a wire command
// runs take part (the transaction gate lets no write of another session reach collections
// meanwhile, and marks the commands that only read as outside every transaction,
// set_reading_outside_transactions). Any other call reads the committed state and writes only once
// the transaction has ended, waiting for it at most `others_wait`, or for a wire command its own
// bound (wire_command_wait).
struct WireTransaction {
  engine::TarnBackend backend;
  bool for_wire_session = false;
  std::chrono::milliseconds others_wait{0};
};

// The client's single wire-transaction slot. Lock order: the GIL, then `mutex`, then the backend's
// buffer mutex, then the storage engine's writer slot. Taken with lock_gil_safe. `ended` is
// signalled whenever a transaction leaves the slot.
struct WireTransactionSlot {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<WireTransaction> open;  // guarded by mutex
  // Whether `open` holds a transaction, written with `mutex` held and read without it: by the
  // transaction gate, which must not wait for the mutex while the application's own calls take it
  // back to back.
  std::atomic<bool> has_open{false};
  // Set once, by the client's close() (or the end of its `with` block). The slot is the one piece
  // the client shares with every database and collection handle it gave out, so it is where they
  // learn of it: from then on every call through a handle is refused (require_open_client).
  std::atomic<bool> client_closed{false};
};

// Marks the calling thread, while it lives, as running a command of a wire connection: a
// transaction opened meanwhile belongs to the wire session, and calls made meanwhile take part in
// the session's open transaction. `param_store` (borrowed, may be null) is the server's parameter
// store, whose maxTransactionLockRequestTimeoutMillis bounds how long other callers wait for the
// session's transaction, as it bounds the waits of other sessions' commands.
class WireCommandMark {
 public:
  explicit WireCommandMark(PyObject* param_store);
  ~WireCommandMark();
  WireCommandMark(const WireCommandMark&) = delete;
  WireCommandMark& operator=(const WireCommandMark&) = delete;

 private:
  bool previous_active_;
  PyObject* previous_store_;
};

// Whether the calling thread runs a wire command (no GIL needed).
bool on_wire_command_thread();

// How long a call of the calling thread's wire command waits for a transaction it does not take
// part in: the server's maxTransactionLockRequestTimeoutMillis, as the transaction gate bounds
// the command's own wait (5 s by default, a minute at most). Runs Python: no native mutex may be
// held.
std::chrono::milliseconds wire_command_wait();

// Marks the wire command of the calling thread as a statement of its session's open transaction,
// or ends the mark (at the end of the command); a thread that runs no wire command is never
// marked. While marked, a call that finds no transaction in
// the slot that it takes part in is refused with TransactionError TRANSACTION_ENDED_TEXT: the
// transaction ended while the statement ran, and the rest of the statement must not be written
// (and committed) outside it.
void set_transaction_statement(bool marked);
bool in_transaction_statement();

// Marks the wire command of the calling thread as one that only reads and belongs to no
// transaction, or ends the mark: its calls take part in no open transaction, whoever opened it,
// and so read the last committed state. Such a command never waits for another session's
// transaction, and sees nothing of it before it commits.
void set_reading_outside_transactions(bool marked);
bool reading_outside_transactions();

// The node id stamped on a collection's oplog records; shared with the collection's oplog writer
// bridge, which sets it.
struct NodeIdCell {
  std::mutex mutex;
  std::optional<std::string> value;  // guarded by mutex
};

class CollectionOptionsCache;
class OplogUpkeep;

struct ClientData {
  std::shared_ptr<engine::ChangeListenerRegistry> listeners;
  std::shared_ptr<WireTransactionSlot> txn_slot;
  std::shared_ptr<engine::Database> database;  // null once closed; never set again
  std::shared_ptr<CollectionOptionsCache> options;
  // The thread that keeps the file's oplog within the client's bound (oplog_upkeep.h); stopped
  // when the client closes.
  std::shared_ptr<OplogUpkeep> oplog_upkeep;
};
using ClientObject = Instance<ClientData>;

struct DbData {
  DbData(std::string name, std::shared_ptr<engine::Database> database,
         std::shared_ptr<engine::ChangeListenerRegistry> listeners,
         std::shared_ptr<WireTransactionSlot> txn_slot,
         std::shared_ptr<CollectionOptionsCache> options)
      : name(std::move(name)),
        database(std::move(database)),
        listeners(std::move(listeners)),
        txn_slot(std::move(txn_slot)),
        options(std::move(options)) {}

  std::string name;
  std::shared_ptr<engine::Database> database;
  std::shared_ptr<engine::ChangeListenerRegistry> listeners;
  std::shared_ptr<WireTransactionSlot> txn_slot;
  std::shared_ptr<CollectionOptionsCache> options;
  // One TarnLocalCollection per collection name, made on first request; strong references.
  std::map<std::string, PyRef, std::less<>> collection_cache;  // guarded by cache_mutex
  std::mutex cache_mutex;
};
using DbObject = Instance<DbData>;

struct CollectionData {
  CollectionData(std::string db_name, std::string name, std::shared_ptr<engine::Database> database,
                 std::shared_ptr<engine::ChangeListenerRegistry> listeners,
                 std::shared_ptr<WireTransactionSlot> txn_slot, std::shared_ptr<NodeIdCell> node_id,
                 std::shared_ptr<CollectionOptionsCache> options)
      : db_name(std::move(db_name)),
        name(std::move(name)),
        database(std::move(database)),
        listeners(std::move(listeners)),
        txn_slot(std::move(txn_slot)),
        node_id(std::move(node_id)),
        options(std::move(options)) {}

  std::string db_name;
  std::string name;
  std::shared_ptr<engine::Database> database;
  std::shared_ptr<engine::ChangeListenerRegistry> listeners;
  std::shared_ptr<WireTransactionSlot> txn_slot;
  std::shared_ptr<NodeIdCell> node_id;
  // The stored options of the client's collections: the validator every write through this handle
  // is held to (write_validation).
  std::shared_ptr<CollectionOptionsCache> options;
  // The collection's TarnOplogWriterBridge ("table:__oplog_{db}_{coll}", sharing `node_id`); made
  // by the oplog bridge code on first use, empty until then.
  PyRef oplog_writer;
};
using CollectionObject = Instance<CollectionData>;

// A streaming find: the engine cursor (which owns its Collection, and so keeps the storage file
// open), or the documents of a find answered without one (a lookup by `_id`).
struct FindIteratorData {
  explicit FindIteratorData(engine::FindCursor cursor) : cursor(std::move(cursor)) {}
  explicit FindIteratorData(std::vector<bson::Document> ready) : ready(std::move(ready)) {}

  std::optional<engine::FindCursor> cursor;
  std::vector<bson::Document> ready;  // handed out in order when there is no cursor
  size_t position = 0;
  std::mutex mutex;  // serialises steps should two threads share the iterator
  // Hands out RawDocuments instead of dicts (a wire reply's documents, see convert.h).
  bool raw = false;
  // The process that made it, which opened its database (find_iter refuses any other): a step
  // in a forked child is refused like every call through its collection.
  const pid_t made_by = tarn::current_process_id();
};
using FindIteratorObject = Instance<FindIteratorData>;

// A process forked while a client is open inherits the client and every handle made from it, but
// its copy of the storage engine's state goes stale at the fork (see kvstore/db.h). The entry
// points of the client's classes call these first, so that every call made in such a child fails
// with RuntimeError OPENED_IN_ANOTHER_PROCESS_TEXT; closing or freeing the handles there is
// allowed and touches no file. A closed client (null database) passes, to fail as closed.
FallibleVoid require_opening_process(const engine::Database* database);
FallibleVoid require_opening_process(pid_t opened_by);

// RuntimeError CLIENT_CLOSED_TEXT once the client that made a handle (sharing `slot`) is closed.
inline constexpr const char* CLIENT_CLOSED_TEXT = "client closed";
FallibleVoid require_open_client(const WireTransactionSlot& slot);

// The type objects (borrowed; built on first use), defined with the classes' method tables in
// registry/client.cc.
PyTypeObject* tarn_local_client_type();
PyTypeObject* tarn_local_db_type();
PyTypeObject* tarn_local_collection_type();
PyTypeObject* find_iterator_type();

// The full table name of a collection of `database`'s (prefix + name).
inline std::string collection_table_name(const engine::Database& database, std::string_view name) {
  return database.table_name_for(name);
}

// The oplog table of a collection of database `db`.
inline std::string oplog_table_name(std::string_view db, std::string_view collection) {
  return engine::namespace_oplog_table_name(db, collection);
}

}  // namespace nimbat::py
