// CursorRegistry: server-side cursors, by 64-bit id. A cursor holds the rest of a result that did
// not fit its first batch (a Python list and a position, a Python iterator, or the engine's own
// find cursor of a find answered without the GIL) or an open change stream; getMore continues it,
// killCursors and the idle reaper remove it.
//
// The table, its locking, and what becomes of a transaction's cursors and of the memory cursors
// keep: cursor_table.h. How batches are cut: cursor_batches.h. Change streams:
// change_stream_cursors.cc.
#include "bindings/wire/sessions/cursor_registry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings/values/convert.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/running_command.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/reaper.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/cursor_batches.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/transactions.h"
#include "common/interrupt.h"

namespace nimbat::py::cursors {
namespace {

// The state behind one Python CursorRegistry object. Both threads work on the table through plain
// pointers or references, so they must have stopped before the members are destroyed.
struct CursorRegistryData {
  CursorRegistryData(uint64_t default_batch_size, uint64_t idle_timeout_sec, uint64_t max_cursors)
      : table(std::make_shared<CursorTable>(default_batch_size, idle_timeout_sec, max_cursors)) {}
  // The threads go first: they share the table, whose entries must be released here, with the
  // GIL held.
  ~CursorRegistryData() {
    // The reaper stops first because its pass calls wake() on the releaser; in the other order a
    // last pass could wake a releaser that has already been stopped.
    stop_reaper_without_gil(reaper);
    releaser.stop_with_gil_released();
  }

