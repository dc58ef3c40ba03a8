// What authentication keeps per connection, and what the authentication and user commands need
// from their connection. The connection context owns one AuthState and implements
// AuthConnection over its own fields (the host package's objects, its address, its client).
//
// AuthState's fields each have their own mutex, held for one read or write only and never while
// Python code runs, so the gate, connectionStatus and logout may read and clear it from any
// thread that handles the connection.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/auth/roles.h"
#include "bindings/wire/auth/scram.h"
#include "bindings/wire/services/api.h"

namespace nimbat::py {

class AuthState {
 public:
  // The SCRAM conversation between saslStart and saslContinue: at most one per connection.
  std::optional<wire::ScramConversation> take_conversation();
  void store_conversation(wire::ScramConversation conversation);

  std::optional<std::string> user() const;
  std::optional<std::string> db() const;
  std::vector<wire::RoleGrant> roles() const;
  // The grants of the logged-in user, or nullopt before login (the gate's view).
  std::optional<std::vector<wire::RoleGrant>> login_grants() const;

  void set_user(std::optional<std::string> user);
  void set_db(std::optional<std::string> db);
  void set_roles(std::vector<wire::RoleGrant> roles);
  // logout: user, db, roles and the login's store entry cleared, each under its own lock.
  void clear();

  // The user document a SCRAM login logged in as: its key in the user store and the text of its
  // "userId" (empty when it has none). Later commands read the document again through it, so
  // that a change of the user's roles, or its removal (also when a user of the same name is made
  // again), reaches a connection that is already logged in. A login set by other means (Python
  // code setting the fields) has none and is left as it was set.
  struct StoredLogin {
    std::string key;
    std::string user_id;
  };
  std::optional<StoredLogin> stored_login() const;
  void set_stored_login(std::optional<StoredLogin> login);

 private:
  mutable std::mutex conversation_mutex_;
  std::optional<wire::ScramConversation> conversation_;  // guarded by conversation_mutex_
  mutable std::mutex user_mutex_;
  std::optional<std::string> user_;  // guarded by user_mutex_
  mutable std::mutex db_mutex_;
  std::optional<std::string> db_;  // guarded by db_mutex_
  mutable std::mutex roles_mutex_;
  std::vector<wire::RoleGrant> roles_;  // guarded by roles_mutex_
  mutable std::mutex stored_login_mutex_;
  std::optional<StoredLogin> stored_login_;  // guarded by stored_login_mutex_
};

// The login the command running on this thread acts for, "<db>.<user>" as users are filed, or
// none when the server requires no authentication, the connection has not logged in, or no
// command runs. What a command leaves behind for later commands (a cursor) remembers it as its
// owner. The dispatcher puts it in the command's operation context (operation_context.h).
const std::optional<std::string>& current_command_login();

// The connection as the saslStart, saslContinue and user-admin handlers see it. Every method is
// called with the GIL held; Python objects come back borrowed from the connection (valid while
// it lives) or as new references where the type says so.
class AuthConnection {
 public:
  virtual ~AuthConnection() = default;

  virtual AuthState& auth_state() = 0;
  // The host package's `_USER_STORE` and `_USER_STORE_LOCK` (CachedImports), borrowed. Before the
  // dispatcher loaded them: RuntimeError "CachedImports not initialized -- dispatch() has not run
  // on this context yet (lazy init happens on first rs_dispatch call)".
  virtual Fallible<PyObject*> user_store() = 0;
  virtual Fallible<PyObject*> user_store_lock() = 0;
  // The audit object: CachedImports' `audit_mod`, else the module nimbat.audit. Borrowed.
  virtual Fallible<PyObject*> audit_object() = 0;
  // str() of the connection's address; the empty text when that fails (no exception left set).
  virtual std::string remote_address() = 0;
  // ConnectionContext.tarn_client: the storage client the users table lives in (new reference).
  virtual Fallible<PyRef> tarn_client() = 0;
  // Whether the server checks every command against the user's roles (auth_required). Then role
  // assignments are checked against the caller's own grants and usersInfo lists only users of
  // databases the caller may list.
  virtual bool authorization_enforced() = 0;
  // Writes a login, or a failed one with why, to the server's log (nothing for a connection
  // without a server).
  virtual void log_login(bool /*succeeded*/, std::string_view /*user*/, std::string_view /*db*/,
                         std::string_view /*detail*/) {}
};

}  // namespace nimbat::py
