// The authorization gate: run by the dispatcher on every command when the server requires
// authentication, before anything of the command runs (dispatch.h lists the order of the checks).
//
// The gate authorises every database a command touches, not only its "$db", as the command's table
// entry says (command_spec.h):
//   bulkWrite         "$db" and the database of every nsInfo namespace (body or document sequence)
//   renameCollection  the databases of the source and target namespaces
//   aggregate         "$db"; with a $out or $merge stage also a write right on the target's
//                     database (the command's own, and any database the stage names)
//   usersInfo         "$db" and the database of a {user, db} form
//   dataSize          "$db" and the database of its namespace
//   getMore           "$db" and the database of the cursor it names
//   killCursors       "$db" and the databases of the cursors it names
//   server-wide ones  "admin", whatever "$db" says (roles.h)
// every other command its "$db" ("test" when absent or not a str), with the right its entry names
// (a command without an entry needs root). listDatabases is let through
// for any logged-in user that does not ask for every database (authorizedDatabases: false); the
// handler then lists only the databases the user's roles reach.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/auth/roles.h"

namespace nimbat::py {

class AuthState;

// The namespace of an open cursor by id, nullopt for an unknown one; raises nothing.
using CursorNamespace = std::function<std::optional<std::string>(uint64_t)>;
// The command table's entry for a command name, nullptr for a name it does not know.
using CommandLookup = std::function<const wire::CommandSpec*(std::string_view)>;

// A command as the gate reads it. Never raises: failed lookups count as absent.
struct CommandUses {
  std::string name;  // the first key when it is a str, else empty
  std::string db;    // "$db" when a str, else "test"
  const wire::CommandSpec* spec = nullptr;
  wire::CommandRight right = wire::CommandRight::ROOT;  // the command's own
  std::vector<wire::DatabaseUse> uses;
};
// `commands` finds the command's table entry; `command` is the decoded body (any object);
// `sequences` the document sequences of an OP_MSG ({identifier: [documents]}) or nullptr;
// `cursors` finds the cursors of getMore and killCursors (none are known without it).
CommandUses command_uses(const CommandLookup& commands, PyObject* command, PyObject* sequences,
                         const CursorNamespace& cursors = {});
// The same for a command whose name, table entry and database (its "$db" when a str, else "test")
// its reader has already found.
CommandUses command_uses(const wire::CommandSpec* spec, std::string name, std::string db,
                         PyObject* command, PyObject* sequences, const CursorNamespace& cursors);

// The gate's decision for the connection's current login: nullopt to dispatch, else the refusal
// text (code 13, "Unauthorized").
std::optional<std::string> gate_refusal(const AuthState& state, const CommandLookup& commands,
                                        PyObject* command, PyObject* sequences,
                                        const CursorNamespace& cursors = {});
// The same for the uses `scope` of `command` read already.
std::optional<std::string> gate_refusal(const AuthState& state, const CommandUses& scope,
                                        PyObject* command);

}  // namespace nimbat::py