  std::shared_ptr<CursorTable> table;
  Reaper reaper{"cursor-reaper"};
  CursorReleaser releaser;
};
using CursorRegistryObject = Instance<CursorRegistryData>;

}  // namespace

// Makes no type check of its own. The functions that receive a registry from other C++ code check
// its type before they call this.
CursorTable& table_of(PyObject* self) { return *CursorRegistryObject::of(self)->data.table; }

// A missing argument, None and 0 all mean the registry's default: with a default of 101, 0 gives
// 101 and 5 gives 5.
Fallible<uint64_t> create_batch_size(Args& args, size_t i, const CursorTable& table) {
  if (!args.given(i) || args[i] == Py_None) return table.default_batch_size;
  const uint64_t b = NB_TRY(args.u64(i));
  return b > 0 ? b : table.default_batch_size;
}

// Unlike create_batch_size, this keeps an explicit 0 apart from a missing argument or None, which
// give nullopt and let get_more fall back to the size stored in the entry.
Fallible<std::optional<uint64_t>> get_more_batch_size(Args& args, size_t i) {
  if (!args.given(i) || args[i] == Py_None) return std::optional<uint64_t>();
  return std::optional<uint64_t>(NB_TRY(args.u64(i)));
}

// Takes over both references even when one of them is null, so callers can pass freshly made
// objects unchecked. A null argument gives a null result, with the exception of the call that
// failed still pending.
PyObject* pair(PyObject* first, PyObject* second) {
  PyRef a = PyRef::steal(first);
  PyRef b = PyRef::steal(second);
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

// Builds an entry with everything but its source, which the caller fills in. It reads the
// transaction, login and session of the command now running, so it must be called while that
// command runs.
EntryRef make_entry(std::string_view ns, uint64_t batch_size) {
  auto entry = std::make_shared<CursorEntry>();
  entry->ns = std::string(ns);
  entry->batch_size = batch_size;
  entry->last_access = SteadyClock::now();
  if (PyObject* txn = current_statement_transaction()) entry->txn = PyRef::borrow(txn);
  entry->owner = current_command_login();
  if (entry->owner) {
    // The login takes precedence; the connection, as in "connection 7", is used only when there is
    // no login. With neither, share keeps its initial value.
    entry->share = *entry->owner;
  } else if (std::optional<uint64_t> connection = command_connection()) {
    entry->share = "connection " + std::to_string(*connection);
  }
  entry->session = CursorOfSession::of_current_command();
  return entry;
}

// Inserting can push other cursors out of the table. Those land in the lock's garbage list, so
// insert itself does not have to destroy them.
uint64_t register_cursor(CursorTable& table, EntryRef entry) {
  TableLock lock(table);
  return table.insert(std::move(entry), lock.garbage);
}

namespace {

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

// The fallbacks 101, 600 and 10000 repeat the signature in kCursorRegistryDoc; change both
// together.
PyObject* new_cursor_registry(PyTypeObject* type, Args& args) {
  const uint64_t default_batch_size = NB_TRY_PY(args.u64(0, 101));
  const uint64_t idle_timeout_sec = NB_TRY_PY(args.u64(1, 600));
  const uint64_t max_cursors = NB_TRY_PY(args.u64(2, 10000));
  return new_instance<CursorRegistryData>(type, default_batch_size, idle_timeout_sec, max_cursors);
}

// approximate_size_within of docs[from:], or nullopt once it passes MAX_HELD_BYTES.
std::optional<size_t> kept_size(PyObject* docs, size_t from) {
  size_t size = 0;
  // The list's size is read again on each round, so the loop stays within the list as it is at
  // that moment.
  for (Py_ssize_t i = static_cast<Py_ssize_t>(from); i < PyList_GET_SIZE(docs); ++i) {
    size += approximate_size_within(PyList_GET_ITEM(docs, i));
    // Stops at the first document that passes the cap, so an oversized result is not walked to its
    // end.
    if (size > MAX_HELD_BYTES) return std::nullopt;
  }
  return size;
}

// Always returns null with the exception set, so callers can return its result directly. The shift
// by 20 turns bytes into MiB.
PyObject* too_large_to_keep() {
  PyErr_Format(PyExc_RuntimeError,
               "this result is too large to keep for a cursor (more than %zu MiB); "
               "use a larger batchSize or a smaller result",
               MAX_HELD_BYTES >> 20);
  return nullptr;
}

// Cuts the first batch before deciding whether a cursor is needed. With 250 documents and a batch
// size of 101, the batch holds 101 and a cursor keeps position 101; with 50 documents, position
// reaches the total and the id returned is 0, meaning no cursor.
PyObject* create(PyObject* self, Args& args) {
  const std::string_view ns = NB_TRY_PY(args.str(0));
  PyObject* docs = NB_TRY_PY(args.list(1));
  CursorTable& table = table_of(self);
  const uint64_t b = NB_TRY_PY(create_batch_size(args, 2, table));
  const size_t total = static_cast<size_t>(PyList_GET_SIZE(docs));
  BatchBudget budget(std::min<uint64_t>(total, b));
  ListSlice first = NB_TRY_PY(slice_list(docs, 0, budget));
  // When the byte cap stopped the slice, only the documents actually cut count as handed out;
  // otherwise the whole requested count does.
  const size_t position = first.capped ? first.count : std::min<uint64_t>(total, b);
  if (position >= total) return pair(new_int(0), first.batch.release());

  // Measured from index 0 and not from position, because the entry holds on to the whole list,
  // including the documents of the first batch.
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

// Being iterable is not enough: a list is refused with TypeError, while iter(list) passes. The
// object comes back as it was given, with no new reference.
Fallible<PyObject*> expect_iterator(PyObject* obj) {
  if (!PyIter_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an iterator", _PyType_Name(Py_TYPE(obj)));
    return error_set();
  }
  return obj;
}

// The source of `entry`'s iterator waits for the next getMore without a storage snapshot.
void park_source_of(const CursorEntry& entry) {
  // Does nothing for a cursor without a source; create_over_iter sets the source and its function
  // together or not at all.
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
  // Checked only after the first pull, so a result that ends within its first batch is never
  // refused for what its source holds.
  if (held_bytes > MAX_HELD_BYTES) return too_large_to_keep();

  EntryRef entry = make_entry(ns, b);
  entry->iter = PyRef::borrow(iter);
  // The item that was pulled but did not fit the byte cap has already left the iterator. It has to
  // move into the entry, or the next getMore would skip it.
  entry->held = std::move(held);
  entry->bytes = held_bytes;
  if (source != nullptr && park_source != nullptr) {
    entry->source = PyRef::borrow(source);
    entry->park_source = park_source;
    // Parked before the entry is registered: from then on another thread can find the cursor, and
    // `entry` has been moved from.
    park_source_of(*entry);
  }
  const uint64_t id = register_cursor(table, std::move(entry));
  return pair(new_uint(id), batch.release());
}

// Passes 0 held bytes, so the size check in create_over_iter cannot refuse an iterator given from
// Python.
PyObject* create_from_iter(PyObject* self, Args& args) {
  const std::string_view ns = NB_TRY_PY(args.str(0));
  PyObject* iter = NB_TRY_PY(args.convert(1, expect_iterator));
  CursorTable& table = table_of(self);
  const uint64_t b = NB_TRY_PY(create_batch_size(args, 2, table));
  return create_over_iter(table, ns, iter, b, 0);
}

// Returns (None, None) when the cursor cannot be claimed, (0, batch) when this batch ends it, and
// (id, batch) when it goes on. The entry has one of three sources, tried in turn: native,
// iterator, then list.
PyObject* get_more(PyObject* self, Args& args) {
  // Ids are read as signed 64-bit numbers and looked up as unsigned ones; the cast keeps the bits,
  // so a negative id still names the same cursor.
  const uint64_t id = static_cast<uint64_t>(NB_TRY_PY(args.i64(0)));
  const std::optional<uint64_t> requested = NB_TRY_PY(get_more_batch_size(args, 1));
  Claim claim(table_of(self), id);
  if (!NB_TRY_PY(claim.take())) return pair(none(), none());
  CursorEntry& entry = claim.entry();
  const uint64_t b = requested.value_or(entry.batch_size);

  if (entry.native) {
    std::vector<engine::Bytes> docs;
    Result<bool, cursors::NativePullFailure> pulled(false);
    {
      // The read runs without the GIL, so other Python threads go on meanwhile. That works because
      // `docs` collects plain bytes; Python objects are made from them only after the GIL is back.
      GilRelease released;
      pulled = pull_native(*entry.native, b, docs);
    }
    // The cursor goes on after a failure, the documents of the failed batch kept for the next;
    // it cannot go on past a document too large to hand out.
    if (!pulled && !pulled.error().error) {
      claim.give_back(true);
      cursors::refuse_document_too_large(pulled.error().too_large);
      return nullptr;
    }
    if (!pulled) {
      raise(PyExc_RuntimeError, pulled.error().error->to_string());
      return nullptr;
    }
    // The claim goes back before the Python objects are built. From here on only locals are used,
    // as another getMore may already be working on the entry.
    claim.give_back(*pulled);
    PyRef batch = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(docs.size()))));
    for (size_t i = 0; i < docs.size(); ++i) {
      PyObject* doc = new_raw_document(std::move(docs[i]));
      if (doc == nullptr) return nullptr;
      // The list takes over the reference to `doc`. If a later document cannot be made, the early
      // return frees a list with empty slots, which CPython allows.
      PyList_SET_ITEM(batch.get(), static_cast<Py_ssize_t>(i), doc);
    }
    NB_TRY_PY(documents_for_python(batch.get()));
    return pair(*pulled ? new_int(0) : new_uint(id), batch.release());
  }
  if (entry.iter) {
    PyRef batch = NB_TRY_PY(checked(PyList_New(0)));
    BatchBudget budget(b);
    // The result is kept unopened here instead of returning at once on failure, since parking the
    // source and ending the cursor both depend on how the pull went.
    Fallible<bool> pulled = pull(entry.iter.get(), entry.held, budget, batch.get());
    // A cursor that goes on (after a failure too, unless it ends for it) waits without a snapshot.
    if (pulled ? !*pulled : !budget.too_large()) park_source_of(entry);
    // For a document that is too large this gives the claim back as ended and returns the error,
    // so the give_back below is reached only after a successful pull.
    const bool exhausted = NB_TRY_PY(end_cursor_too_large(claim, budget, std::move(pulled)));
    claim.give_back(exhausted);
    NB_TRY_PY(documents_for_python(batch.get()));
    return pair(exhausted ? new_int(0) : new_uint(id), batch.release());
  }
  // A list source; a change-stream entry is an empty one and ends here.
  const size_t end = static_cast<size_t>(
      std::min<uint64_t>(entry.total, entry.position + std::min(b, entry.total)));
  PyRef batch;
  // `end` limits b to the total before adding it, so a huge batch size cannot overflow the sum.
  // With total 250, position 202 and b 101, the sum 303 is cut to 250, leaving 48 documents; b at
  // the 64-bit maximum gives 452 and then 250 as well.
  if (entry.docs && end > entry.position) {
    BatchBudget budget(end - entry.position);
    ListSlice slice = NB_TRY_PY(
        end_cursor_too_large(claim, budget, slice_list(entry.docs.get(), entry.position, budget)));
    entry.position = slice.capped ? entry.position + slice.count : end;
    batch = std::move(slice.batch);
  } else {
    // A batch size of 0 comes here too: the batch is empty, position does not move, and the cursor
    // stays open while documents remain.
    batch = NB_TRY_PY(checked(PyList_New(0)));
  }
  const bool exhausted = entry.position >= entry.total;
  claim.give_back(exhausted);
  return pair(exhausted ? new_int(0) : new_uint(id), batch.release());
}

// An unknown id answers False and raises nothing. Cursors of ended transactions are dropped first,
// so they count as unknown.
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
  // A str is itself a sequence, so without this check it would be split into characters and fail
  // later with a less helpful error.
  if (PyUnicode_Check(obj)) return not_instance_error(obj, "Sequence[int]");
  PyRef seq = NB_TRY(checked(PySequence_Fast(obj, "expected a sequence of cursor ids")));
  std::vector<uint64_t> ids;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    ids.push_back(static_cast<uint64_t>(NB_TRY(to_i64(PySequence_Fast_GET_ITEM(seq.get(), i)))));
  }
  return ids;
}

