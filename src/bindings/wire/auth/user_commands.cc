// The user and role commands. Users live in the host package's user store (a mapping keyed by
// "<db>.<user>", guarded by its lock object); every change is mirrored into the users table
// (user_store.h). The six user commands hold the store's lock for their whole body.
//
// Roles are the built-in ones (roles.h); any other name is refused (RoleNotFound) wherever a
// command takes roles. Where the server enforces authorization:
// - a caller may give out roles beyond the user's own database only where it administers users
//   itself (roles.h, check_role_assignment);
// - a caller may change a user (its password, roles or mechanisms) or drop it only when it could
//   give out every role that user holds: else an administrator of one database could take over a
//   user of that database who also holds roles elsewhere (root on admin, read on admin, ...), by
//   setting its password and logging in as it;
// - usersInfo lists other databases' users only where the caller may list users.
#include <algorithm>
#include <array>
#include <span>

#include "bindings/wire/auth/auth_commands.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/auth/auth_support.h"
#include "bindings/wire/auth/user_store.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/request_fields.h"
#include "bindings/wire/base/service_objects.h"

namespace nimbat::py {
namespace {

constexpr std::string_view DEFAULT_DB = "test";
constexpr std::array<std::string_view, 5> BUILTIN_ROLES = {"read", "readWrite", "dbAdmin",
                                                           "dbOwner", "root"};
// The roles a user may hold: those rolesInfo lists, and userAdmin, which the gate knows too.
constexpr std::array<std::string_view, 6> KNOWN_ROLES = {"read",    "readWrite", "dbAdmin",
                                                         "dbOwner", "userAdmin", "root"};
// The mechanisms users log in with: every user's credentials are SCRAM-SHA-256 ones.
constexpr std::string_view KNOWN_MECHANISM = "SCRAM-SHA-256";

PyObject* not_found_reply(std::string_view user, std::string_view db) {
  return error_reply(wire::code::INTERNAL_ERROR,
                     "User \"" + std::string(user) + "@" + std::string(db) + "\" not found");
}

// What every user command starts with.
struct UserCommand {
  PyObject* store = nullptr;  // borrowed from the connection
  PyObject* lock = nullptr;
  std::string db;
  std::string user;
  std::string key;
};

Fallible<UserCommand> start_user_command(AuthConnection& connection, PyObject* command,
                                         const char* name_field) {
  UserCommand out;
  out.store = NB_TRY(connection.user_store());
  out.lock = NB_TRY(connection.user_store_lock());
  out.db = NB_TRY(command_db_or(command, DEFAULT_DB));
  out.user = NB_TRY(get_str_or_default(command, name_field, ""));
  out.key = auth::user_key(out.db, out.user);
  return out;
}

// Runs body() inside the store lock: __enter__(), the body, then __exit__(None, None, None)
// whatever the body's outcome; an error of __exit__ replaces the body's result.
template <class Body>
PyObject* with_store_lock(PyObject* lock, Body body) {
  PyRef entered = PyRef::steal(PyObject_CallMethod(lock, "__enter__", nullptr));
  if (!entered) return nullptr;
  PyRef result = PyRef::steal(body());
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (!result) PyErr_Fetch(&type, &value, &traceback);
  PyRef exited =
      PyRef::steal(PyObject_CallMethod(lock, "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return nullptr;
  }
  if (!result) PyErr_Restore(type, value, traceback);
  return result.release();
}

// The role grants a "roles" value asks for. It must be a list whose items are role names (a str,
// a role on the user's database) or documents holding exactly a str "role" and a str "db". Any
// other item would be stored as given and read differently later than it was checked now (a
// {"$symbol": "admin"} in place of a database name reads as "admin" once stored and loaded as
// text), so it is refused with TypeMismatch, as a value that is not a list is.
Result<std::vector<wire::RoleGrant>, std::string> requested_grants(PyObject* roles,
                                                                   std::string_view user_db) {
  if (!PyList_Check(roles)) {
    return fail(std::string("\"roles\" must be an array, not ") + Py_TYPE(roles)->tp_name);
  }
  std::vector<wire::RoleGrant> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(roles); ++i) {
    PyObject* item = PyList_GET_ITEM(roles, i);
    if (auto name = text_or_none(item)) {
      out.push_back({std::move(*name), std::string(user_db)});
      continue;
    }
    std::optional<std::string> role, db;
    if (PyDict_Check(item) && PyDict_GET_SIZE(item) == 2) {
      role = text_or_none(PyDict_GetItemString(item, "role"));
      db = text_or_none(PyDict_GetItemString(item, "db"));
    }
    if (!role || !db) {
      return fail("roles[" + std::to_string(i) +
                  "] must be a role name or a document {role: <string>, db: <string>}");
    }
    out.push_back({std::move(*role), std::move(*db)});
  }
  return out;
}

// RoleNotFound for the first of `grants` that is no built-in role; else an empty reference.
Fallible<PyRef> unknown_role_refusal(const std::vector<wire::RoleGrant>& grants) {
  for (const wire::RoleGrant& grant : grants) {
    if (std::find(KNOWN_ROLES.begin(), KNOWN_ROLES.end(), grant.role) == KNOWN_ROLES.end()) {
      return checked(error_reply(wire::code::ROLE_NOT_FOUND,
                                 "Could not find role: " + grant.role + "@" + grant.db));
    }
  }
  return PyRef();
}

// The error reply for a "roles" value that is not a list of role names and {role, db} documents,
// for a role that is not built in, or for a role the caller may not give out; else an empty
// reference.
Fallible<PyRef> roles_refusal(AuthConnection& connection, std::string_view user_db,
                              PyObject* roles) {
  auto grants = requested_grants(roles, user_db);
  if (!grants) return checked(error_reply(wire::code::TYPE_MISMATCH, grants.error()));
  if (PyRef unknown = NB_TRY(unknown_role_refusal(*grants))) return unknown;
  if (!connection.authorization_enforced()) return PyRef();
  const std::vector<wire::RoleGrant> caller = connection.auth_state().roles();
  for (const wire::RoleGrant& wanted : *grants) {
    auto refusal = wire::check_role_assignment(caller, user_db, wanted.role, wanted.db);
    if (refusal) return checked(error_reply(wire::code::UNAUTHORIZED, *refusal));
  }
  return PyRef();
}

// The refusal (Unauthorized) of a change to the stored user `c` names (its document `document`)
// by a caller that could not give out every role the user holds; else an empty reference. A role
// item the caller cannot read as a role counts as one only root may give out.
Fallible<PyRef> target_user_refusal(AuthConnection& connection, const UserCommand& c,
                                    PyObject* document) {
  if (!connection.authorization_enforced()) return PyRef();
  const std::vector<wire::RoleGrant> caller = connection.auth_state().roles();
  PyRef empty = NB_TRY(checked(PyList_New(0)));
  PyRef held = NB_TRY(checked(PyObject_CallMethod(document, "get", "sO", "roles", empty.get())));
  auto refused = [&](std::string_view role, std::string_view db) -> Fallible<PyRef> {
    return checked(error_reply(wire::code::UNAUTHORIZED, "not authorized to change user " + c.user +
                                                             "@" + c.db + ", who holds role " +
                                                             std::string(role) + " on database " +
                                                             std::string(db)));
  };
  std::vector<wire::RoleGrant> grants;
  if (PyList_Check(held.get())) {
    auto read = requested_grants(held.get(), c.db);
    if (read) grants = std::move(*read);
  }
  if (grants.empty() && (!PyList_Check(held.get()) || PyList_GET_SIZE(held.get()) > 0)) {
    // Roles this server cannot read: only root may touch such a user.
    if (!wire::may_run_server_wide(caller)) return refused("(unreadable)", c.db);
    return PyRef();
  }
  for (const wire::RoleGrant& grant : grants) {
    if (wire::check_role_assignment(caller, c.db, grant.role, grant.db)) {
      return refused(grant.role, grant.db);
    }
  }
  return PyRef();
}

// The refusal (BadValue) of a "mechanisms" value that is not a non-empty list of the mechanism
// users log in with; else an empty reference.
Fallible<PyRef> mechanisms_refusal(PyObject* mechanisms) {
  if (!PyList_Check(mechanisms) || PyList_GET_SIZE(mechanisms) == 0) {
    return checked(error_reply(wire::code::BAD_VALUE,
                               "mechanisms must be a non-empty array of mechanism names"));
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mechanisms); ++i) {
    auto name = text_or_none(PyList_GET_ITEM(mechanisms, i));
    if (!name) {
      return checked(error_reply(wire::code::BAD_VALUE,
                                 "mechanisms[" + std::to_string(i) + "] must be a mechanism name"));
    }
    if (*name != KNOWN_MECHANISM) {
      return checked(error_reply(wire::code::BAD_VALUE,
                                 "Unknown auth mechanism '" + *name + "': users log in with " +
                                     std::string(KNOWN_MECHANISM) + " only"));
    }
  }
  return PyRef();
}

// The database a stored user belongs to: its "db" when that is a str the key starts with, else
// the key up to its first dot.
std::string database_of_user(std::string_view key, PyObject* document) {
  if (PyDict_Check(document)) {
    auto db = text_or_none(PyDict_GetItemString(document, "db"));
    if (db && key.starts_with(*db + ".")) return std::move(*db);
  }
  return std::string(key.substr(0, key.find('.')));
}

Fallible<PyRef> key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) return not_instance_error(key, "str");
  return PyRef::borrow(key);
}

