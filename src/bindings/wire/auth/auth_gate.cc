#include "bindings/wire/auth/auth_gate.h"

#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/auth/auth_support.h"
#include "bindings/wire/base/request_fields.h"

namespace nimbat::py {
namespace {

constexpr std::string_view DEFAULT_DB = "test";

// The gate reads outside input and raises nothing: every failed lookup or conversion is absent.
PyRef item(PyObject* container, const char* key) {
  if (container == nullptr) return {};
  PyObject* value = nullptr;
  if (PyDict_Check(container)) {
    value = Py_XNewRef(PyDict_GetItemString(container, key));
  } else {
    value = PyMapping_GetItemString(container, key);
  }
  if (value == nullptr) PyErr_Clear();
  return PyRef::steal(value);
}

std::optional<std::string> text_item(PyObject* container, const char* key) {
  return text_or_none(item(container, key).get());
}

// The database of a namespace text "<db>.<collection>": the part before its first dot.
std::optional<std::string> namespace_db(const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  const size_t dot = ns->find('.');
  if (dot == std::string::npos) return std::nullopt;
  return ns->substr(0, dot);
}

// Calls visit(element) for each element of a list (or list subclass).
template <class Visit>
void for_each_in_list(PyObject* list, Visit visit) {
  if (list == nullptr || !PyList_Check(list)) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(list, i));
    visit(element.get());
  }
}

void add_use(CommandUses& scope, std::string db, wire::CommandRight right) {
  wire::DatabaseUse use{std::move(db), right};
  for (const wire::DatabaseUse& known : scope.uses) {
    if (known == use) return;
  }
  scope.uses.push_back(std::move(use));
}

void add_bulk_write_uses(CommandUses& scope, PyObject* command, PyObject* sequences) {
  // The handler writes only into the nsInfo namespaces and never into "$db" (drivers send the
  // command to admin); without any namespace it is checked against "$db".
  auto add_entry = [&](PyObject* entry) {
    // A namespace without a dot names a collection of the command's database.
    const std::optional<std::string> ns = text_item(entry, "ns");
    if (!ns) return;
    add_use(scope, namespace_db(ns).value_or(scope.db), scope.right);
  };
  for_each_in_list(item(command, "nsInfo").get(), add_entry);
  for_each_in_list(item(sequences, "nsInfo").get(), add_entry);
  if (scope.uses.empty()) add_use(scope, scope.db, scope.right);
}

void add_rename_uses(CommandUses& scope, PyObject* command) {
  // The handler works on the two namespaces and never on "$db" (drivers send it to admin).
  for (const char* field : {"renameCollection", "to"}) {
    if (auto db = namespace_db(text_item(command, field)))
      add_use(scope, std::move(*db), scope.right);
  }
  if (scope.uses.empty()) add_use(scope, scope.db, scope.right);
}

void add_aggregate_uses(CommandUses& scope, PyObject* command) {
  add_use(scope, scope.db, scope.right);
  for_each_in_list(item(command, "pipeline").get(), [&](PyObject* stage) {
    if (!PyDict_Check(stage)) return;
    // The operations of every connection: the right the currentOp command asks.
    if (PyRef current = item(stage, "$currentOp")) {
      add_use(scope, std::string(wire::SERVER_DB), wire::CommandRight::SERVER);
    }
    // Both stages write into the command's database; a database the stage names needs the
    // right as well.
    if (PyRef out = item(stage, "$out")) {
      add_use(scope, scope.db, wire::CommandRight::WRITE);
      if (auto db = text_item(out.get(), "db"))
        add_use(scope, std::move(*db), wire::CommandRight::WRITE);
    }
    if (PyRef merge = item(stage, "$merge")) {
      add_use(scope, scope.db, wire::CommandRight::WRITE);
      PyRef into = item(merge.get(), "into");
      if (auto db = text_item(into.get(), "db"))
        add_use(scope, std::move(*db), wire::CommandRight::WRITE);
    }
  });
}

void add_users_info_uses(CommandUses& scope, PyObject* command) {
  add_use(scope, scope.db, scope.right);
  PyRef selector = item(command, "usersInfo");
  if (selector && PyDict_Check(selector.get())) {
    if (auto db = text_item(selector.get(), "db")) add_use(scope, std::move(*db), scope.right);
  }
}

void add_data_size_uses(CommandUses& scope, PyObject* command) {
  add_use(scope, scope.db, scope.right);
  if (auto db = namespace_db(text_item(command, "dataSize"))) {
    add_use(scope, std::move(*db), scope.right);
  }
}