// Returns the ids that were really removed. Unknown ids are left out and a repeated id counts
// once: [5, 5, 9] with only 5 open returns [5].
PyObject* kill(PyObject* self, Args& args) {
  const std::vector<uint64_t> ids = NB_TRY_PY(args.convert(0, cursor_id_list));
  CursorTable& table = table_of(self);
  std::vector<uint64_t> killed;
  {
    TableLock lock(table);
    // Done before the ids are looked up, so a cursor that went with its transaction is not
    // reported as killed.
    table.drop_ended_transactions(lock.garbage);
    for (uint64_t id : ids) {
      if (!table.cursors.contains(id)) continue;
      table.remove_into(lock.garbage, id);
      killed.push_back(id);
    }
  }
  // The list is built after the table's lock is gone, since making Python objects can run the
  // garbage collector and with it other Python code.
  PyRef list = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(killed.size()))));
  for (size_t i = 0; i < killed.size(); ++i) {
    PyObject* id = new_uint(killed[i]);
    if (id == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
  }
  return list.release();
}

// One expiry pass in the calling thread. As the caller holds the GIL, expired entries go to the
// lock's own garbage list and need no releaser.
PyObject* expire_idle(PyObject* self, Args&) {
  const auto now = SteadyClock::now();
  CursorTable& table = table_of(self);
  TableLock lock(table);
  table.expire_into(lock.garbage, now);
  Py_RETURN_NONE;
}

