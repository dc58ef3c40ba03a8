#include "bindings/wire/sessions/durable_sessions.h"

#include <memory>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/session_key.h"

namespace nimbat::py {
namespace {

// The engine database of the context's local client, or null when the client keeps no rows (a
// client of another kind, or one that is closed).
std::shared_ptr<engine::Database> local_database(PyObject* ctx) {
  auto client = context_tarn_client(ctx);
  if (!client) {
    PyErr_Clear();
    return nullptr;
  }
  return ClientObject::of(client->get())->data.database;
}

}  // namespace

std::string session_row_key(const std::string& key) {
  const std::optional<std::string>& login = current_command_login();
  if (!login) return key;
  // The login's length first: no pair of a key and a login writes another pair's text.
  return std::to_string(login->size()) + ":" + *login + ":" + key;
}

FallibleVoid recall_session(PyObject* ctx, const std::string& key) {
  auto registry = context_service(ctx, &ContextData::session_registry);
  if (!registry) {
    PyErr_Clear();
    return {};
  }
  if (!session_needs_recall(registry->get(), key)) return {};
  std::shared_ptr<engine::Database> database = local_database(ctx);
  if (!database) return {};
  std::optional<SessionRecord> record = NB_TRY(recall_session_record(
      *database, session_row_key(key), session_timeout_seconds(registry->get())));
  session_recall(registry->get(), key, record);
  return {};
}

FallibleVoid forget_durable_sessions(PyObject* ctx, PyObject* ids) {
  std::vector<std::string> keys;
  PyRef iterator = NB_TRY(checked(PyObject_GetIter(ids)));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    keys.push_back(session_row_key(NB_TRY(session_key(item.get()))));
  }
  if (PyErr_Occurred()) return error_set();
  std::shared_ptr<engine::Database> database = local_database(ctx);
  if (!database || keys.empty()) return {};
  return forget_session_records(*database, keys);
}

FallibleVoid forget_all_durable_sessions(PyObject* ctx) {
  std::shared_ptr<engine::Database> database = local_database(ctx);
  if (!database) return {};
  return forget_all_session_records(*database);
}

}  // namespace nimbat::py
