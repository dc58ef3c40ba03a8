#include "bindings/wire/dispatch/native_support.h"

#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "bindings/client/client_objects.h"

namespace nimbat::py {

namespace {

bool any_value(const bson::Value& value, const std::function<bool(const bson::Document&)>& test) {
  if (const bson::Document* doc = value.as_document()) return any_document(*doc, test);
  if (const bson::Array* array = value.as_array()) {
    for (const bson::Value& item : *array) {
      if (any_value(item, test)) return true;
    }
    return false;
  }
  if (const auto* code = value.get_if<bson::JavaScriptCodeWithScope>()) {
    return any_document(code->scope, test);
  }
  return false;
}

}  // namespace

bool any_document(const bson::Document& doc,
                  const std::function<bool(const bson::Document&)>& test) {
  if (test(doc)) return true;
  for (const bson::Element& field : doc.fields()) {
    if (any_value(field.value, test)) return true;
  }
  return false;
}

bool has_repeated_key(const bson::Document& doc) {
  const auto& fields = doc.fields();
  if (fields.size() <= 16) {
    for (size_t i = 0; i < fields.size(); ++i) {
      for (size_t j = i + 1; j < fields.size(); ++j) {
        if (fields[i].key == fields[j].key) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  for (const bson::Element& field : fields) {
    if (!seen.insert(field.key).second) return true;
  }
  return false;
}

std::optional<CollectionData> opened_collection(ContextData& data, const std::string& db,
                                                std::string_view coll) {
  PyObject* db_handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(data.dbs_mutex);
    auto it = data.dbs.find(db);
    if (it == data.dbs.end()) return std::nullopt;
    db_handle = it->second.get();  // the context keeps its database handles while it lives
  }
  PyTypeObject* db_type = tarn_local_db_type();
  if (db_type == nullptr || Py_TYPE(db_handle) != db_type) return std::nullopt;
  DbData& db_data = DbObject::of(db_handle)->data;
  PyTypeObject* coll_type = tarn_local_collection_type();
  if (coll_type == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(db_data.cache_mutex);
  auto it = db_data.collection_cache.find(coll);
  if (it == db_data.collection_cache.end() || Py_TYPE(it->second.get()) != coll_type) {
    return std::nullopt;
  }
  const CollectionData& held = CollectionObject::of(it->second.get())->data;
  if (!held.database || !held.txn_slot || !held.node_id) return std::nullopt;
  return CollectionData(held.db_name, held.name, held.database, held.listeners, held.txn_slot,
                        held.node_id, held.options);
}

bson::Document first_batch_reply(const std::string& ns, bson::Array batch) {
  bson::Document cursor;
  cursor.append("id", int64_t{0});
  cursor.append("ns", ns);
  cursor.append("firstBatch", std::move(batch));
  bson::Document reply;
  reply.append("cursor", std::move(cursor));
  reply.append("ok", 1.0);
  return reply;
}

}  // namespace nimbat::py