// The reaper's pass: what it expires waits in `released` for the releaser.
PyObject* start_reaper(PyObject* self, Args&) {
  CursorRegistryData& data = CursorRegistryObject::of(self)->data;
  // The releaser starts before the reaper, so the first pass that expires something already has a
  // thread to wake.
  if (auto started = data.releaser.start(*data.table); !started) {
    PyErr_Format(PyExc_RuntimeError, "failed to spawn thread: %s", started.error().c_str());
    return nullptr;
  }
  CursorTable* table = data.table.get();
  CursorReleaser* releaser = &data.releaser;
  // Both outlive the reaper's thread, which the registry stops first.
  return start_reaper_from_python(data.reaper, [table, releaser] {
    bool expired = false;
    {
      std::lock_guard<std::mutex> lock(table->mutex);
      table->expire_into(table->released, SteadyClock::now());
      // Also true when entries from an earlier removal still wait in `released`, so a pass that
      // expires nothing itself can wake the releaser for them.
      expired = !table->released.empty();
    }
    // Called after the mutex is released, so the woken thread does not have to wait for this one
    // to let go of it.
    if (expired) releaser->wake();
  });
}

// Stops the threads in the same order as the destructor. Open cursors stay in the table and can
// still be used.
PyObject* stop_reaper(PyObject* self, Args&) {
  CursorRegistryData& data = CursorRegistryObject::of(self)->data;
  stop_reaper_without_gil(data.reaper);
  data.releaser.stop_with_gil_released();
  Py_RETURN_NONE;
}

PyObject* get_reaper_thread(PyObject* self, void*) {
  return reaper_thread_handle(CursorRegistryObject::of(self)->data.reaper,
                              ReaperOwner::CURSOR_REGISTRY);
}