// The users of the store as (key, document) pairs, in the store's order.
template <class Keep>
Fallible<PyRef> users_where(PyObject* store, Keep keep) {
  PyRef items = NB_TRY(checked(PyObject_CallMethod(store, "items", nullptr)));
  PyRef iterator = NB_TRY(checked(PyObject_GetIter(items.get())));
  PyRef out = NB_TRY(checked(PyList_New(0)));
  while (PyRef pair = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef key = NB_TRY(checked(PySequence_GetItem(pair.get(), 0)));
    PyRef document = NB_TRY(checked(PySequence_GetItem(pair.get(), 1)));
    NB_TRY(key_text(key.get()));
    const std::string_view key_view = NB_TRY(to_str(key.get()));
    if (!NB_TRY(keep(key_view, document.get()))) continue;
    PyRef shown = NB_TRY(user_document_for_reply(document.get()));
    if (PyList_Append(out.get(), shown.get()) != 0) return error_set();
  }
  if (PyErr_Occurred()) return error_set();
  return out;
}

Fallible<PyRef> one_user(PyObject* store, std::string_view key) {
  PyRef out = NB_TRY(checked(PyList_New(0)));
  PyRef document = NB_TRY(auth::store_get(store, key));
  if (document) {
    PyRef shown = NB_TRY(user_document_for_reply(document.get()));
    if (PyList_Append(out.get(), shown.get()) != 0) return error_set();
  }
  return out;
}