// A cursor id as commands carry it (an int or Int64); nullopt for anything else.
std::optional<uint64_t> cursor_id(PyObject* value) {
  if (value == nullptr || !PyLong_Check(value)) return std::nullopt;
  const long long id = PyLong_AsLongLong(value);
  if (id == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (id <= 0) return std::nullopt;
  return static_cast<uint64_t>(id);
}

// A cursor answers only in its own database: a cursor id from another database is refused there.
void add_cursor_uses(CommandUses& scope, PyObject* command, const CursorNamespace& cursors) {
  add_use(scope, scope.db, scope.right);
  if (!cursors) return;
  auto add_cursor = [&](PyObject* value) {
    const std::optional<uint64_t> id = cursor_id(value);
    if (!id) return;
    const std::optional<std::string> ns = cursors(*id);
    if (!ns) return;
    add_use(scope, namespace_db(ns).value_or(*ns), scope.right);
  };
  if (scope.name == "getMore") {
    add_cursor(item(command, "getMore").get());
  } else {
    for_each_in_list(item(command, "cursors").get(), add_cursor);
  }
}

// Whether a listDatabases command asks for every database: authorizedDatabases given and false.
bool asks_every_database(PyObject* command) {
  PyRef flag = item(command, "authorizedDatabases");
  if (!flag) return false;
  const int truth = PyObject_IsTrue(flag.get());
  if (truth < 0) PyErr_Clear();
  return truth == 0;
}

}  // namespace

CommandUses command_uses(const wire::CommandSpec* spec, std::string name, std::string db,
                         PyObject* command, PyObject* sequences, const CursorNamespace& cursors) {
  CommandUses scope;
  scope.name = std::move(name);
  scope.db = std::move(db);
  scope.spec = spec;
  // A command the table does not know needs a right no role but root holds.
  scope.right = scope.spec != nullptr ? scope.spec->right : wire::CommandRight::ROOT;
  using enum wire::CommandNamespaces;
  switch (scope.spec != nullptr ? scope.spec->namespaces : OWN_DB) {
    case BULK_WRITE:
      add_bulk_write_uses(scope, command, sequences);
      break;
    case RENAME:
      add_rename_uses(scope, command);
      break;
    case AGGREGATE:
      add_aggregate_uses(scope, command);
      break;
    case USERS_INFO:
      add_users_info_uses(scope, command);
      break;
    case DATA_SIZE:
      add_data_size_uses(scope, command);
      break;
    case CURSORS:
      add_cursor_uses(scope, command, cursors);
      break;
    case SERVER:
    case DATABASE_LIST:
      add_use(scope, std::string(wire::SERVER_DB), scope.right);
      break;
    case OWN_DB:
      add_use(scope, scope.db, scope.right);
      break;
  }
  return scope;
}

CommandUses command_uses(const CommandLookup& commands, PyObject* command, PyObject* sequences,
                         const CursorNamespace& cursors) {
  std::string name;
  std::string db(DEFAULT_DB);
  if (command != nullptr && PyDict_Check(command)) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (PyDict_Next(command, &position, &key, &value)) name = text_or_none(key).value_or("");
    if (auto text = text_item(command, "$db")) db = std::move(*text);
  }
  const wire::CommandSpec* spec = commands ? commands(name) : nullptr;
  return command_uses(spec, std::move(name), std::move(db), command, sequences, cursors);
}

std::optional<std::string> gate_refusal(const AuthState& state, const CommandUses& scope,
                                        PyObject* command) {
  if (wire::has_flag(scope.spec, wire::OPEN)) return std::nullopt;
  const std::optional<std::vector<wire::RoleGrant>> grants = state.login_grants();
  // Any logged-in user may list the databases its roles reach (the handler leaves out the
  // others), unless it asks for every one with authorizedDatabases: false.
  if (scope.spec != nullptr && scope.spec->namespaces == wire::CommandNamespaces::DATABASE_LIST &&
      grants && !wire::may_run_server_wide(*grants) && !asks_every_database(command)) {
    return std::nullopt;
  }
  return wire::authorize_command(scope.name, scope.spec, scope.uses, grants);
}

std::optional<std::string> gate_refusal(const AuthState& state, const CommandLookup& commands,
                                        PyObject* command, PyObject* sequences,
                                        const CursorNamespace& cursors) {
  return gate_refusal(state, command_uses(commands, command, sequences, cursors), command);
}

}  // namespace nimbat::py