// CPython keeps pointers into this table for as long as the type lives, so it must have static
// storage, and it must end with the closing entry.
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
}  // namespace nimbat::py::cursors

namespace nimbat::py {

using cursors::create_over_iter;
using cursors::CursorRegistryData;
using cursors::CursorRegistryObject;
using cursors::CursorTable;
using cursors::expect_iterator;
using cursors::g_cursor_registry_type;
using cursors::table_of;
using cursors::TableLock;

// Does nothing when `registry` is not a CursorRegistry.
void set_cursor_idle_timeout(PyObject* registry, uint64_t millis) {
  if (!is_instance_of(registry, cursor_registry_type)) return;
  CursorRegistryData& data = CursorRegistryObject::of(registry)->data;
  data.table->idle_timeout_ms.store(millis);
  // The reaper looks often enough for the timeout to hold within about its own length.
  const auto interval = std::clamp(std::chrono::milliseconds(std::min<uint64_t>(millis, INT32_MAX)),
                                   MIN_REAPER_INTERVAL, Reaper::PASS_INTERVAL);
  // The timeout was cut to INT32_MAX milliseconds before its conversion to a signed duration, so a
  // huge unsigned value cannot turn negative and end up as the shortest interval.
  data.reaper.set_interval(interval);
}

PyTypeObject* cursor_registry_type() { return g_cursor_registry_type.get(); }

// Returns a copy of the namespace, because the entry may be removed as soon as the lock is gone.
// nullopt stands for an unknown cursor as well as for an object that is no registry.
std::optional<std::string> cursor_namespace(PyObject* registry, uint64_t id) {
  if (!is_instance_of(registry, cursor_registry_type)) return std::nullopt;
  CursorTable& table = table_of(registry);
  TableLock lock(table);
  table.drop_ended_transactions(lock.garbage);
  auto it = table.cursors.find(id);
  if (it == table.cursors.end()) return std::nullopt;
  return it->second->ns;
}

// Reads namespace and transaction under one lock, so both describe the same cursor; two separate
// calls could have the cursor removed in between.
CursorFacts cursor_facts(PyObject* registry, uint64_t id) {
  if (!is_instance_of(registry, cursor_registry_type)) return {};
  CursorTable& table = table_of(registry);
  TableLock lock(table);
  table.drop_ended_transactions(lock.garbage);
  auto it = table.cursors.find(id);
  if (it == table.cursors.end()) return {};
  return {it->second->ns, it->second->txn};
}

// The way for C++ callers to open a cursor over an iterator whose source holds memory or a
// snapshot. A batch_size of 0 means the default, and null is returned with an exception set.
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

// Does not drop ended transactions first, unlike cursor_facts, so the transaction returned may be
// over; cursor_outside_its_transaction checks its state for that reason.
PyRef cursor_transaction(PyObject* registry, uint64_t id) {
  if (!is_instance_of(registry, cursor_registry_type)) return PyRef();
  CursorTable& table = table_of(registry);
  TableLock lock(table);
  auto it = table.cursors.find(id);
  if (it == table.cursors.end()) return PyRef();
  return it->second->txn;
}

// A cursor without an owner is never another login's. One with an owner is, also when the current
// command has no login. An unknown id gives false.
bool cursor_of_another_login(PyObject* registry, uint64_t id) {
  if (!is_instance_of(registry, cursor_registry_type)) return false;
  CursorTable& table = table_of(registry);
  TableLock lock(table);
  auto it = table.cursors.find(id);
  if (it == table.cursors.end()) return false;
  return it->second->owner && it->second->owner != current_command_login();
}

// Kills cursors without the GIL. nullopt means that none of the requested ids was removed and the
// caller has to take another way; an empty vector means the request was handled but matched
// nothing.
std::optional<std::vector<uint64_t>> kill_cursors_natively(PyObject* registry,
                                                           std::span<const int64_t> ids) {
  PyTypeObject* type = g_cursor_registry_type.built();
  if (registry == nullptr || type == nullptr || Py_TYPE(registry) != type) return std::nullopt;
  CursorTable& table = table_of(registry);
  std::vector<uint64_t> killed;
  // The sessions' counts of the removed cursors, let go after the mutex (no Python in them).
  std::vector<std::unique_ptr<CursorOfSession>> counted;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    // All ids are checked before the first removal, so one cursor with an owner turns down the
    // whole request and never leaves it half done.
    for (int64_t id : ids) {
      auto it = table.cursors.find(static_cast<uint64_t>(id));
      if (it != table.cursors.end() && it->second->owner) return std::nullopt;
    }
    // Only entries removed here join `released` from this point; none is destroyed here.
    const size_t first_removed = table.released.size();
    table.drop_ended_transactions(table.released);
    for (int64_t id : ids) {
      if (!table.cursors.contains(static_cast<uint64_t>(id))) continue;
      table.remove_into(table.released, static_cast<uint64_t>(id));
      killed.push_back(static_cast<uint64_t>(id));
    }
    // A getMore still working on a removed entry keeps it, but never reads its session.
    for (size_t i = first_removed; i < table.released.size(); ++i) {
      // If `released` held 3 entries on arrival and one ended transaction's cursor and two killed
      // ones joined, the loop covers indexes 3 to 5 and leaves the earlier entries alone.
      if (table.released[i]->session) counted.push_back(std::move(table.released[i]->session));
    }
    removed = table.released.size() > first_removed;
  }
  // Needed also when `killed` is empty, as the cursors of ended transactions may have been moved
  // to `released`.
  if (removed) CursorRegistryObject::of(registry)->data.releaser.wake();
  return killed;
}

