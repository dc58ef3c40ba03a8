// CursorRegistry: server-side cursors, by 64-bit id. A cursor holds the rest of a result that did
// not fit its first batch (a Python list and a position, or a Python iterator) or an open change
// stream; getMore continues it, killCursors and the idle reaper remove it.
//
// Locking. The table mutex guards the map and each entry's `last_access` and `busy` fields, and
// is never held while Python runs. A getMore claims its entry (busy) under the mutex, pulls from
// the list, iterator or stream without it, and gives the claim back under the mutex; a second
// getMore of the same cursor from another thread waits for the claim with the GIL released (as
// a wait inside a command, running_command.h: it gives up when its client goes), while one from the
// claiming thread itself (an iterator calling back) fails at once. The claimant alone touches the
// entry's source fields while it holds the claim. The "cursor-reaper" thread takes the mutex
// without the GIL and moves what it expires to `released`; threads holding the GIL release those
// entries later, after letting the mutex go.
//
// Batches stop at the batch size, and also before a document that would take the batch past
// 16 MiB of BSON (a batch always holds at least one document when its size allows one): a reply
// must fit a wire message. An item pulled from an iterator or stream that does not fit waits in
// the entry for the next getMore. A result document larger than a document may be (16 MiB, and
// the 16 KiB our own results, such as a change event around a stored document, may add) fails
// the batch that reaches it with BSONObjectTooLarge: a client could neither read it nor store
// it, and a pipeline builds such documents easily. A getMore that fails so ends its cursor,
// which could not go on past that document (it is gone from an iterator, and first in a list).
//
// Transactions. A cursor made by a statement of a wire transaction belongs to that transaction
// (it holds the transaction's record): its documents may be writes that are not committed. Only
// a statement of the same transaction continues it (cursor_outside_its_transaction); once the
// transaction has ended, in whatever way, the cursor is gone: a getMore or killCursors no longer
// finds it, and a new cursor or the reaper's pass releases what it holds. The record's state is
// read without the GIL, so the reaper can tell too.
//
// Memory. A list cursor keeps its whole result until it ends, and so does an iterator cursor
// made by create_cursor_holding (a sorted result kept as BSON), so the bytes kept by all of them
// are bounded (MAX_HELD_BYTES): a new cursor makes room by removing the least recently used idle
// ones, as a full table does. A change-stream getMore waits at most a second for events
// whatever it asks (a driver sends the next one), and less when its client or the server goes
// away.
//
// A change stream that names its position (resume_token) has it given with each batch, as the
// third item of the answer: the position after the last event of the batch, or, when the batch
// ends for want of events, the stream's position then. An event pulled but left for the next
// batch does not count until it is handed out.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/values/convert.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/refusals.h"
#include "bindings/wire/base/running_command.h"
#include "bindings/wire/base/service_support.h"
#include "bindings/wire/services/reaper.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/transactions.h"
#include "common/interrupt.h"

namespace nimbat::py {
namespace {

constexpr size_t MAX_BATCH_BYTES = size_t{16} << 20;
constexpr size_t MAX_RESULT_DOCUMENT_BYTES = (size_t{16} << 20) + (size_t{16} << 10);
constexpr auto CHANGE_STREAM_POLL = std::chrono::milliseconds(50);
// The longest one change-stream getMore waits for events, whatever it asks: a driver simply sends
// the next getMore after an empty batch.
constexpr uint64_t MAX_CHANGE_STREAM_AWAIT_MS = 1000;
// The most that the documents kept by list cursors may take together (as approximate_size_within
// counts them). Beyond it the least recently used cursors go, as they do beyond max_cursors, so
// that abandoned cursors cannot fill the server's memory; one result larger than this on its own
// is not kept at all.
constexpr size_t MAX_HELD_BYTES = size_t{512} << 20;

struct CursorEntry {
  std::string ns;
  uint64_t batch_size = 0;
  bool tailable = false;
  // Source: a list (docs, its length at creation and the next position; no docs for a change
  // stream), or an iterator; `held` is an item pulled but not yet returned.
  PyRef docs;
  size_t total = 0;
  size_t position = 0;
  PyRef iter;
  PyRef stream;
  PyRef held;
  // What `iter` reads from, parked after each batch (create_cursor_holding).
  PyRef source;
  ParkSource park_source = nullptr;
  // For a stream that names its position (a resume_token method): the position after the last
  // event handed out, or after the events it has passed when none was waiting; and the position
  // after `held`, which counts once that event is handed out.
  PyRef resume_at;
  PyRef held_resume_at;
  size_t bytes = 0;  // approximate_size_within of docs, counted in the table's held_bytes
  PyRef txn;         // the transaction record of the statement that made it, if any
  // The login of the command that made it (auth_connection.h): only that login continues or
  // kills it.
  std::optional<std::string> owner;
  // The connection whose command made it (running_command.h), 0 when none did: a full table takes
  // room from the connection that holds the most cursors.
  uint64_t connection = 0;
  // Guarded by the table mutex.
  SteadyClock::time_point last_access;
  bool busy = false;
  std::thread::id busy_thread;
};
using EntryRef = std::shared_ptr<CursorEntry>;

struct CursorTable {
  CursorTable(uint64_t default_batch_size, uint64_t idle_timeout_sec, uint64_t max_cursors)
      : default_batch_size(default_batch_size),
        idle_timeout_ms(idle_timeout_sec > UINT64_MAX / 1000 ? UINT64_MAX
                                                             : idle_timeout_sec * 1000),
        max_cursors(max_cursors) {}

