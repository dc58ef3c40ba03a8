// saslStart and saslContinue: a SCRAM-SHA-256 login in two exchanges (scram.h holds the protocol).
//
// A name without usable credentials (no such user, no credentials, no SCRAM-SHA-256 entry) gets a
// decoy conversation that fails only at the proof, with the same reply as a wrong password: a
// client cannot tell which users exist. The login's database is saslStart's; a saslContinue sent
// to another database ends the conversation unverified.
#include "bindings/cached.h"
#include "bindings/wire/auth/auth_commands.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/auth/auth_support.h"
#include "bindings/wire/auth/scram.h"
#include "bindings/wire/auth/user_store.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/request_fields.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/protocol/limits.h"

namespace nimbat::py {
namespace {

constexpr std::string_view DEFAULT_AUTH_DB = "admin";

PyObject* auth_error(std::string_view message) {
  return error_reply(wire::code::AUTHENTICATION_FAILED, message);
}

// No message of a SCRAM-SHA-256 conversation comes near this: a client nonce, a user name and a
// proof. A longer payload is refused before it is copied, and what a conversation keeps of the
// client's texts (its nonce, its first message) stays as small.
constexpr size_t MAX_SASL_PAYLOAD = 4096;

std::string payload_too_long_text(Py_ssize_t size) {
  return "SASL payload of " + std::to_string(size) + " bytes is longer than the " +
         std::to_string(MAX_SASL_PAYLOAD) + " bytes allowed";
}

// The payload's length when it is longer than MAX_SASL_PAYLOAD, before anything is copied; any
// other object is left to payload_bytes.
std::optional<Py_ssize_t> overlong_payload(PyObject* payload) {
  if (PyUnicode_Check(payload) || !PySequence_Check(payload)) return std::nullopt;
  const Py_ssize_t size = PySequence_Size(payload);
  if (size < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (static_cast<size_t>(size) <= MAX_SASL_PAYLOAD) return std::nullopt;
  return size;
}

// The payload as bytes: a bytes object (or subclass, such as bson.Binary) is copied; any other
// sequence of integers 0..255 element by element; a str or anything else is a TypeError.
Fallible<std::string> payload_bytes(PyObject* payload) {
  if (PyBytes_Check(payload)) {
    return std::string(PyBytes_AS_STRING(payload), static_cast<size_t>(PyBytes_GET_SIZE(payload)));
  }
  if (PyUnicode_Check(payload)) return raise(PyExc_TypeError, "payload must be bytes, not str");
  PyRef items = NB_TRY(checked(PySequence_Fast(payload, "payload must be bytes")));
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  std::string out;
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    const uint32_t value = NB_TRY(to_u32(PySequence_Fast_GET_ITEM(items.get(), i)));
    if (value > 255) return raise(PyExc_ValueError, "bytes must be in range(0, 256)");
    out += static_cast<char>(value);
  }
  return out;
}

PyObject* sasl_reply(bool done, std::string_view payload) {
  PyRef reply = PyRef::steal(PyDict_New());
  if (!reply || !put(reply.get(), "conversationId", new_int(1)) ||
      !put(reply.get(), "done", new_bool(done)) ||
      !put(reply.get(), "payload",
           PyBytes_FromStringAndSize(payload.data(), static_cast<Py_ssize_t>(payload.size()))) ||
      !put(reply.get(), "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

FallibleVoid audit_auth_event(AuthConnection& connection, std::string_view event,
                              std::string_view user, std::string_view db, bool success,
                              std::string_view detail) {
  connection.log_login(success, user, db, detail);
  PyObject* audit = NB_TRY(connection.audit_object());
  PyRef enabled = NB_TRY(checked(audit_is_enabled(audit)));
  if (!NB_TRY(to_bool(enabled.get()))) return {};
  const std::string remote = connection.remote_address();
  NB_TRY(checked(audit_log_auth_event(audit, event, user, db, remote, success, detail)));
  return {};
}

// The stored credentials of a user, or nullopt when the user cannot log in (decoy).
Fallible<std::optional<wire::ScramCredentials>> user_credentials(AuthConnection& connection,
                                                                 std::string_view key) {
  PyObject* store = NB_TRY(connection.user_store());
  PyRef document = NB_TRY(auth::store_get(store, key));
  if (!document) return std::nullopt;
  PyRef credentials =
      NB_TRY(checked(PyObject_CallMethod(document.get(), "get", "s", "credentials")));
  if (credentials.get() == Py_None) return std::nullopt;
  PyRef entry =
      NB_TRY(checked(PyObject_CallMethod(credentials.get(), "get", "s", "SCRAM-SHA-256")));
  if (entry.get() == Py_None) return std::nullopt;
  return NB_TRY(decode_stored_credentials(entry.get()));
}

// One role of a user document: a dict {role, db} (an absent entry reads as the empty text, a
// present one must be a str) or a role name on the login database; other items give nothing.
FallibleVoid append_grant(PyObject* item, std::string_view login_db,
                          std::vector<wire::RoleGrant>& grants) {
  if (PyDict_Check(item)) {
    std::string fields[2];
    const char* names[2] = {"role", "db"};
    for (int i = 0; i < 2; ++i) {
      PyRef value = NB_TRY(optional_entry(item, names[i]));
      if (value) fields[i] = NB_TRY(required_str(value.get()));
    }
    if (!fields[0].empty()) grants.push_back({std::move(fields[0]), std::move(fields[1])});
  } else if (PyUnicode_Check(item)) {
    std::string role = NB_TRY(required_str(item));
    if (!role.empty()) grants.push_back({std::move(role), std::string(login_db)});
  }
  return {};
}

// The grants a user document gives: none when its "roles" is not a list.
Fallible<std::vector<wire::RoleGrant>> document_grants(PyObject* document,
                                                       std::string_view login_db) {
  std::vector<wire::RoleGrant> grants;
  PyRef empty = NB_TRY(checked(PyList_New(0)));
  PyRef roles = NB_TRY(checked(PyObject_CallMethod(document, "get", "sO", "roles", empty.get())));
  if (!PyList_Check(roles.get())) return grants;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(roles.get()); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(roles.get(), i));
    NB_TRY(append_grant(item.get(), login_db, grants));
  }
  return grants;
}

// The text of a user document's "userId" (empty when it has none): a user made again under the
// same name gets a new one.
Fallible<std::string> user_id_text(PyObject* document) {
  PyRef id = NB_TRY(checked(PyObject_CallMethod(document, "get", "s", "userId")));
  if (id.get() == Py_None) return std::string();
  PyRef text = NB_TRY(checked(PyObject_Str(id.get())));
  return std::string(NB_TRY(to_str(text.get())));
}

// What a login takes from the user document stored under `key`: its grants and its userId (none
// of either when the document is gone).
struct StoredUser {
  bool found = false;
  std::vector<wire::RoleGrant> grants;
  std::string user_id;
};

Fallible<StoredUser> read_stored_user(AuthConnection& connection, std::string_view key,
                                      std::string_view login_db) {
  StoredUser out;
  PyObject* store = NB_TRY(connection.user_store());
  PyRef document = NB_TRY(auth::store_get(store, key));
  if (!document) return out;
  out.found = true;
  out.grants = NB_TRY(document_grants(document.get(), login_db));
  out.user_id = NB_TRY(user_id_text(document.get()));
  return out;
}

// A fault of the client's message is a failed login (AuthenticationFailed); only a failing random
// source is the server's own failure, raised.
PyObject* conversation_fault(const std::string& text) {
  if (text.starts_with("CSPRNG unavailable")) return auth::raise_runtime_error(text);
  return auth_error(text);
}

}  // namespace

PyObject* sasl_start_command(AuthConnection& connection, PyObject* command) {
  const std::string mechanism = NB_TRY_PY(get_str_or_default(command, "mechanism", ""));
  if (mechanism != wire::SCRAM_MECHANISM) {
    return auth_error("unsupported SASL mechanism: " + wire::echoed(mechanism));
  }
  PyRef payload_object = NB_TRY_PY(optional_entry(command, "payload"));
  if (!payload_object) {
    return auth_error(
        "saslStart requires a payload; connect without credentials if authentication is not "
        "needed");
  }
  if (auto size = overlong_payload(payload_object.get())) {
    return auth_error(payload_too_long_text(*size));
  }
  const std::string payload = NB_TRY_PY(payload_bytes(payload_object.get()));
  std::string db = NB_TRY_PY(command_db_or(command, DEFAULT_AUTH_DB));

  auto user = wire::client_first_user_name(payload);
  if (!user) return conversation_fault(user.error());
  const std::string key = auth::user_key(db, *user);
  std::optional<wire::ScramCredentials> credentials = NB_TRY_PY(user_credentials(connection, key));
  const bool verifiable = credentials.has_value();
  if (!verifiable) {
    auto decoy = wire::decoy_credentials(key);
    if (!decoy) return auth::raise_runtime_error(decoy.error());
    credentials = std::move(*decoy);
  }

  auto conversation =
      wire::start_conversation(payload, std::move(*user), std::move(db), *credentials, verifiable);
  if (!conversation) return conversation_fault(conversation.error());
  const std::string server_first = conversation->server_first;
  connection.auth_state().store_conversation(std::move(*conversation));
  return sasl_reply(false, server_first);
}

PyObject* sasl_continue_command(AuthConnection& connection, PyObject* command) {
  PyRef payload_object = NB_TRY_PY(optional_entry(command, "payload"));
  if (!payload_object) return auth::raise_runtime_error("saslContinue missing payload");
  if (auto size = overlong_payload(payload_object.get())) {
    // The conversation ends: each allows one attempt.
    (void)connection.auth_state().take_conversation();
    return auth_error(payload_too_long_text(*size));
  }
  const std::string payload = NB_TRY_PY(payload_bytes(payload_object.get()));
  const std::string db = NB_TRY_PY(command_db_or(command, DEFAULT_AUTH_DB));

  AuthState& state = connection.auth_state();
  std::optional<wire::ScramConversation> conversation = state.take_conversation();
  if (!conversation) return auth_error("no active SCRAM conversation");

  Result<std::string, std::string> verified =
      conversation->db == db
          ? wire::finish_conversation(*conversation, payload)
          : fail(std::string("saslContinue must be sent to the database of its saslStart"));
  if (!verified) {
    const std::string message = "SCRAM verification failed: " + verified.error();
    if (!audit_auth_event(connection, "authFailure", conversation->user, db, false, message)) {
      return nullptr;
    }
    return auth_error(message);
  }

  // Everything the login needs is read before the connection changes: a login that fails on the
  // way leaves it as it was.
  const std::string key = auth::user_key(db, conversation->user);
  StoredUser stored = NB_TRY_PY(read_stored_user(connection, key, db));
  state.set_stored_login(AuthState::StoredLogin{key, std::move(stored.user_id)});
  state.set_user(conversation->user);
  state.set_db(db);
  state.set_roles(std::move(stored.grants));
  if (!audit_auth_event(connection, "authenticate", conversation->user, db, true, "")) {
    return nullptr;
  }
  return sasl_reply(true, *verified);
}

FallibleVoid refresh_login(AuthConnection& connection) {
  AuthState& state = connection.auth_state();
  const std::optional<AuthState::StoredLogin> login = state.stored_login();
  if (!login) return {};
  const std::optional<std::string> db = state.db();
  auto stored = read_stored_user(connection, login->key, db.value_or(""));
  if (!stored) {
    // Roles that cannot be read grant nothing.
    PyErr_Clear();
    state.set_roles({});
    return {};
  }
  if (!stored->found || stored->user_id != login->user_id) {
    state.clear();
    return {};
  }
  if (stored->grants != state.roles()) state.set_roles(std::move(stored->grants));
  return {};
}

}  // namespace nimbat::py