// Every user of every database; with authorization enforced only those of databases where the
// caller may run usersInfo.
Fallible<PyRef> all_users(AuthConnection& connection, PyObject* store) {
  if (!connection.authorization_enforced()) {
    return users_where(store, [](std::string_view, PyObject*) -> Fallible<bool> { return true; });
  }
  const std::vector<wire::RoleGrant> caller = connection.auth_state().roles();
  return users_where(store, [&](std::string_view key, PyObject* document) -> Fallible<bool> {
    return wire::grants_allow(caller, wire::CommandRight::USER_ADMIN,
                              database_of_user(key, document));
  });
}

Fallible<PyRef> list_users(AuthConnection& connection, const UserCommand& c, PyObject* selector) {
  if (selector == nullptr || selector == Py_None) return all_users(connection, c.store);
  if (PyUnicode_Check(selector)) {
    const std::string_view user = NB_TRY(to_str(selector));
    return one_user(c.store, auth::user_key(c.db, user));
  }
  if (PyDict_Check(selector)) {
    PyRef every = NB_TRY(optional_entry(selector, "forAllDBs"));
    if (every) {
      const int truth = PyObject_IsTrue(every.get());
      if (truth < 0) return error_set();
      if (truth == 1) return all_users(connection, c.store);
    }
    PyRef user = NB_TRY(optional_entry(selector, "user"));
    PyRef db = NB_TRY(optional_entry(selector, "db"));
    std::string user_name =
        user && PyUnicode_Check(user.get()) ? NB_TRY(required_str(user.get())) : "";
    std::string db_name = db && PyUnicode_Check(db.get()) ? NB_TRY(required_str(db.get())) : c.db;
    return one_user(c.store, auth::user_key(db_name, user_name));
  }
  const int truth = PyObject_IsTrue(selector);
  if (truth < 0) return error_set();
  if (truth == 0) return all_users(connection, c.store);
  const std::string prefix = c.db + ".";
  return users_where(c.store, [&](std::string_view key, PyObject*) -> Fallible<bool> {
    return key.starts_with(prefix);
  });
}