// Registers a cursor without the GIL. It takes the source over in each case: on nullopt the source
// is destroyed and the caller cannot use it again.
std::optional<uint64_t> open_native_cursor(PyObject* registry, std::string_view ns,
                                           uint64_t batch_size, uint64_t connection,
                                           std::unique_ptr<cursors::NativeCursorSource> source,
                                           size_t held_bytes) {
  PyTypeObject* type = g_cursor_registry_type.built();
  if (registry == nullptr || type == nullptr || Py_TYPE(registry) != type) return std::nullopt;
  if (held_bytes > cursors::MAX_HELD_BYTES) return std::nullopt;
  // Filled in by hand because make_entry may take a reference to a Python transaction object,
  // which needs the GIL. Neither a transaction nor an owner is set here.
  auto entry = std::make_shared<cursors::CursorEntry>();
  entry->ns = std::string(ns);
  entry->batch_size = batch_size;
  entry->last_access = SteadyClock::now();
  entry->share = "connection " + std::to_string(connection);
  entry->session = CursorOfSession::of_current_command();
  entry->native = std::move(source);
  entry->bytes = held_bytes;
  CursorTable& table = table_of(registry);
  uint64_t id = 0;
  bool pushed_out = false;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    // Entries that insert pushes out may hold Python objects, so they wait in `released`; the
    // change in its size tells whether the releaser has work.
    const size_t before = table.released.size();
    id = table.insert(std::move(entry), table.released);
    pushed_out = table.released.size() > before;
  }
  if (pushed_out) CursorRegistryObject::of(registry)->data.releaser.wake();
  return id;
}

// true means that the source ended within this batch and no cursor is needed. nullopt covers both
// an engine failure and a document that is too large, without saying which.
std::optional<bool> pull_first_native_batch(cursors::NativeCursorSource& source, uint64_t max_count,
                                            std::vector<std::vector<uint8_t>>& docs) {
  Result<bool, cursors::NativePullFailure> pulled = cursors::pull_native(source, max_count, docs);
  if (!pulled) return std::nullopt;
  return *pulled;
}

