/*
 * Keeps what a connection knows about its SCRAM handshake and its login, with a separate mutex for
 * each field. Getters return copies, so no lock outlives a call, and a login is written field by
 * field rather than as one atomic step. The gate reads it through login_grants, while the SASL
 * commands write it and refresh_login replaces the roles or clears it.
 */
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/base/operation_context.h"

namespace nimbat::py {

// Emptying the slot under the lock means a conversation can be finished once; a second
// saslContinue gets nullopt.
std::optional<wire::ScramConversation> AuthState::take_conversation() {
  std::lock_guard lock(conversation_mutex_);
  return std::exchange(conversation_, std::nullopt);
}

void AuthState::store_conversation(wire::ScramConversation conversation) {
  std::lock_guard lock(conversation_mutex_);
  conversation_ = std::move(conversation);
}

std::optional<std::string> AuthState::user() const {
  std::lock_guard lock(user_mutex_);
  return user_;
}

std::optional<std::string> AuthState::db() const {
  std::lock_guard lock(db_mutex_);
  return db_;
}

std::vector<wire::RoleGrant> AuthState::roles() const {
  std::lock_guard lock(roles_mutex_);
  return roles_;
}

// nullopt means not logged in, while an empty vector is a login without roles. The two locks are
// taken in turn, never nested.
std::optional<std::vector<wire::RoleGrant>> AuthState::login_grants() const {
  if (!user()) return std::nullopt;
  return roles();
}

void AuthState::set_user(std::optional<std::string> user) {
  std::lock_guard lock(user_mutex_);
  user_ = std::move(user);
}

void AuthState::set_db(std::optional<std::string> db) {
  std::lock_guard lock(db_mutex_);
  db_ = std::move(db);
}

void AuthState::set_roles(std::vector<wire::RoleGrant> roles) {
  std::lock_guard lock(roles_mutex_);
  roles_ = std::move(roles);
}

// A pending conversation is left alone; only the login goes.
void AuthState::clear() {
  set_stored_login(std::nullopt);
  set_user(std::nullopt);
  set_db(std::nullopt);
  set_roles({});
}

std::optional<AuthState::StoredLogin> AuthState::stored_login() const {
  std::lock_guard lock(stored_login_mutex_);
  return stored_login_;
}

void AuthState::set_stored_login(std::optional<StoredLogin> login) {
  std::lock_guard lock(stored_login_mutex_);
  stored_login_ = std::move(login);
}

const std::optional<std::string>& current_command_login() {
  static const std::optional<std::string> nobody;
  const OperationContext* operation = current_operation();
  return operation != nullptr ? operation->login() : nobody;
}

}  // namespace nimbat::py