  const uint64_t default_batch_size;
  // The server parameter cursorTimeoutMillis changes it while the server runs.
  std::atomic<uint64_t> idle_timeout_ms;
  const uint64_t max_cursors;
  std::mutex mutex;
  std::condition_variable claim_returned;
  std::unordered_map<uint64_t, EntryRef> cursors;  // guarded by mutex
  std::vector<EntryRef> released;                  // guarded by mutex; entries the reaper removed
  size_t held_bytes = 0;                           // guarded by mutex; the entries' bytes
  std::unordered_set<uint64_t> of_transactions;    // guarded by mutex; ids of entries with a txn
  std::unordered_map<uint64_t, size_t> per_connection;  // guarded by mutex; entries by connection

  // Moves every entry idle for more than idle_timeout_ms, or whose transaction has ended, into
  // `out`. Caller holds `mutex`.
  void expire_into(std::vector<EntryRef>& out, SteadyClock::time_point now) {
    std::vector<uint64_t> expired;
    const uint64_t timeout = idle_timeout_ms.load();
    for (const auto& [id, entry] : cursors) {
      if (idle_longer_than_millis(entry->last_access, now, timeout) || transaction_ended(*entry))
        expired.push_back(id);
    }
    for (uint64_t id : expired) remove_into(out, id);
  }

  // Moves the entries whose transaction has ended into `out`. Caller holds `mutex`.
  void drop_ended_transactions(std::vector<EntryRef>& out) {
    std::vector<uint64_t> ended;
    for (uint64_t id : of_transactions) {
      if (transaction_ended(*cursors.at(id))) ended.push_back(id);
    }
    for (uint64_t id : ended) remove_into(out, id);
  }

  static bool transaction_ended(const CursorEntry& entry) {
    return entry.txn && session_transaction_state(entry.txn.get()) != TxnState::ACTIVE;
  }

  void remove_into(std::vector<EntryRef>& out, uint64_t id) {
    auto it = cursors.find(id);
    if (it == cursors.end()) return;
    erase_into(out, it);
  }

  void erase_into(std::vector<EntryRef>& out, std::unordered_map<uint64_t, EntryRef>::iterator it) {
    held_bytes -= it->second->bytes;
    if (it->second->txn) of_transactions.erase(it->first);
    auto count = per_connection.find(it->second->connection);
    if (--count->second == 0) per_connection.erase(count);
    out.push_back(std::move(it->second));
    cursors.erase(it);
  }

  // The least recently used entry (the first met wins a tie); with `idle_only`, among those no
  // getMore is working on; with `of_connection`, among those that connection made. end() when
  // there is none.
  std::unordered_map<uint64_t, EntryRef>::iterator least_recent(
      bool idle_only, std::optional<uint64_t> of_connection = std::nullopt) {
    auto oldest = cursors.end();
    for (auto it = cursors.begin(); it != cursors.end(); ++it) {
      if (idle_only && it->second->busy) continue;
      if (of_connection && it->second->connection != *of_connection) continue;
      if (oldest == cursors.end() || it->second->last_access < oldest->second->last_access) {
        oldest = it;
      }
    }
    return oldest;
  }

  // The connection that made the most entries (the first met wins a tie). Caller holds `mutex`;
  // the table is not empty.
  uint64_t busiest_connection() const {
    auto busiest = per_connection.begin();
    for (auto it = per_connection.begin(); it != per_connection.end(); ++it) {
      if (it->second > busiest->second) busiest = it;
    }
    return busiest->first;
  }

  // Inserts `entry` under a new id after making room: when the table is full, the least recently
  // used entry of the connection that made the most goes, so that one client opening cursors
  // without end only ever pushes out its own; idle ones go while the kept documents would pass
  // MAX_HELD_BYTES. Caller holds `mutex`; `entry` alone fits MAX_HELD_BYTES.
  uint64_t insert(EntryRef entry, std::vector<EntryRef>& garbage) {
    drop_ended_transactions(garbage);
    if (!cursors.empty() && cursors.size() >= max_cursors) {
      erase_into(garbage, least_recent(false, busiest_connection()));
    }
    while (held_bytes > MAX_HELD_BYTES - entry->bytes) {
      auto oldest = least_recent(true);
      if (oldest == cursors.end()) break;
      erase_into(garbage, oldest);
    }
    held_bytes += entry->bytes;
    ++per_connection[entry->connection];
    const uint64_t id = new_id();
    if (entry->txn) of_transactions.insert(id);
    cursors.emplace(id, std::move(entry));
    return id;
  }