// Works in three steps: claim the entry under the mutex, read without it, then give the entry back
// under it. On nullopt no batch was handed out and the caller has to answer another way.
std::optional<NativeCursorBatch> get_more_natively(PyObject* registry, uint64_t id,
                                                   std::string_view ns, uint64_t max_count) {
  PyTypeObject* type = g_cursor_registry_type.built();
  if (registry == nullptr || type == nullptr || Py_TYPE(registry) != type) return std::nullopt;
  CursorTable& table = table_of(registry);
  cursors::CursorReleaser& releaser = CursorRegistryObject::of(registry)->data.releaser;
  // Only an entry with a native source is referenced here: its last reference may die without
  // the GIL.
  cursors::EntryRef entry;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    const size_t before = table.released.size();
    table.drop_ended_transactions(table.released);
    dropped = table.released.size() > before;
    auto it = table.cursors.find(id);
    // An entry that has a Python source, is in use or belongs to another namespace is left
    // untouched, and the function returns nullopt without waiting.
    if (it != table.cursors.end() && it->second->native && !it->second->busy &&
        it->second->ns == ns) {
      entry = it->second;
      entry->busy = true;
      entry->busy_thread = std::this_thread::get_id();
      entry->last_access = SteadyClock::now();
    }
  }
  if (dropped) releaser.wake();
  if (!entry) return std::nullopt;
  NativeCursorBatch batch;
  // The mutex is free during the read. `busy` keeps other native getMores off the source, and the
  // reference in `entry` keeps it alive if the cursor is killed meanwhile.
  Result<bool, cursors::NativePullFailure> pulled =
      cursors::pull_native(*entry->native, max_count, batch.docs);
  const bool ended = pulled && *pulled;
  const bool failed = !pulled;
  // The dispatcher answers the failure, unless the read was stopped (its caller answers that); a
  // document too large to hand out stays first in the source, for the dispatcher to meet again.
  if (failed && !interrupted() && pulled.error().error) {
    // pull_native reports a failure kept in the source before it reads anything, so the next
    // getMore on this cursor gets this very error.
    entry->native->failure = std::move(*pulled.error().error);
  }
  std::vector<cursors::EntryRef> removed;  // declared before the lock: destroyed after the mutex
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    entry->busy = false;
    if (ended) {
      auto it = table.cursors.find(id);
      // Looked up again because a kill may have removed the cursor during the read. Comparing the
      // entry makes sure that only the one read here is removed.
      if (it != table.cursors.end() && it->second == entry) table.remove_into(removed, id);
    }
  }
  // Must come before the return for a failure: `busy` was cleared in that case too, and threads
  // waiting for the claim have to hear of it.
  table.claim_returned.notify_all();
  if (failed) return std::nullopt;
  batch.id = ended ? 0 : id;
  return batch;
}

// The caller must hold the GIL, as the entries destroyed here may own Python objects.
void release_removed_cursors(PyObject* registry) {
  PyTypeObject* type = g_cursor_registry_type.built();
  if (registry == nullptr || type == nullptr || Py_TYPE(registry) != type) return;
  CursorTable& table = table_of(registry);
  std::vector<cursors::EntryRef> garbage;  // declared before the lock: released after the mutex
  // Only tries the lock, so a thread holding the GIL never waits here. If the mutex is taken, the
  // entries stay in `released` for a later call or the releaser.
  std::unique_lock<std::mutex> lock(table.mutex, std::try_to_lock);
  if (lock) garbage.swap(table.released);
}

PyObject* cursor_of_another_login_reply(uint64_t id) {
  return error_reply(wire::code::UNAUTHORIZED, "cursor id " + std::to_string(id) +
                                                   " was not created by the authenticated user");
}

bool cursor_outside_its_transaction(PyObject* registry, uint64_t id) {
  PyRef txn = cursor_transaction(registry, id);
  // A cursor whose transaction is over gives false: the error about leaving a transaction applies
  // only while that transaction is still active.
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
    // PyUnicode_KIND is the width of a character, 1, 2 or 4 bytes, set by the widest one in the
    // string. "hello" costs 16 + 5 * 1 = 21.
    return VALUE_COST + static_cast<size_t>(PyUnicode_GET_LENGTH(value)) * PyUnicode_KIND(value);
  }
  if (PyBytes_Check(value)) return VALUE_COST + static_cast<size_t>(PyBytes_GET_SIZE(value));
  // Ends the recursion for a container that holds itself, which would otherwise never finish.
  if (depth >= MAX_DEPTH) return VALUE_COST;
  size_t size = VALUE_COST;
  auto add = [&](PyObject* item) {
    // The nested value gets what is left of the limit: with limit 100 and size 37 it gets 63.
    // std::min keeps the unsigned subtraction from wrapping once size has passed the limit.
    size += approximate_size_within(item, limit - std::min(size, limit), depth + 1);
    return size <= limit;
  };
  if (PyDict_Check(value)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) {
      // Keys count as well as values: {"a": 1} costs 16 for the dict, 17 for the key and 16 for
      // the number, 49 in all.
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
  // Above the limit this is only a partial sum, good for telling that the limit was passed and not
  // for the real size.
  return size;
}

}  // namespace nimbat::py
