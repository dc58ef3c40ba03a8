// What the server knows of one command before it runs it: its handler and every policy that reads
// the command's name (who may run it, where authorization looks, whether an open transaction keeps
// it out, whether a retry may answer it, how it is counted and shown). The table of them lives
// with the handlers (commands/registry.h); the layers below are handed the entry of the command
// they act on, and a command without one (served by the host package) has every policy's default.
//
#pragma once

#include <cstdint>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::wire {

// The handler contract is the registry's (commands/registry.h).
using CommandHandler = PyObject* (*)(PyObject* ctx, PyObject* command, PyObject* sequences);

// The right a role needs on a database to run the command there. A role grants a set of rights
// (roles.h); root grants them all.
enum class CommandRight : uint8_t {
  READ,               // read, readWrite, dbAdmin, dbOwner
  WRITE,              // readWrite, dbOwner
  DB_ADMIN,           // dbAdmin, dbOwner
  WRITE_OR_DB_ADMIN,  // readWrite, dbAdmin, dbOwner: collections and indexes are made and dropped
                      // by writers and administrators alike
  USER_ADMIN,         // userAdmin, dbOwner
  ROOT,               // no role but root
  SERVER,             // root on "admin" or "*" only, whatever database the command is sent to
};

// The databases the authorization gate checks beyond the right itself (auth_gate.h).
enum class CommandNamespaces : uint8_t {
  OWN_DB,         // "$db"
  BULK_WRITE,     // the databases of the nsInfo namespaces
  RENAME,         // the databases of the source and target namespaces
  AGGREGATE,      // "$db", and a write right where a $out or $merge stage writes
  USERS_INFO,     // "$db" and the database of a {user, db} selector
  DATA_SIZE,      // "$db" and the database of its namespace
  CURSORS,        // "$db" and the databases of the cursors it names
  SERVER,         // "admin"
  DATABASE_LIST,  // "admin"; any login may list the databases its own roles reach
};

// How the operation list, the profiler and the top statistics count the command.
enum class CommandCount : uint8_t { COMMAND, QUERY, INSERT, UPDATE, REMOVE, GET_MORE };

// The policies that are yes or no.
enum CommandFlag : uint16_t {
  NO_FLAGS = 0,
  // Runs before and after login whatever the roles (the handshake, login and liveness commands).
  OPEN = 1 << 0,
  // Acts only on the caller's own logical session and its transaction: any login may run it.
  OWN_SESSION = 1 << 1,
  // Reaches no collection: runs whatever transaction is open.
  IN_ANY_TRANSACTION = 1 << 2,
  // A write whose retry with the same txnNumber is answered from the first attempt's reply.
  RETRYABLE = 1 << 3,
  // Runs when the session registry has no room for its session: it makes room, or only asks
  // whether the server is there, and keeps nothing of the session.
  WITHOUT_SESSION = 1 << 4,
  // Carries a password that the operation list and the profiler show as "xxx".
  HIDES_PASSWORD = 1 << 5,
  // maxTimeMS is how long a tailable cursor waits for results, not a limit on the work.
  MAX_TIME_IS_AWAIT = 1 << 6,
  // Only reads collections or the catalogue (an aggregate only while no $out or $merge stage
  // writes): outside a transaction it never waits for another session's transaction, reading the
  // last committed state instead.
  READS_ONLY = 1 << 7,
};

constexpr CommandFlag operator|(CommandFlag a, CommandFlag b) {
  return static_cast<CommandFlag>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}

struct CommandSpec {
  std::string_view name;
  CommandHandler handler;
  CommandRight right;
  CommandNamespaces namespaces;
  CommandCount count;
  CommandFlag flags;

  constexpr bool has(CommandFlag flag) const { return (flags & flag) != 0; }
  constexpr bool server_wide() const { return right == CommandRight::SERVER; }
};

// A command's policy flag, the default (no) for a command without an entry.
constexpr bool has_flag(const CommandSpec* spec, CommandFlag flag) {
  return spec != nullptr && spec->has(flag);
}

}  // namespace nimbat::wire