  // An odd id in 1 .. 2^63-1 that is not in use.
  uint64_t new_id() const {
    thread_local std::mt19937_64 random = [] {
      std::random_device device;
      std::seed_seq seed{device(), device(), device(), device()};
      return std::mt19937_64(seed);
    }();
    for (;;) {
      const uint64_t id = (random() >> 1) | 1;
      if (!cursors.contains(id)) return id;
    }
  }
};

// A hold of the table mutex from a thread with the GIL. Entries put into `garbage` (and those
// the reaper left) are released after the mutex, with the GIL still held.
class TableLock {
 public:
  explicit TableLock(CursorTable& table) : lock_(lock_gil_safe(table.mutex)) {
    garbage.swap(table.released);
  }
  std::unique_lock<std::mutex>& lock() { return lock_; }
  std::vector<EntryRef> garbage;  // declared before the lock, so destroyed after it is released

 private:
  std::unique_lock<std::mutex> lock_;
};

// The exclusive right of one getMore to work on a cursor's source.
class Claim {
 public:
  Claim(CursorTable& table, uint64_t id) : table_(table), id_(id) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { give_back(false); }

  // Claims the cursor: false when the id is unknown (or the cursor went away while waiting), or
  // with `streams_only` when it is not a change-stream cursor; RuntimeError when this thread
  // holds the claim already.
  Fallible<bool> take(bool streams_only = false) {
    EntryRef entry;  // declared before the lock: a last reference dies after the mutex
    {
      TableLock lock(table_);
      table_.drop_ended_transactions(lock.garbage);
      auto it = table_.cursors.find(id_);
      if (it == table_.cursors.end()) return false;
      entry = it->second;
      if (streams_only && !entry->stream) return false;
      if (!entry->busy || entry->busy_thread != std::this_thread::get_id()) {
        if (!wait_for_claim(lock.lock(), *entry)) return in_use();
        it = table_.cursors.find(id_);
        if (it == table_.cursors.end() || it->second != entry) return false;
        entry->busy = true;
        entry->busy_thread = std::this_thread::get_id();
        entry->last_access = SteadyClock::now();
        entry_ = entry;
        return true;
      }
    }
    return in_use();
  }

  CursorEntry& entry() { return *entry_; }

  // Ends the claim; with `exhausted` the cursor leaves the table.
  void give_back(bool exhausted) {
    if (!entry_) return;
    EntryRef entry = std::move(entry_);  // released after the mutex, with the GIL
    {
      TableLock lock(table_);
      entry->busy = false;
      if (exhausted) {
        auto it = table_.cursors.find(id_);
        if (it != table_.cursors.end() && it->second == entry)
          table_.remove_into(lock.garbage, id_);
      }
    }
    table_.claim_returned.notify_all();
  }

 private:
  Fallible<bool> in_use() const {
    PyErr_Format(PyExc_RuntimeError, "cursor %llu is already in use",
                 static_cast<unsigned long long>(id_));
    return error_set();
  }

  // Waits, with the GIL released, for another thread's claim on `entry` to end; false when
  // nobody waits for the caller's answer any more. `lock` holds the table mutex before and after.
  bool wait_for_claim(std::unique_lock<std::mutex>& lock, const CursorEntry& entry) {
    while (entry.busy) {
      if (command_abandoned()) return false;
      lock.unlock();
      {
        GilRelease released;
        lock.lock();
        table_.claim_returned.wait_for(lock, CHANGE_STREAM_POLL, [&] { return !entry.busy; });
        lock.unlock();
      }
      lock = lock_gil_safe(*lock.mutex());
    }
    return true;
  }

  CursorTable& table_;
  uint64_t id_;
  EntryRef entry_;
};

std::unexpected<PyErrorSet> refuse_document_too_large(size_t size) {
  return refuse("BSONObjectTooLarge", "BSONObj size: " + std::to_string(size) +
                                          " is invalid. Size must be between 0 and " +
                                          std::to_string(MAX_RESULT_DOCUMENT_BYTES) + "(16MB)");
}

// Counts a batch's documents and bytes.
class BatchBudget {
 public:
  explicit BatchBudget(uint64_t max_count) : max_count_(max_count) {}

  bool full() const { return count_ >= max_count_; }
  // Whether `item` joins the batch: not when the batch holds something already and the item's
  // BSON would take it past the byte cap. Items that are neither dicts nor RawDocuments count no
  // bytes. A document larger than MAX_RESULT_DOCUMENT_BYTES is refused.
  Fallible<bool> admit(PyObject* item) {
    size_t size = 0;
    if (const std::vector<uint8_t>* raw = raw_document_bytes(item)) {
      size = raw->size();
    } else if (PyDict_Check(item)) {
      scratch_.clear();
      // A document that cannot be encoded counts nothing here: encoding the reply reports it.
      if (encode_py_document(item, scratch_)) {
        size = scratch_.size();
      } else {
        PyErr_Clear();
      }
    }
    if (size > MAX_RESULT_DOCUMENT_BYTES) {
      too_large_ = true;
      return refuse_document_too_large(size);
    }
    if (count_ > 0 && size > MAX_BATCH_BYTES - std::min(bytes_, MAX_BATCH_BYTES)) return false;
    bytes_ += size;
    ++count_;
    return true;
  }
  uint64_t count() const { return count_; }
  // Whether admit refused a document as too large.
  bool too_large() const { return too_large_; }