// The roles list of a stored user document (its "roles", an empty list when absent), which must
// be a list, and the command's roles, which must be one too.
struct RoleLists {
  PyRef current;
  PyObject* requested = nullptr;
};

Fallible<RoleLists> role_lists(PyObject* document, PyObject* requested) {
  PyRef empty = NB_TRY(checked(PyList_New(0)));
  PyRef current = NB_TRY(checked(PyObject_CallMethod(document, "get", "sO", "roles", empty.get())));
  NB_TRY(expect_list(current.get()));
  NB_TRY(expect_list(requested));
  return RoleLists{std::move(current), requested};
}

FallibleVoid set_roles(PyObject* document, PyObject* roles) {
  if (PyObject_SetItem(document, PyRef::steal(new_str("roles")).get(), roles) != 0) {
    return error_set();
  }
  return {};
}

// A best-effort write of the users table: its failure does not fail the command.
void store_user_record_best_effort(AuthConnection& connection, std::string_view key,
                                   PyObject* document) {
  if (!store_user_record(connection, key, document)) PyErr_Clear();
}

}  // namespace

PyObject* create_user_command(AuthConnection& connection, PyObject* command) {
  UserCommand c = NB_TRY_PY(start_user_command(connection, command, "createUser"));
  if (c.user.empty())
    return error_reply(wire::code::INVALID_OPTIONS, "createUser requires a username");
  PyRef roles = NB_TRY_PY(optional_entry(command, "roles"));
  if (!roles) roles = NB_TRY_PY(checked(PyList_New(0)));
  PyRef refusal = NB_TRY_PY(roles_refusal(connection, c.db, roles.get()));
  if (refusal) return refusal.release();

  return with_store_lock(c.lock, [&]() -> PyObject* {
    PyRef existing = NB_TRY_PY(auth::store_get(c.store, c.key));
    if (existing) {
      return error_reply(wire::code::DUPLICATE_KEY,
                         "User \"" + c.user + "@" + c.db + "\" already exists");
    }
    PyRef document = NB_TRY_PY(new_user_document(c.key, c.user, c.db, roles.get()));
    PyRef password = NB_TRY_PY(optional_entry(command, "pwd"));
    if (password) NB_TRY_PY(build_scram_credentials(document.get(), password.get()));
    PyRef key = NB_TRY_PY(checked(new_str(c.key)));
    if (PyObject_SetItem(c.store, key.get(), document.get()) != 0) return nullptr;
    NB_TRY_PY(store_user_record(connection, c.key, document.get()));
    return ok_reply();
  });
}

