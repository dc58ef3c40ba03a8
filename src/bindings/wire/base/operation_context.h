// The operation context: everything the code serving one request needs to know about the command
// it runs, in one object per command, found through one thread-local pointer (current_operation).
//
//   running      the connection the request came on (running_command.h), none for a call from
//                Python that no connection made
//   login        the login the command acts for (current_command_login, auth_connection.h)
//   statement    the transaction whose statement the command runs, as the sessions layer's
//                record (current_statement_transaction, transactions.h); this layer keeps it
//                without knowing what it is
//   interrupt    what may stop its work: killOp's flag, maxTimeMS's deadline, the client going
//   args         the generic arguments the dispatcher parsed from the command (generic_args.h),
//                so no handler reads `$db` or `lsid` again
//
// Two installers make them. The connection installs one holding only the running command around
// each request, before it is read; the dispatcher installs the command's own inside it, once it
// knows who asks, taking the running command from the one around it and adding the login, then
// the kill flag and the deadline once the operation has started. An OperationScope installs a
// context for the calling thread and puts the one around it back when it ends, so a command run
// from inside another leaves the outer one as it found it.
//
// The engine's long loops see the context as the Interrupt they ask (common/interrupt.h) only
// while the dispatcher lets the handler work under an InterruptScope of it: the bookkeeping after
// the handler is never cut short by a check. The waits at the transaction gate, before the
// handler, ask the context itself (current_operation): a command killed or out of time stops
// waiting there, and is answered by why, as one stopped in its handler is.
//
// Three things stop a command, tried in this order at each check:
//   killed       killOp named the command's operation (the tracker's kill flag)
//   time limit   the command's maxTimeMS passed
//   client gone  its connection was closed by the client (or broke), or the server is stopping:
//                nobody is left to take the answer
// A check costs an atomic load; every CLOCK_EVERY checks it also reads the clock, and at most
// every PROBE_INTERVAL it asks the connection's socket whether the client is still there (a
// non-blocking poll, so the answer does not depend on how the connection loop reads). The first
// reason found stays. The dispatcher answers a stopped command by its reason: Interrupted (11601),
// MaxTimeMSExpired (50); a gone client gets nothing, as there is nobody to send it to.
//
// A context belongs to the thread that installed it: nothing in it is shared, except the kill
// flag, which killOp sets from another thread.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/wire/base/running_command.h"
#include "common/interrupt.h"

namespace nimbat::py {

struct GenericArgs;

class OperationContext final : public Interrupt {
 public:
  enum class Reason : uint8_t { NONE, KILLED, TIME_LIMIT, CLIENT_GONE };
  using Clock = std::chrono::steady_clock;

  static constexpr uint32_t CLOCK_EVERY = 64;
  static constexpr std::chrono::milliseconds PROBE_INTERVAL{20};

  // A connection's request before it is dispatched: `running` outlives the context.
  explicit OperationContext(const RunningCommand* running);
  // A dispatched command acting for `login`, on the connection of `enclosing` (the context around
  // it, null when there is none). Its statement starts empty: a command run from inside another
  // is a statement of a transaction only when it entered as one.
  OperationContext(const OperationContext* enclosing, std::optional<std::string> login);
  OperationContext(const OperationContext&) = delete;
  OperationContext& operator=(const OperationContext&) = delete;

  // What stops the work from now on: `killed` may be null (no operation to kill); `deadline`
  // none for no time limit.
  void set_limits(std::shared_ptr<const std::atomic<bool>> killed,
                  std::optional<Clock::time_point> deadline);

  const RunningCommand* running() const { return running_; }
  const std::optional<std::string>& login() const { return login_; }
  // Borrowed: whoever sets it holds the record until it clears it.
  PyObject* statement() const { return statement_; }
  void set_statement(PyObject* statement) { statement_ = statement; }

  // Borrowed, as the statement: the dispatcher's parse of `command`, held until the command is
  // answered.
  void set_generic_args(const GenericArgs* args, PyObject* command) {
    args_ = args;
    args_command_ = command;
  }
  // The parse of `command`, or null when the context holds none of this very document (a handler
  // called directly, or with a document another command made for it).
  const GenericArgs* generic_args_of(PyObject* command) const {
    return command != nullptr && command == args_command_ ? args_ : nullptr;
  }

  bool stop_requested() override;
  // The same check with the clock read and the client probed at once, whatever the count of
  // checks: for a wait, which looks seldom, so a time limit passing or a client going is seen at
  // its next look, and a start about to take its turn knows its client is still there.
  bool stop_requested_now();
  // When the time limit passes; none without one. A wait wakes then to look.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Why the work was stopped; NONE while no check has said stop.
  Reason reason() const { return reason_; }

 private:
  // Each sets the reason when it finds its own.
  bool killed();
  bool out_of_time(Clock::time_point now);
  bool client_gone();

  const RunningCommand* running_ = nullptr;
  std::optional<std::string> login_;
  PyObject* statement_ = nullptr;
  const GenericArgs* args_ = nullptr;
  PyObject* args_command_ = nullptr;
  std::shared_ptr<const std::atomic<bool>> killed_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point next_probe_;
  uint32_t calls_ = 0;
  Reason reason_ = Reason::NONE;
};

// Makes `operation` the calling thread's until destroyed; the one it replaced comes back then.
class OperationScope {
 public:
  explicit OperationScope(OperationContext& operation);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  OperationContext* outer_;
};

// The context of the command running on this thread; null outside every command.
OperationContext* current_operation();

// The deadline a command's maxTimeMS sets from now: none for an absent field or 0. `max_time_ms`
// is the field's value when given.
std::optional<OperationContext::Clock::time_point> deadline_after(int64_t max_time_ms);

}  // namespace nimbat::py