 private:
  uint64_t max_count_;
  bool too_large_ = false;
  uint64_t count_ = 0;
  size_t bytes_ = 0;
  std::vector<uint8_t> scratch_;
};

// A slice of a list source: docs[from : from + n] where n is the number of items (at most the
// budget's count, stopping at the list's current end) that fit the budget; `capped` when the byte
// cap stopped it.
struct ListSlice {
  PyRef batch;
  size_t count = 0;
  bool capped = false;
};

Fallible<ListSlice> slice_list(PyObject* docs, size_t from, BatchBudget& budget) {
  ListSlice slice;
  for (size_t i = from; !budget.full() && i < static_cast<size_t>(PyList_GET_SIZE(docs)); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(docs, static_cast<Py_ssize_t>(i)));
    if (!NB_TRY(budget.admit(item.get()))) {
      slice.capped = true;
      break;
    }
  }
  slice.count = budget.count();
  const Py_ssize_t lo = static_cast<Py_ssize_t>(from);
  slice.batch =
      NB_TRY(checked(PyList_GetSlice(docs, lo, lo + static_cast<Py_ssize_t>(slice.count))));
  return slice;
}

// Pulls the items the budget takes from an iterator into `batch`, starting with `held`; true
// when the iterator is exhausted. An item that does not fit the byte cap is left in `held`.
Fallible<bool> pull(PyObject* iter, PyRef& held, BatchBudget& budget, PyObject* batch) {
  while (!budget.full()) {
    PyRef item = held ? std::move(held) : PyRef::steal(PyIter_Next(iter));
    held = nullptr;
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      return true;
    }
    if (!NB_TRY(budget.admit(item.get()))) {
      held = std::move(item);
      return false;
    }
    if (PyList_Append(batch, item.get()) < 0) return error_set();
  }
  return false;
}

struct CursorRegistryData {
  CursorRegistryData(uint64_t default_batch_size, uint64_t idle_timeout_sec, uint64_t max_cursors)
      : table(std::make_shared<CursorTable>(default_batch_size, idle_timeout_sec, max_cursors)) {}
  // The reaper goes first: its thread shares the table, whose entries must be released here,
  // with the GIL held.
  ~CursorRegistryData() { stop_reaper_without_gil(reaper); }

  std::shared_ptr<CursorTable> table;
  Reaper reaper{"cursor-reaper"};
};
using CursorRegistryObject = Instance<CursorRegistryData>;

CursorTable& table_of(PyObject* self) { return *CursorRegistryObject::of(self)->data.table; }

NB_DOC(kCursorRegistryDoc, "CursorRegistry",
       "CursorRegistry(default_batch_size=101, idle_timeout_sec=600, max_cursors=10000)\n--\n\n"
       "Thread-safe registry of server-side query cursors with batching and expiry.");
NB_DOC(kStartReaperDoc, "start_reaper", "start_reaper($self)\n--\n\n");
NB_DOC(kExpireIdleDoc, "_expire_idle", "_expire_idle($self)\n--\n\n");
NB_DOC(kStopReaperDoc, "stop_reaper", "stop_reaper($self)\n--\n\n");
NB_DOC(kCreateDoc, "create", "create($self, ns, docs, batch_size=None)\n--\n\n");
NB_DOC(kCreateFromIterDoc, "create_from_iter",
       "create_from_iter($self, ns, iter, batch_size=None)\n--\n\n");
NB_DOC(kGetMoreDoc, "get_more", "get_more($self, cursor_id, batch_size=None)\n--\n\n");
NB_DOC(kIsTailableDoc, "is_tailable", "is_tailable($self, cursor_id)\n--\n\n");
NB_DOC(kKillDoc, "kill", "kill($self, cursor_ids)\n--\n\n");
NB_DOC(kCreateChangeStreamDoc, "create_change_stream",
       "create_change_stream($self, ns, stream, batch_size=None)\n--\n\n");
NB_DOC(kGetMoreChangeStreamDoc, "get_more_change_stream",
       "get_more_change_stream($self, cursor_id, batch_size=None, max_await_ms=1000)\n--\n\n");

PyObject* new_cursor_registry(PyTypeObject* type, Args& args) {
  const uint64_t default_batch_size = NB_TRY_PY(args.u64(0, 101));
  const uint64_t idle_timeout_sec = NB_TRY_PY(args.u64(1, 600));
  const uint64_t max_cursors = NB_TRY_PY(args.u64(2, 10000));
  return new_instance<CursorRegistryData>(type, default_batch_size, idle_timeout_sec, max_cursors);
}

// batch_size of a create: when given and above 0, else the registry's default.
Fallible<uint64_t> create_batch_size(Args& args, size_t i, const CursorTable& table) {
  if (!args.given(i) || args[i] == Py_None) return table.default_batch_size;
  const uint64_t b = NB_TRY(args.u64(i));
  return b > 0 ? b : table.default_batch_size;
}