PyObject* update_user_command(AuthConnection& connection, PyObject* command) {
  UserCommand c = NB_TRY_PY(start_user_command(connection, command, "updateUser"));
  PyRef roles = NB_TRY_PY(optional_entry(command, "roles"));
  if (roles) {
    PyRef refusal = NB_TRY_PY(roles_refusal(connection, c.db, roles.get()));
    if (refusal) return refusal.release();
  }
  PyRef mechanisms = NB_TRY_PY(optional_entry(command, "mechanisms"));
  if (mechanisms) {
    PyRef refusal = NB_TRY_PY(mechanisms_refusal(mechanisms.get()));
    if (refusal) return refusal.release();
  }

  return with_store_lock(c.lock, [&]() -> PyObject* {
    if (!NB_TRY_PY(auth::store_get(c.store, c.key))) return not_found_reply(c.user, c.db);
    PyRef key = NB_TRY_PY(checked(new_str(c.key)));
    PyRef document = NB_TRY_PY(checked(PyObject_GetItem(c.store, key.get())));
    PyRef refusal = NB_TRY_PY(target_user_refusal(connection, c, document.get()));
    if (refusal) return refusal.release();
    // Changes act on the stored document itself, one field at a time.
    if (roles) NB_TRY_PY(set_roles(document.get(), roles.get()));
    if (mechanisms && PyObject_SetItem(document.get(), PyRef::steal(new_str("mechanisms")).get(),
                                       mechanisms.get()) != 0) {
      return nullptr;
    }
    PyRef password = NB_TRY_PY(optional_entry(command, "pwd"));
    if (password) {
      NB_TRY_PY(to_str(password.get()));
      NB_TRY_PY(expect_dict(document.get()));
      NB_TRY_PY(build_scram_credentials(document.get(), password.get()));
    }
    store_user_record_best_effort(connection, c.key, document.get());
    return ok_reply();
  });
}

PyObject* drop_user_command(AuthConnection& connection, PyObject* command) {
  UserCommand c = NB_TRY_PY(start_user_command(connection, command, "dropUser"));
  return with_store_lock(c.lock, [&]() -> PyObject* {
    PyRef document = NB_TRY_PY(auth::store_get(c.store, c.key));
    if (!document) return not_found_reply(c.user, c.db);
    PyRef refusal = NB_TRY_PY(target_user_refusal(connection, c, document.get()));
    if (refusal) return refusal.release();
    PyRef key = NB_TRY_PY(checked(new_str(c.key)));
    if (PyObject_DelItem(c.store, key.get()) != 0) return nullptr;
    if (!remove_user_record(connection, c.key)) PyErr_Clear();
    return ok_reply();
  });
}

PyObject* users_info_command(AuthConnection& connection, PyObject* command) {
  UserCommand c = NB_TRY_PY(start_user_command(connection, command, "usersInfo"));
  PyRef selector = NB_TRY_PY(optional_entry(command, "usersInfo"));
  return with_store_lock(c.lock, [&]() -> PyObject* {
    PyRef users = NB_TRY_PY(list_users(connection, c, selector.get()));
    PyRef reply = PyRef::steal(PyDict_New());
    if (!reply || !put(reply.get(), "users", users.release()) ||
        !put(reply.get(), "ok", new_float(1.0))) {
      return nullptr;
    }
    return reply.release();
  });
}

