/*
 * Decides whether a numbered write of a session runs or is answered from what the session registry
 * remembers, and records how it ended. `claim_retryable_write` fills the claim only when the
 * command is to run; the caller then passes that claim to `keep_retryable_write_reply` with the
 * command's reply. There the durable record is finished before the registry is told, because the
 * registry must learn whether the data file holds the reply too.
 */
#include "bindings/wire/sessions/retryable_writes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/python_codec.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/durable_sessions.h"

namespace nimbat::py {
namespace {

// The command's name and namespace (its database `db` and the collection it names), which a retry
// repeats unchanged. A value that is not a str counts as empty.
std::string command_identity(std::string_view name, PyObject* command, PyObject* db) {
  std::string identity(name);
  auto append = [&](PyObject* value) {
    // The separator goes in before the value is checked, so an unusable value still leaves its
    // empty place. It also keeps database "a" with collection "bc" apart from "ab" with "c".
    identity.push_back('\0');
    if (value == nullptr || !PyUnicode_Check(value)) return;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return;
    }
    identity.append(text, static_cast<size_t>(size));
  };
  append(db);
  Py_ssize_t pos = 0;
  PyObject* first_key = nullptr;
  PyObject* first_value = nullptr;
  // The collection is taken from the first entry of the command dict, so this relies on the dict
  // keeping the command's key order. An empty dict appends an empty name.
  append(PyDict_Next(command, &pos, &first_key, &first_value) ? first_value : nullptr);
  return identity;
}

// Shared by the refusals that differ only in `why`; the result goes through `checked`, which takes
// care of a failed build.
PyObject* outcome_unknown(int64_t number, std::string_view why) {
  return error_reply(wire::code::INCOMPLETE_TRANSACTION_HISTORY,
                     "The outcome of the earlier attempt of the retryable write with txnNumber " +
                         std::to_string(number) + " is not known (" + std::string(why) +
                         "); this attempt was not executed");
}

}  // namespace

Fallible<PyRef> claim_retryable_write(PyObject* registry, std::string_view name, PyObject* command,
                                      PyObject* db, const std::string& session, int64_t number,
                                      RetryableWriteClaim& claim) {
  std::string identity = command_identity(name, command, db);
  WriteClaim answer = session_claim_write(registry, session, number, identity);
  switch (answer.outcome) {
    case WriteClaimOutcome::RUN:
      // Only this outcome touches the claim. In the others its session stays as the caller passed
      // it, and an empty one makes the later settling a no-op.
      claim.session = session;
      claim.number = number;
      claim.record = std::make_unique<RetryableWriteRecord>(
          session_row_key(session), number, identity, session_timeout_seconds(registry));
      // Moved last, since the record above is built from the same string.
      claim.command = std::move(identity);
      return PyRef();
    case WriteClaimOutcome::KEPT_REPLY:
      return document_to_python(answer.reply);
    case WriteClaimOutcome::RUNNING:
      return checked(outcome_unknown(number, "it is still running"));
    case WriteClaimOutcome::NOT_KEPT:
      return checked(outcome_unknown(number, "its reply was not kept"));
    case WriteClaimOutcome::OTHER_COMMAND:
      return checked(outcome_unknown(number, "the txnNumber was used by another command"));
    case WriteClaimOutcome::OLDER:
      return checked(transaction_too_old(number, answer.newer));
  }
  return PyRef();
}

PyRef keep_retryable_write_reply(PyObject* ctx, RetryableWriteClaim& claim, PyRef reply) {
  if (claim.session.empty()) return reply;
  // The caller's claim is emptied first, so a second call with it returns the reply untouched and
  // settles nothing.
  RetryableWriteClaim settled = std::exchange(claim, RetryableWriteClaim{});
  std::optional<std::vector<uint8_t>> encoded;
  // An empty reply, one that is not a dict, or one that fails to encode leaves `encoded` unset,
  // and the number is then settled without a reply.
  if (reply && PyDict_Check(reply.get())) {
    std::vector<uint8_t> bytes;
    if (append_document(reply.get(), bytes)) {
      bytes.shrink_to_fit();
      encoded = std::move(bytes);
    } else {
      PyErr_Clear();
    }
  }
  // The bound covers identity and reply together: with a 30-byte identity, a reply of 65506 bytes
  // is kept and one of 65507 is not. This comes before `finish`, so the record gets the same
  // decision as the registry.
  if (encoded && settled.command.size() + encoded->size() > MAX_KEPT_WRITE_REPLY_BYTES) {
    encoded.reset();
  }
  bool durable = false;
  if (settled.record) {
    if (auto done = settled.record->finish(encoded); done) {
      // A commit that succeeded is not enough: there must be a reply to keep, and the record must
      // report its row as written.
      durable = encoded.has_value() && settled.record->row_written();
    } else {
      // The write is not durable (or only part of it is): its reply says so, and a retry is
      // refused rather than told either way.
      encoded.reset();
      PyRef failure = PyRef::steal(error_reply(
          wire::code::INTERNAL_ERROR, engine::DatabaseError(std::move(done).error()).to_string()));
      if (failure) {
        reply = std::move(failure);
      } else {
        PyErr_Clear();
      }
    }
    settled.record.reset();
  }
  auto registry = context_service(ctx, &ContextData::session_registry);
  if (!registry) {
    // Clears the error of the failed lookup, as this function raises nothing. The record has been
    // finished by now, so only the registry's settling is skipped.
    PyErr_Clear();
    return reply;
  }
  // After a failed commit `encoded` is empty and `durable` false here, which is what gets a retry
  // of the number refused.
  session_settle_write(registry->get(), settled.session, settled.number, std::move(encoded),
                       durable);
  return reply;
}

// With 7 as the session's newest number, a command numbered 5 is told that 5 is less than last
// txnNumber 7.
PyObject* transaction_too_old(int64_t number, int64_t newest) {
  return error_reply(wire::code::TRANSACTION_TOO_OLD,
                     "txnNumber " + std::to_string(number) + " is less than last txnNumber " +
                         std::to_string(newest) + " seen in session");
}

}  // namespace nimbat::py