// batch_size of a getMore: when given (0 included), else the cursor's own.
Fallible<std::optional<uint64_t>> get_more_batch_size(Args& args, size_t i) {
  if (!args.given(i) || args[i] == Py_None) return std::optional<uint64_t>();
  return std::optional<uint64_t>(NB_TRY(args.u64(i)));
}

PyObject* pair(PyObject* first, PyObject* second) {
  PyRef a = PyRef::steal(first);
  PyRef b = PyRef::steal(second);
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

// A new entry for `ns` holding `batch_size`, last used now, of the transaction whose statement
// makes it (if any); its source is set by the caller.
EntryRef make_entry(std::string_view ns, uint64_t batch_size) {
  auto entry = std::make_shared<CursorEntry>();
  entry->ns = std::string(ns);
  entry->batch_size = batch_size;
  entry->last_access = SteadyClock::now();
  if (PyObject* txn = current_statement_transaction()) entry->txn = PyRef::borrow(txn);
  entry->owner = current_command_login();
  entry->connection = command_connection().value_or(0);
  return entry;
}

// Inserts `entry` under a new id; what makes room for it is released after the mutex.
uint64_t register_cursor(CursorTable& table, EntryRef entry) {
  TableLock lock(table);
  return table.insert(std::move(entry), lock.garbage);
}

// approximate_size_within of docs[from:], or nullopt once it passes MAX_HELD_BYTES.
std::optional<size_t> kept_size(PyObject* docs, size_t from) {
  size_t size = 0;
  for (Py_ssize_t i = static_cast<Py_ssize_t>(from); i < PyList_GET_SIZE(docs); ++i) {
    size += approximate_size_within(PyList_GET_ITEM(docs, i));
    if (size > MAX_HELD_BYTES) return std::nullopt;
  }
  return size;
}

PyObject* too_large_to_keep() {
  PyErr_Format(PyExc_RuntimeError,
               "this result is too large to keep for a cursor (more than %zu MiB); "
               "use a larger batchSize or a smaller result",
               MAX_HELD_BYTES >> 20);
  return nullptr;
}

PyObject* create(PyObject* self, Args& args) {
  const std::string_view ns = NB_TRY_PY(args.str(0));
  PyObject* docs = NB_TRY_PY(args.list(1));
  CursorTable& table = table_of(self);
  const uint64_t b = NB_TRY_PY(create_batch_size(args, 2, table));
  const size_t total = static_cast<size_t>(PyList_GET_SIZE(docs));
  BatchBudget budget(std::min<uint64_t>(total, b));
  ListSlice first = NB_TRY_PY(slice_list(docs, 0, budget));
  const size_t position = first.capped ? first.count : std::min<uint64_t>(total, b);
  if (position >= total) return pair(new_int(0), first.batch.release());

  const std::optional<size_t> bytes = kept_size(docs, 0);
  if (!bytes) return too_large_to_keep();
  EntryRef entry = make_entry(ns, b);
  entry->docs = PyRef::borrow(docs);
  entry->total = total;
  entry->position = position;
  entry->bytes = *bytes;
  const uint64_t id = register_cursor(table, std::move(entry));
  return pair(new_uint(id), first.batch.release());
}

Fallible<PyObject*> expect_iterator(PyObject* obj) {
  if (!PyIter_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an iterator", _PyType_Name(Py_TYPE(obj)));
    return error_set();
  }
  return obj;
}

// The source of `entry`'s iterator waits for the next getMore without a storage snapshot.
void park_source_of(const CursorEntry& entry) {
  if (entry.park_source != nullptr && entry.source) entry.park_source(entry.source.get());
}

// A cursor over `iter` whose source keeps `held_bytes` until it ends; the first batch is pulled
// first, and a result it exhausts makes no cursor.
PyObject* create_over_iter(CursorTable& table, std::string_view ns, PyObject* iter, uint64_t b,
                           size_t held_bytes, PyObject* source = nullptr,
                           ParkSource park_source = nullptr) {
  PyRef batch = NB_TRY_PY(checked(PyList_New(0)));
  PyRef held;
  BatchBudget budget(b);
  const bool exhausted = NB_TRY_PY(pull(iter, held, budget, batch.get()));
  if (exhausted) return pair(new_int(0), batch.release());
  if (held_bytes > MAX_HELD_BYTES) return too_large_to_keep();

  EntryRef entry = make_entry(ns, b);
  entry->iter = PyRef::borrow(iter);
  entry->held = std::move(held);
  entry->bytes = held_bytes;
  if (source != nullptr && park_source != nullptr) {
    entry->source = PyRef::borrow(source);
    entry->park_source = park_source;
    park_source_of(*entry);
  }
  const uint64_t id = register_cursor(table, std::move(entry));
  return pair(new_uint(id), batch.release());
}

PyObject* create_from_iter(PyObject* self, Args& args) {
  const std::string_view ns = NB_TRY_PY(args.str(0));
  PyObject* iter = NB_TRY_PY(args.convert(1, expect_iterator));
  CursorTable& table = table_of(self);
  const uint64_t b = NB_TRY_PY(create_batch_size(args, 2, table));
  return create_over_iter(table, ns, iter, b, 0);
}

Fallible<PyObject*> expect_stream(PyObject* obj) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, "try_next"));
  if (method) return obj;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "'%s' object has no method 'try_next'", _PyType_Name(Py_TYPE(obj)));
  return error_set();
}