PyObject* grant_roles_to_user_command(AuthConnection& connection, PyObject* command) {
  UserCommand c = NB_TRY_PY(start_user_command(connection, command, "grantRolesToUser"));
  PyRef roles = NB_TRY_PY(optional_entry(command, "roles"));
  if (!roles) return auth::raise_runtime_error("grantRolesToUser requires 'roles' array");
  PyRef refusal = NB_TRY_PY(roles_refusal(connection, c.db, roles.get()));
  if (refusal) return refusal.release();

  return with_store_lock(c.lock, [&]() -> PyObject* {
    if (!NB_TRY_PY(auth::store_get(c.store, c.key))) return not_found_reply(c.user, c.db);
    PyRef key = NB_TRY_PY(checked(new_str(c.key)));
    PyRef document = NB_TRY_PY(checked(PyObject_GetItem(c.store, key.get())));
    PyRef refusal = NB_TRY_PY(target_user_refusal(connection, c, document.get()));
    if (refusal) return refusal.release();
    RoleLists lists = NB_TRY_PY(role_lists(document.get(), roles.get()));
    // A snapshot of the requested roles: appending must not extend what is being walked.
    PyRef requested = NB_TRY_PY(checked(PyList_GetSlice(lists.requested, 0, PY_SSIZE_T_MAX)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(requested.get()); ++i) {
      PyObject* role = PyList_GET_ITEM(requested.get(), i);
      const int present = PySequence_Contains(lists.current.get(), role);
      if (present < 0) return nullptr;
      if (present == 0 && PyList_Append(lists.current.get(), role) != 0) return nullptr;
    }
    NB_TRY_PY(set_roles(document.get(), lists.current.get()));
    store_user_record_best_effort(connection, c.key, document.get());
    return ok_reply();
  });
}

PyObject* revoke_roles_from_user_command(AuthConnection& connection, PyObject* command) {
  UserCommand c = NB_TRY_PY(start_user_command(connection, command, "revokeRolesFromUser"));
  PyRef roles = NB_TRY_PY(optional_entry(command, "roles"));
  if (!roles) return auth::raise_runtime_error("revokeRolesFromUser requires 'roles' array");
  // Taking roles away needs the right to give out every role the user holds (as any change of it);
  // their form and names are checked all the same.
  auto grants = requested_grants(roles.get(), c.db);
  if (!grants) return error_reply(wire::code::TYPE_MISMATCH, grants.error());
  if (PyRef unknown = NB_TRY_PY(unknown_role_refusal(*grants))) return unknown.release();

  return with_store_lock(c.lock, [&]() -> PyObject* {
    if (!NB_TRY_PY(auth::store_get(c.store, c.key))) return not_found_reply(c.user, c.db);
    PyRef key = NB_TRY_PY(checked(new_str(c.key)));
    PyRef document = NB_TRY_PY(checked(PyObject_GetItem(c.store, key.get())));
    PyRef refusal = NB_TRY_PY(target_user_refusal(connection, c, document.get()));
    if (refusal) return refusal.release();
    RoleLists lists = NB_TRY_PY(role_lists(document.get(), roles.get()));
    PyRef remaining = NB_TRY_PY(checked(PyList_New(0)));
    PyRef current = NB_TRY_PY(checked(PyList_GetSlice(lists.current.get(), 0, PY_SSIZE_T_MAX)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(current.get()); ++i) {
      PyObject* role = PyList_GET_ITEM(current.get(), i);
      const int revoked = PySequence_Contains(lists.requested, role);
      if (revoked < 0) return nullptr;
      if (revoked == 0 && PyList_Append(remaining.get(), role) != 0) return nullptr;
    }
    NB_TRY_PY(set_roles(document.get(), remaining.get()));
    store_user_record_best_effort(connection, c.key, document.get());
    return ok_reply();
  });
}

PyObject* roles_info_command(PyObject* command) {
  PyRef selector = NB_TRY_PY(optional_entry(command, "rolesInfo"));
  bool show = false;
  if (selector && PyDict_Check(selector.get())) {
    show = NB_TRY_PY(get_bool_or_default(selector.get(), "showBuiltinRoles", false));
  } else if (selector && PyLong_Check(selector.get())) {
    int overflow = 0;
    if (PyLong_AsLongLongAndOverflow(selector.get(), &overflow) == 1 && overflow == 0) {
      show = NB_TRY_PY(get_bool_or_default(command, "showBuiltinRoles", false));
    }
  }
  PyRef roles = PyRef::steal(PyList_New(0));
  if (!roles) return nullptr;
  const std::span<const std::string_view> names =
      show ? std::span<const std::string_view>(BUILTIN_ROLES) : std::span<const std::string_view>();
  for (std::string_view name : names) {
    PyRef role = PyRef::steal(PyDict_New());
    if (!role || !put(role.get(), "role", new_str(name)) ||
        !put(role.get(), "db", new_str("admin")) || !put(role.get(), "isBuiltin", new_bool(true)) ||
        !put(role.get(), "roles", PyList_New(0)) ||
        !put(role.get(), "inheritedRoles", PyList_New(0)) ||
        PyList_Append(roles.get(), role.get()) != 0) {
      return nullptr;
    }
  }
  PyRef reply = PyRef::steal(PyDict_New());
  if (!reply || !put(reply.get(), "roles", roles.release()) ||
      !put(reply.get(), "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace nimbat::py
