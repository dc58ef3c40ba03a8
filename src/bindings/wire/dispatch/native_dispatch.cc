#include "bindings/wire/dispatch/native_dispatch.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/audit_switch.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/session_key.h"
#include "bson/codec.h"
#include "bson/raw.h"

namespace nimbat::py {
namespace {

// What a request served here names besides its command's own fields.
struct NativeRequest {
  std::string_view name;  // the command: the body's first key
  bson::RawElement command;
  std::string db;
  std::optional<std::string> session;  // the lsid's key
};

// The session key of an lsid document whose `id` is a UUID (Binary subtype 4 of 16 bytes).
std::optional<std::string> uuid_session_key(const bson::RawElement& lsid) {
  const std::optional<bson::RawDocument> doc = lsid.as_document();
  if (!doc) return std::nullopt;
  auto id = doc->get("id");
  if (!id || !*id) return std::nullopt;
  const std::optional<bson::RawBinary> binary = (*id)->as_binary();
  if (!binary || binary->subtype != 4 || binary->bytes.size() != 16) return std::nullopt;
  return uuid_text(binary->bytes.data());
}

// The request read from `body` when it names a command served here with no field but the generic
// ones this path applies as the dispatcher would; nullopt otherwise.
std::optional<NativeRequest> read_request(wire::Bytes body) {
  auto doc = bson::RawDocument::parse(body);
  if (!doc) return std::nullopt;
  auto it = doc->iter();
  auto first = it.next();
  if (!first || !*first) return std::nullopt;
  NativeRequest request{(*first)->key, **first, {}, {}};
  if (request.name != "ping") return std::nullopt;
  bool has_db = false;
  while (true) {
    auto element = it.next();
    if (!element) return std::nullopt;
    if (!*element) break;
    const bson::RawElement& field = **element;
    if (field.key == "$db") {
      auto db = field.as_string();
      if (!db || has_db) return std::nullopt;
      request.db = std::string(*db);
      has_db = true;
    } else if (field.key == "lsid") {
      if (request.session) return std::nullopt;
      request.session = uuid_session_key(field);
      if (!request.session) return std::nullopt;
    } else if (field.key != "$clusterTime" && field.key != "$readPreference") {
      return std::nullopt;
    }
  }
  if (!has_db) return std::nullopt;
  return request;
}

// The namespace the dispatcher files a command under: its database, and the collection when the
// command's value is a non-empty text.
std::string command_namespace(const NativeRequest& request) {
  std::string ns = request.db;
  if (auto text = request.command.as_string(); text && !text->empty()) {
    ns += ".";
    ns += *text;
  }
  return ns;
}

// {ok: 1.0} stamped as every reply is: operationTime, then $clusterTime with the same time and
// the unsigned signature.
std::optional<std::vector<uint8_t>> stamped_ok() {
  const ClusterTime now = next_cluster_time();
  const bson::Timestamp time{static_cast<uint32_t>(now.seconds),
                             static_cast<uint32_t>(now.increment)};
  bson::Document signature;
  signature.append("hash", bson::Binary{0, std::vector<uint8_t>(20, 0)});
  signature.append("keyId", int64_t{0});
  bson::Document cluster_time;
  cluster_time.append("clusterTime", time);
  cluster_time.append("signature", std::move(signature));
  bson::Document reply;
  reply.append("ok", 1.0);
  reply.append("operationTime", time);
  reply.append("$clusterTime", std::move(cluster_time));
  auto bytes = bson::encode(reply);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::vector<uint8_t>> native_command_reply(PyObject* ctx, const wire::OpMsg& msg) {
  if (ctx == nullptr || !msg.body || !msg.sequences.empty()) return std::nullopt;
  const ContextData& data = context_data(ctx);
  if (data.auth_required || audit_switched_on()) return std::nullopt;
  // The service objects are set when the context is made and never replaced; the context, which
  // the connection holds, keeps them.
  PyObject* tracker = data.op_tracker.get();
  PyObject* top_stats = data.top_stats.get();
  const std::optional<int32_t> profiling = profiler_level(data.profiler.get());
  if (profiling.value_or(1) != 0) return std::nullopt;
  std::optional<NativeRequest> request = read_request(*msg.body);
  if (!request) return std::nullopt;

  OperationContext operation(current_operation(), std::nullopt);
  const OperationScope operating(operation);
  std::unique_ptr<CommandSession> session;  // held until the reply is made
  if (request->session) {
    switch (touch_session_natively(data.session_registry.get(), *request->session, session)) {
      case NativeTouch::HELD:
      case NativeTouch::FULL:  // ping asks only whether the server is there: it runs without one
        break;
      case NativeTouch::OTHER_LOGIN:
      case NativeTouch::NOT_NATIVE:
        return std::nullopt;
    }
  }
  inc_opcounter("command");
  const std::string ns = command_namespace(*request);
  const std::optional<NativeOp> op =
      start_native_op(tracker, "command", ns,
                      std::vector<uint8_t>(msg.body->begin(), msg.body->end()), data.connection_id);
  operation.set_limits(op ? op->killed : nullptr, std::nullopt);
  const auto started = SteadyClock::now();
  // ping's work is its answer.
  const auto elapsed = SteadyClock::now() - started;
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (op) finish_native_op(tracker, op->id);
  record_top_native(top_stats, ns, "commands", micros);
  return stamped_ok();
}

}  // namespace nimbat::py
