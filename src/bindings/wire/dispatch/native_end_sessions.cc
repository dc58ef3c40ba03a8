/*
 * Reads the command's array of session ids into keys while the request is parsed, then removes
 * those sessions' stored rows and registry entries inside run_natively. The parsed request carries
 * the keys from the first phase to the second. Any step that cannot go on yields nullopt, and
 * those steps all come before the registry's table is changed.
 */
#include "bindings/wire/dispatch/native_end_sessions.h"

#include <memory>

#include "bindings/client/session_records.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/durable_sessions.h"
#include "bindings/wire/sessions/registries.h"

namespace nimbat::py {
namespace {

// The keys of the sessions `ids` names, or false for a value the dispatcher reads otherwise (see
// the header).
bool read_ids(const bson::RawElement& ids, NativeEndSessionsRequest& request) {
  if (ids.kind != bson::Kind::Array) return false;
  const std::optional<bson::RawDocument> array = ids.as_document();
  if (!array) return false;
  auto it = array->iter();
  while (true) {
    auto element = it.next();
    // An empty outer result means the BSON could not be read, an empty inner one the end of the
    // array; so [] returns true with no keys.
    if (!element) return false;
    if (!*element) return true;
    std::optional<std::string> key = uuid_session_key(**element);
    // Keys pushed before a bad item stay in the request, which the caller then discards whole.
    if (!key) return false;
    request.keys.push_back(std::move(*key));
  }
}

}  // namespace

std::optional<NativeEndSessionsRequest> native_end_sessions_command(
    std::string_view name, const bson::RawElement& command) {
  if (name != "endSessions") return std::nullopt;
  NativeEndSessionsRequest request;
  if (!read_ids(command, request)) return std::nullopt;
  return request;
}

// read_request takes the generic fields itself, so only what it does not know arrives here.
bool read_end_sessions_field(const bson::RawElement&, NativeEndSessionsRequest&) { return false; }

std::optional<bson::Document> native_end_sessions_reply(
    ContextData& data, const std::string& db, const std::optional<std::string>& session_key,
    const NativeEndSessionsRequest& request, const wire::OpMsg& msg) {
  PyObject* registry = data.session_registry.get();
  if (!is_native_session_registry(registry)) return std::nullopt;
  // This shared pointer keeps the database alive through the removal below.
  const std::shared_ptr<engine::Database> database = opened_client_database(data);
  if (!database) return std::nullopt;
  const NativeFiling filing{"command", nullptr, "commands", "endSessions"};
  // The namespace is the database alone, since the command's value is an array and names no
  // collection.
  return run_natively(data, session_key, db, msg, filing,
                      [&](OperationContext&) -> std::optional<bson::Document> {
                        std::vector<std::string> rows;
                        rows.reserve(request.keys.size());
                        for (const std::string& key : request.keys) {
                          rows.push_back(session_row_key(key));
                        }
                        if (!rows.empty() && !remove_session_records(*database, rows)) {
                          return std::nullopt;
                        }
                        end_sessions_natively(registry, request.keys);
                        bson::Document reply;
                        reply.append("ok", 1.0);
                        return reply;
                      });
}

}  // namespace nimbat::py