// The stream's resume_token(), or null when it has no such method.
Fallible<PyRef> stream_position(PyObject* stream) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(stream, "resume_token"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    return PyRef();
  }
  return checked(PyObject_CallNoArgs(method.get()));
}

PyObject* create_change_stream(PyObject* self, Args& args) {
  const std::string_view ns = NB_TRY_PY(args.str(0));
  PyObject* stream = NB_TRY_PY(args.convert(1, expect_stream));
  CursorTable& table = table_of(self);
  const uint64_t b = NB_TRY_PY(create_batch_size(args, 2, table));
  EntryRef entry = make_entry(ns, b);
  entry->stream = PyRef::borrow(stream);
  entry->tailable = true;
  entry->resume_at = NB_TRY_PY(stream_position(stream));
  const uint64_t id = register_cursor(table, std::move(entry));
  return new_uint(id);
}

// `filled` as it is; when the budget refused a document as too large, the claimed cursor is
// removed first (the failure stays pending for the caller).
template <class T>
Fallible<T> end_cursor_too_large(Claim& claim, const BatchBudget& budget, Fallible<T> filled) {
  if (filled || !budget.too_large()) return filled;
  PyRef failure = take_pending_exception();
  claim.give_back(true);
  if (failure) return restore_exception(std::move(failure));
  return error_set();
}

// A batch for a caller in Python, which reads its documents: any RawDocument of a cursor a wire
// command made becomes the dict that command would have held.
FallibleVoid documents_for_python(PyObject* batch) {
  if (raw_replies_active()) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
    PyObject* item = PyList_GET_ITEM(batch, i);
    if (raw_document_bytes(item) == nullptr) continue;
    PyObject* dict = raw_document_as_dict(item);
    if (dict == nullptr) return error_set();
    PyList_SetItem(batch, i, dict);  // steals dict, releases item
  }
  return {};
}

PyObject* get_more(PyObject* self, Args& args) {
  const uint64_t id = static_cast<uint64_t>(NB_TRY_PY(args.i64(0)));
  const std::optional<uint64_t> requested = NB_TRY_PY(get_more_batch_size(args, 1));
  Claim claim(table_of(self), id);
  if (!NB_TRY_PY(claim.take())) return pair(none(), none());
  CursorEntry& entry = claim.entry();
  const uint64_t b = requested.value_or(entry.batch_size);

  if (entry.iter) {
    PyRef batch = NB_TRY_PY(checked(PyList_New(0)));
    BatchBudget budget(b);
    Fallible<bool> pulled = pull(entry.iter.get(), entry.held, budget, batch.get());
    // A cursor that goes on (after a failure too, unless it ends for it) waits without a snapshot.
    if (pulled ? !*pulled : !budget.too_large()) park_source_of(entry);
    const bool exhausted = NB_TRY_PY(end_cursor_too_large(claim, budget, std::move(pulled)));
    claim.give_back(exhausted);
    NB_TRY_PY(documents_for_python(batch.get()));
    return pair(exhausted ? new_int(0) : new_uint(id), batch.release());
  }
  // A list source; a change-stream entry is an empty one and ends here.
  const size_t end = static_cast<size_t>(
      std::min<uint64_t>(entry.total, entry.position + std::min(b, entry.total)));
  PyRef batch;
  if (entry.docs && end > entry.position) {
    BatchBudget budget(end - entry.position);
    ListSlice slice = NB_TRY_PY(
        end_cursor_too_large(claim, budget, slice_list(entry.docs.get(), entry.position, budget)));
    entry.position = slice.capped ? entry.position + slice.count : end;
    batch = std::move(slice.batch);
  } else {
    batch = NB_TRY_PY(checked(PyList_New(0)));
  }
  const bool exhausted = entry.position >= entry.total;
  claim.give_back(exhausted);
  return pair(exhausted ? new_int(0) : new_uint(id), batch.release());
}

// The instant `ms` milliseconds from now, or the far future when that does not fit the clock.
SteadyClock::time_point deadline_after(uint64_t ms) {
  const auto now = SteadyClock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now);
  if (ms >= static_cast<uint64_t>(room.count())) return SteadyClock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

