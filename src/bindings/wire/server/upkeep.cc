/*
 * Runs the wire server's upkeep for a local client: one thread deletes expired documents at
 * intervals, and the client's own oplog trimmer is given the server's bound. The object and the
 * thread share a stop signal, which the thread checks while it sleeps and hands to each pass. The
 * thread borrows the client, so the destructor joins it before the members that keep the client
 * alive are released.
 */
#include "bindings/wire/server/upkeep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/oplog_upkeep.h"
#include "bindings/wire/services/api.h"
#include "common/stop_signal.h"

namespace nimbat::py {

using namespace std::chrono_literals;

// Defined here so that the header needs only the name and not the stop signal's own header.
struct ServerUpkeep::Signal : StopSignal {};

namespace {

// The pending Python exception as "Type: message", cleared.
std::string take_python_error_text() {
  PyRef exception = take_pending_exception();
  if (!exception) return "unknown error";
  std::string text = _PyType_Name(Py_TYPE(exception.get()));
  PyRef message = PyRef::steal(PyObject_Str(exception.get()));
  // str() of an exception may itself raise; then the type name alone is returned, and the
  // PyErr_Clear below drops the second error.
  if (auto shown = message ? to_str(message.get()) : Fallible<std::string_view>(error_set())) {
    text += ": " + std::string(*shown);
  }
  PyErr_Clear();
  return text;
}

// Writes to the server's log (without the GIL), as a warning, each failure once while it repeats.
class UpkeepFailureLog {
 public:
  UpkeepFailureLog(std::shared_ptr<ServerLog> log, std::string what)
      : log_(std::move(log)), what_(std::move(what)) {}
  void failed(const std::string& reason) {
    // Only a change of reason is written: failures A, A, B, A give three entries. A success clears
    // `last_`, so the same failure is reported again if it comes back.
    if (reason == last_) return;
    last_ = reason;
    if (log_) log_->write(LogSeverity::WARNING, "STORAGE", "upkeep", what_ + " failed: " + reason);
  }
  void succeeded() { last_.clear(); }

 private:
  std::shared_ptr<ServerLog> log_;
  std::string what_;
  std::string last_;
};

void monitor_ttl(std::shared_ptr<ServerUpkeep::Signal> signal, PyObject* client,
                 std::shared_ptr<const ParameterNumbers> parameters,
                 std::shared_ptr<ServerLog> log) {
  UpkeepFailureLog failures(std::move(log), "deleting expired documents");
  auto sleep_seconds = [&] {
    const int64_t seconds = parameters ? parameters->get("ttlMonitorSleepSecs")
                                             .value_or(ServerUpkeep::DEFAULT_TTL_MONITOR_SLEEP_SECS)
                                       : ServerUpkeep::DEFAULT_TTL_MONITOR_SLEEP_SECS;
    // At least one second, so a parameter of 0 or less cannot make the passes run without a pause.
    return std::chrono::seconds(std::max<int64_t>(seconds, 1));
  };
  // Counting from the start of the thread puts the first pass one full sleep after it.
  auto last_pass = std::chrono::steady_clock::now();
  for (;;) {
    // The sleep is measured anew every second, so a changed parameter counts at once.
    for (;;) {
      // Example: if 60 is lowered to 10 when 25 seconds have gone by, the next round finds the due
      // time already past and the pass starts within about a second.
      const auto due = last_pass + sleep_seconds();
      const auto now = std::chrono::steady_clock::now();
      if (now >= due) break;
      if (signal->stopped_within(std::min<std::chrono::steady_clock::duration>(due - now, 1s))) {
        return;
      }
    }
    // PyGILState_Ensure must not be called once the interpreter is shutting down, so the thread
    // leaves instead.
    if (signal->stopped() || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    // Filled under the GIL but logged after its release, so writing the log does not hold up
    // Python threads.
    std::string failure;
    {
      PyGILState_STATE gil = PyGILState_Ensure();
      if (!reap_expired_everywhere(client, signal->flag())) {
        failure = take_python_error_text();
      }
      PyGILState_Release(gil);
    }
    if (failure.empty()) {
      failures.succeeded();
    } else {
      failures.failed(failure);
    }
    // Taken after the pass, so a pass of 90 seconds with a sleep of 60 is still followed by a full
    // 60 seconds of rest.
    last_pass = std::chrono::steady_clock::now();
  }
}

}  // namespace

Fallible<std::unique_ptr<ServerUpkeep>> ServerUpkeep::start(PyObject* local_client,
                                                            PyObject* param_store,
                                                            uint64_t oplog_max_bytes,
                                                            std::shared_ptr<ServerLog> log) {
  std::unique_ptr<ServerUpkeep> upkeep(new ServerUpkeep());
  // Made before the first return, because request_stop() and the destructor use it even when
  // nothing was started.
  upkeep->signal_ = std::make_shared<Signal>();
  PyTypeObject* client_type = tarn_local_client_type();
  if (client_type == nullptr) return error_set();
  // An exact type test: an instance of a subclass also gets an object with nothing running.
  if (!Py_IS_TYPE(local_client, client_type)) return upkeep;
  const ClientData& client = ClientObject::of(local_client)->data;
  if (!client.database) return upkeep;
  upkeep->client_ = PyRef::borrow(local_client);

  // The client's own trimmer keeps the oplog, within the server's bound while the server runs.
  upkeep->oplog_ = client.oplog_upkeep;
  if (upkeep->oplog_) upkeep->oplog_->override_bound(oplog_max_bytes);
  // The parameters are looked up here, on the calling thread with the GIL. If the thread cannot be
  // made, the early return destroys `upkeep`, which lifts the oplog bound again.
  upkeep->ttl_monitor_ = NB_TRY(spawn_named_thread(
      "nimbat-ttl", [signal = upkeep->signal_, client = local_client,
                     parameters = parameter_numbers(param_store), log = std::move(log)]() mutable {
        monitor_ttl(std::move(signal), client, std::move(parameters), std::move(log));
      }));
  return upkeep;
}

void ServerUpkeep::request_stop() { signal_->raise_stop(); }

ServerUpkeep::~ServerUpkeep() {
  signal_->raise_stop();
  {
    // The TTL monitor may be waiting for the GIL to start a pass.
    GilRelease released;
    // Not joinable when start() returned before making the thread.
    if (ttl_monitor_.joinable()) ttl_monitor_.join();
  }
  if (oplog_) oplog_->override_bound(0);
}

}  // namespace nimbat::py
