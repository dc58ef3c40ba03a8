// TarnLocalCollection.watch and the TarnChangeStream it returns: a listener in the client's
// change-listener registry, drained without waiting.
//
// The engine queues an event on the listener for every recorded write of the watched namespace
// once that write has committed (engine/oplog/change_events.h), those of a transaction once it
// has committed; internal writes and refused or aborted writes queue nothing. A collection that
// is dropped or renamed ends its streams: a "drop" or "rename" event, then an "invalidate" one,
// then nothing more (try_next answers None). A stream that is dropped without
// close unregisters its listener, so forgotten streams do not collect events for ever.
#include <memory>
#include <string>
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/values/convert.h"
#include "engine/oplog/json_bridge.h"
#include "engine/oplog/oplog_key.h"
#include "engine/storage/table_incarnations.h"

namespace nimbat::py {
namespace {

struct WatchData {
  WatchData(std::shared_ptr<engine::ChangeListener> listener,
            std::shared_ptr<engine::ChangeListenerRegistry> listeners)
      : listener(std::move(listener)), listeners(std::move(listeners)) {}
  ~WatchData() { listeners->close(listener); }
  WatchData(const WatchData&) = delete;
  WatchData& operator=(const WatchData&) = delete;

  std::shared_ptr<engine::ChangeListener> listener;
  std::shared_ptr<engine::ChangeListenerRegistry> listeners;
  // A forked child's copy of the stream is refused like its collection (close still works).
  const pid_t made_by = tarn::current_process_id();
};
using WatchObject = Instance<WatchData>;

NB_DOC(kTryNextDoc, "try_next", "try_next($self)\n--\n\n");
NB_DOC(kCloseDoc, "close", "close($self)\n--\n\n");
PyObject* stream_try_next(PyObject* self, Args& args);
PyObject* stream_close(PyObject* self, Args& args);

PyMethodDef g_methods[] = {
    NB_NOARGS(kTryNextDoc, stream_try_next),
    NB_NOARGS(kCloseDoc, stream_close),
    NB_METHODS_END,
};
PyType_Slot g_slots[] = {
    {Py_tp_methods, g_methods},
    {0, nullptr},
};
LazyType g_type({"builtins.TarnChangeStream", nullptr, sizeof(WatchObject), g_slots,
                 instance_dealloc<WatchData>});

}  // namespace

PyObject* change_event_to_dict(const engine::EngineChangeEvent& event) {
  bson::Document ns;
  ns.append("db", bson::Value(event.database_name));
  ns.append("coll", bson::Value(event.collection_name));
  bson::Document doc;
  doc.append("operationType", bson::Value(event.operation_type));
  doc.append("ns", bson::Value(std::move(ns)));
  if (!event.to_namespace.empty()) {
    // The new namespace of a renamed collection, split as `ns` is.
    const size_t dot = event.to_namespace.find('.');
    bson::Document to;
    to.append("db", bson::Value(event.to_namespace.substr(0, dot)));
    to.append("coll", bson::Value(dot == std::string::npos ? std::string()
                                                           : event.to_namespace.substr(dot + 1)));
    doc.append("to", bson::Value(std::move(to)));
  }
  // The events that end a stream concern no document.
  if (!event.document_key.empty()) doc.append("documentKey", bson::Value(event.document_key));
  doc.append("_ts", bson::Value(event.ts));
  if (event.full_document) doc.append("fullDocument", engine::json_to_bson(*event.full_document));
  return document_to_py_dict(doc);
}

std::shared_ptr<engine::ChangeListener> change_stream_listener(PyObject* obj) {
  PyTypeObject* type = g_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!Py_IS_TYPE(obj, type)) return nullptr;
  return WatchObject::of(obj)->data.listener;
}

namespace {

PyObject* stream_try_next(PyObject* self, Args&) {
  SharedBorrow borrow(WatchObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_opening_process(WatchObject::of(self)->data.made_by));
  auto event = WatchObject::of(self)->data.listener->next();
  // A stream that fell behind (or whose stored history is gone) says so instead of going quiet;
  // one that handed out its invalidate event has simply ended.
  if (!event) {
    if (event.error().kind == engine::ChangeStreamEnded::Kind::Invalidated) return none();
    raise(PyExc_RuntimeError, event.error().message);
    return nullptr;
  }
  if (!*event) return none();
  return change_event_to_dict(**event);
}

PyObject* stream_close(PyObject* self, Args&) {
  ExclusiveBorrow borrow(WatchObject::of(self)->borrow);
  if (!borrow) return nullptr;
  const WatchData& data = WatchObject::of(self)->data;
  data.listeners->close(data.listener);
  return none();
}

}  // namespace

PyObject* watch_body(PyObject* coll) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  PyTypeObject* type = g_type.get();
  if (type == nullptr) return nullptr;
  auto listener = std::make_shared<engine::ChangeListener>(data.db_name + "." + data.name);
  PyRef stream = PyRef::steal(new_instance<WatchData>(type, listener, data.listeners));
  if (!stream) return nullptr;
  // Positioned where the oplog ends now, so that a resume from before its first event starts
  // exactly there.
  if (auto added = data.listeners->add_at_end(std::move(listener), data.database->storage(),
                                              oplog_table_name(data.db_name, data.name));
      !added) {
    raise(PyExc_RuntimeError, added.error().message);
    return nullptr;
  }
  return stream.release();
}

PyObject* watch_after_body(PyObject* coll, std::string position, bool position_is_row,
                           std::optional<engine::ChangeStreamEnded>* refused) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  PyTypeObject* type = g_type.get();
  if (type == nullptr) return nullptr;
  auto listener = std::make_shared<engine::ChangeListener>(data.db_name + "." + data.name);
  if (auto started =
          listener->start_after(data.database->storage(), oplog_table_name(data.db_name, data.name),
                                std::move(position), position_is_row, data.listeners);
      !started) {
    *refused = std::move(started).error();
    return nullptr;
  }
  PyRef stream = PyRef::steal(new_instance<WatchData>(type, listener, data.listeners));
  if (!stream) return nullptr;
  data.listeners->add(std::move(listener));
  return stream.release();
}

void end_change_streams(const std::shared_ptr<engine::ChangeListenerRegistry>& listeners,
                        const engine::Database& database, const std::string& db_name,
                        std::string_view name, const std::string* renamed_to) {
  if (listeners->size() == 0) return;
  // The drop's own tick names the point: every write of the old collection drew its key before
  // it, every write of a collection made later under the name draws one after it.
  auto ended = [&]() -> Result<uint64_t, engine::BackendError> {
    engine::ReadSnapshot snapshot = NB_TRY(engine::TarnBackend(database.storage()).read_snapshot());
    return NB_TRY(engine::table_incarnation(snapshot, database.table_name_for(name))).ended_before;
  }();
  if (!ended) return;
  const std::string ns = db_name + "." + std::string(name);
  engine::publish_collection_end(*listeners, renamed_to ? engine::RENAME_OP : engine::DROP_OP, ns,
                                 renamed_to ? *renamed_to : std::string(),
                                 engine::oplog_position_key(*ended));
}

PyObject* tarn_local_collection_watch(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return watch_body(self);
}

}  // namespace nimbat::py