PyObject* get_more_change_stream(PyObject* self, Args& args) {
  const uint64_t id = static_cast<uint64_t>(NB_TRY_PY(args.i64(0)));
  const std::optional<uint64_t> requested = NB_TRY_PY(get_more_batch_size(args, 1));
  const uint64_t max_await_ms =
      std::min(NB_TRY_PY(args.u64(2, MAX_CHANGE_STREAM_AWAIT_MS)), MAX_CHANGE_STREAM_AWAIT_MS);
  Claim claim(table_of(self), id);
  if (!NB_TRY_PY(claim.take(true))) return pair(none(), none());
  CursorEntry& entry = claim.entry();
  const uint64_t b = requested.value_or(entry.batch_size);
  const SteadyClock::time_point deadline = deadline_after(max_await_ms);

  PyRef batch = NB_TRY_PY(checked(PyList_New(0)));
  BatchBudget budget(b);
  PyRef try_next = NB_TRY_PY(checked(PyUnicode_FromString("try_next")));
  const bool positioned = static_cast<bool>(entry.resume_at);
  while (!budget.full()) {
    const bool was_held = static_cast<bool>(entry.held);
    PyRef event = was_held
                      ? std::move(entry.held)
                      : PyRef::steal(PyObject_CallMethodNoArgs(entry.stream.get(), try_next.get()));
    entry.held = nullptr;
    if (!event) return nullptr;
    PyRef after = was_held ? std::move(entry.held_resume_at) : PyRef();
    if (positioned && !was_held) after = NB_TRY_PY(stream_position(entry.stream.get()));
    const int truthy = PyObject_IsTrue(event.get());
    if (truthy < 0) return nullptr;
    if (truthy) {
      if (!NB_TRY_PY(end_cursor_too_large(claim, budget, budget.admit(event.get())))) {
        entry.held = std::move(event);
        entry.held_resume_at = std::move(after);
        break;
      }
      if (PyList_Append(batch.get(), event.get()) < 0) return nullptr;
      if (positioned) entry.resume_at = std::move(after);
      continue;
    }
    if (positioned) entry.resume_at = std::move(after);
    if (SteadyClock::now() >= deadline) break;
    if (interrupted() || command_abandoned()) break;
    {
      GilRelease released;
      std::this_thread::sleep_for(CHANGE_STREAM_POLL);
    }
    if (SteadyClock::now() >= deadline) break;
  }
  PyRef position = entry.resume_at;
  claim.give_back(false);
  if (!positioned) return pair(new_uint(id), batch.release());
  PyRef answered_id = NB_TRY_PY(checked(new_uint(id)));
  return PyTuple_Pack(3, answered_id.get(), batch.get(), position.get());
}

PyObject* is_tailable(PyObject* self, Args& args) {
  const uint64_t id = static_cast<uint64_t>(NB_TRY_PY(args.i64(0)));
  CursorTable& table = table_of(self);
  bool tailable = false;
  {
    TableLock lock(table);
    table.drop_ended_transactions(lock.garbage);
    auto it = table.cursors.find(id);
    tailable = it != table.cursors.end() && it->second->tailable;
  }
  return new_bool(tailable);
}

Fallible<std::vector<uint64_t>> cursor_id_list(PyObject* obj) {
  if (PyUnicode_Check(obj)) return not_instance_error(obj, "Sequence[int]");
  PyRef seq = NB_TRY(checked(PySequence_Fast(obj, "expected a sequence of cursor ids")));
  std::vector<uint64_t> ids;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    ids.push_back(static_cast<uint64_t>(NB_TRY(to_i64(PySequence_Fast_GET_ITEM(seq.get(), i)))));
  }
  return ids;
}

PyObject* kill(PyObject* self, Args& args) {
  const std::vector<uint64_t> ids = NB_TRY_PY(args.convert(0, cursor_id_list));
  CursorTable& table = table_of(self);
  std::vector<uint64_t> killed;
  {
    TableLock lock(table);
    table.drop_ended_transactions(lock.garbage);
    for (uint64_t id : ids) {
      if (!table.cursors.contains(id)) continue;
      table.remove_into(lock.garbage, id);
      killed.push_back(id);
    }
  }
  PyRef list = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(killed.size()))));
  for (size_t i = 0; i < killed.size(); ++i) {
    PyObject* id = new_uint(killed[i]);
    if (id == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
  }
  return list.release();
}

PyObject* expire_idle(PyObject* self, Args&) {
  const auto now = SteadyClock::now();
  CursorTable& table = table_of(self);
  TableLock lock(table);
  table.expire_into(lock.garbage, now);
  Py_RETURN_NONE;
}

PyObject* start_reaper(PyObject* self, Args&) {
  CursorRegistryData& data = CursorRegistryObject::of(self)->data;
  return start_registry_reaper(data.reaper, data.table);
}

PyObject* stop_reaper(PyObject* self, Args&) {
  return stop_reaper_from_python(CursorRegistryObject::of(self)->data.reaper);
}

PyObject* get_reaper_thread(PyObject* self, void*) {
  return reaper_thread_handle(CursorRegistryObject::of(self)->data.reaper,
                              ReaperOwner::CURSOR_REGISTRY);
}

PyMethodDef g_cursor_registry_methods[] = {
    NB_NOARGS(kStartReaperDoc, start_reaper),
    NB_NOARGS(kExpireIdleDoc, expire_idle),
    NB_NOARGS(kStopReaperDoc, stop_reaper),
    NB_FASTCALL(kCreateDoc, create),
    NB_FASTCALL(kCreateFromIterDoc, create_from_iter),
    NB_FASTCALL(kGetMoreDoc, get_more),
    NB_FASTCALL(kIsTailableDoc, is_tailable),
    NB_FASTCALL(kKillDoc, kill),
    NB_FASTCALL(kCreateChangeStreamDoc, create_change_stream),
    NB_FASTCALL(kGetMoreChangeStreamDoc, get_more_change_stream),
    NB_METHODS_END,
};
PyGetSetDef g_cursor_registry_getset[] = {
    NB_GETTER("_reaper_thread", get_reaper_thread, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_cursor_registry_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kCursorRegistryDoc, new_cursor_registry>)},
    {Py_tp_methods, g_cursor_registry_methods},
    {Py_tp_getset, g_cursor_registry_getset},
    {0, nullptr},
};
LazyType g_cursor_registry_type({"nimbat._nimbat_core.CursorRegistry", kCursorRegistryDoc.text,
                                 sizeof(CursorRegistryObject), g_cursor_registry_slots,
                                 instance_dealloc<CursorRegistryData>});

}  // namespace

void set_cursor_idle_timeout(PyObject* registry, uint64_t millis) {
  if (!is_instance_of(registry, cursor_registry_type)) return;
  CursorRegistryData& data = CursorRegistryObject::of(registry)->data;
  data.table->idle_timeout_ms.store(millis);
  // The reaper looks often enough for the timeout to hold within about its own length.
  const auto interval = std::clamp(std::chrono::milliseconds(std::min<uint64_t>(millis, INT32_MAX)),
                                   MIN_REAPER_INTERVAL, Reaper::PASS_INTERVAL);
  data.reaper.set_interval(interval);
}

PyTypeObject* cursor_registry_type() { return g_cursor_registry_type.get(); }

std::optional<std::string> cursor_namespace(PyObject* registry, uint64_t id) {
  if (!is_instance_of(registry, cursor_registry_type)) return std::nullopt;
  CursorTable& table = table_of(registry);
  TableLock lock(table);
  table.drop_ended_transactions(lock.garbage);
  auto it = table.cursors.find(id);
  if (it == table.cursors.end()) return std::nullopt;
  return it->second->ns;
}

PyObject* create_cursor_holding(PyObject* registry, std::string_view ns, PyObject* iter,
                                uint64_t batch_size, size_t held_bytes, PyObject* source,
                                ParkSource park_source) {
  if (!is_instance_of(registry, cursor_registry_type)) {
    not_instance_error(registry, "CursorRegistry");
    return nullptr;
  }
  NB_TRY_PY(expect_iterator(iter));
  CursorTable& table = table_of(registry);
  const uint64_t b = batch_size > 0 ? batch_size : table.default_batch_size;
  return create_over_iter(table, ns, iter, b, held_bytes, source, park_source);
}

PyRef cursor_transaction(PyObject* registry, uint64_t id) {
  if (!is_instance_of(registry, cursor_registry_type)) return PyRef();
  CursorTable& table = table_of(registry);
  TableLock lock(table);
  auto it = table.cursors.find(id);
  if (it == table.cursors.end()) return PyRef();
  return it->second->txn;
}

bool cursor_of_another_login(PyObject* registry, uint64_t id) {
  if (!is_instance_of(registry, cursor_registry_type)) return false;
  CursorTable& table = table_of(registry);
  TableLock lock(table);
  auto it = table.cursors.find(id);
  if (it == table.cursors.end()) return false;
  return it->second->owner && it->second->owner != current_command_login();
}

PyObject* cursor_of_another_login_reply(uint64_t id) {
  return error_reply(wire::code::UNAUTHORIZED, "cursor id " + std::to_string(id) +
                                                   " was not created by the authenticated user");
}

bool cursor_outside_its_transaction(PyObject* registry, uint64_t id) {
  PyRef txn = cursor_transaction(registry, id);
  return txn && txn.get() != current_statement_transaction() &&
         session_transaction_state(txn.get()) == TxnState::ACTIVE;
}

PyObject* cursor_outside_its_transaction_reply(uint64_t id) {
  return error_reply(wire::code::CURSOR_OUTSIDE_ITS_TRANSACTION,
                     "Cannot run getMore on cursor " + std::to_string(id) +
                         ", which was created in a transaction, outside that transaction");
}

// Walked without allocating, below a nesting depth no document has.
size_t approximate_size_within(PyObject* value, size_t limit, int depth) {
  constexpr size_t VALUE_COST = 16;
  constexpr int MAX_DEPTH = 200;
  if (PyUnicode_Check(value)) {
    return VALUE_COST + static_cast<size_t>(PyUnicode_GET_LENGTH(value)) * PyUnicode_KIND(value);
  }
  if (PyBytes_Check(value)) return VALUE_COST + static_cast<size_t>(PyBytes_GET_SIZE(value));
  if (depth >= MAX_DEPTH) return VALUE_COST;
  size_t size = VALUE_COST;
  auto add = [&](PyObject* item) {
    size += approximate_size_within(item, limit - std::min(size, limit), depth + 1);
    return size <= limit;
  };
  if (PyDict_Check(value)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!add(key) || !add(item)) break;
    }
  } else if (PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (!add(PyList_GET_ITEM(value, i))) break;
    }
  } else if (PyTuple_Check(value)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
      if (!add(PyTuple_GET_ITEM(value, i))) break;
    }
  }
  return size;
}

}  // namespace nimbat::py
