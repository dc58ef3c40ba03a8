#include "bindings/wire/dispatch/native_dispatch.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/dispatch/command_replies.h"
#include "bindings/wire/dispatch/instrumentation.h"
#include "bindings/wire/dispatch/native_aggregate.h"
#include "bindings/wire/dispatch/native_end_sessions.h"
#include "bindings/wire/dispatch/native_finds.h"
#include "bindings/wire/dispatch/native_handshake.h"
#include "bindings/wire/dispatch/native_kill_cursors.h"
#include "bindings/wire/dispatch/native_listings.h"
#include "bindings/wire/dispatch/native_modify.h"
#include "bindings/wire/dispatch/native_reads.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/dispatch/native_writes.h"
#include "bindings/wire/services/audit_switch.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bson/raw.h"

namespace nimbat::py {
namespace {

// What a request served here names: its command and the generic fields this path applies as the
// dispatcher would, and the command's own fields.
struct NativeRequest {
  std::string_view name;  // the command: the body's first key
  bson::RawElement command;
  std::string db;
  std::optional<std::string> session;  // the lsid's key
  // find
  std::optional<NativeFindRequest> find;
  // getMore
  std::optional<NativeGetMoreRequest> get_more;
  // insert, update, delete
  std::optional<NativeWriteRequest> write;
  // count, distinct
  std::optional<NativeReadRequest> read;
  // hello, isMaster, ismaster
  std::optional<NativeHello> hello;
  // listCollections, listIndexes
  std::optional<NativeListingRequest> listing;
  // findAndModify, findandmodify
  std::optional<NativeModifyRequest> modify;
  // killCursors
  std::optional<NativeKillCursorsRequest> kill_cursors;
  // aggregate
  std::optional<NativeAggregateRequest> aggregate;
  // endSessions
  std::optional<NativeEndSessionsRequest> end_sessions;
};

// Whether a write's `writeConcern` asks what every commit here gives, as the dispatcher reads
// it: a document whose `w` (if any) is null, 1 or "majority" (a single node is the majority, and
// each commit is synced before its reply); its other fields (j, wtimeout, ...) ask nothing more.
// Any other `w` is the dispatcher's: it refuses what this node cannot acknowledge, and answers an
// unacknowledged write (w: 0) as it answers it.
bool acknowledged_write_concern(const bson::RawElement& field) {
  if (field.kind != bson::Kind::Document) return false;
  const std::optional<bson::RawDocument> concern = field.as_document();
  if (!concern) return false;
  bool has_w = false;
  auto it = concern->iter();
  while (true) {
    auto element = it.next();
    if (!element) return false;
    if (!*element) return true;
    const bson::RawElement& w = **element;
    if (w.key != "w") continue;
    if (has_w) return false;
    has_w = true;
    if (w.kind == bson::Kind::Null) continue;
    if (w.kind == bson::Kind::String) {
      auto text = w.as_string();
      if (!text || *text != "majority") return false;
      continue;
    }
    // A number (not a boolean: whole_number reads none).
    if (whole_number(w) != std::optional<int64_t>(1)) return false;
  }
}

// The request read from `body` when it names a command served here with no field but the generic
// ones this path applies as the dispatcher would; nullopt otherwise.
std::optional<NativeRequest> read_request(const wire::OpMsg& msg) {
  auto doc = bson::RawDocument::parse(*msg.body);
  if (!doc) return std::nullopt;
  auto it = doc->iter();
  auto first = it.next();
  if (!first || !*first) return std::nullopt;
  NativeRequest request{(*first)->key, **first, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  request.find = native_find_command(request.name, request.command);
  request.get_more = native_get_more_command(request.name, request.command);
  request.write = native_write_command(request.name, request.command);
  request.read = native_read_command(request.name, request.command);
  request.hello = native_hello_command(request.name, request.command);
  request.listing = native_listing_command(request.name, request.command);
  request.modify = native_modify_command(request.name, request.command);
  request.kill_cursors = native_kill_cursors_command(request.name, request.command);
  request.aggregate = native_aggregate_command(request.name, request.command);
  request.end_sessions = native_end_sessions_command(request.name, request.command);
  if (request.name != "ping" && !request.find && !request.get_more && !request.write &&
      !request.read && !request.hello && !request.listing && !request.modify &&
      !request.kill_cursors && !request.aggregate && !request.end_sessions) {
    return std::nullopt;
  }
  if (request.write ? !read_write_sequences(msg.sequences, *request.write)
                    : !msg.sequences.empty()) {
    return std::nullopt;
  }
  bool has_db = false;
  bool has_write_concern = false;
  while (true) {
    auto element = it.next();
    if (!element) return std::nullopt;
    if (!*element) break;
    const bson::RawElement& field = **element;
    if (field.key == "$db") {
      auto db = name_text(field);
      if (!db || has_db) return std::nullopt;
      request.db = std::string(*db);
      has_db = true;
    } else if (field.key == "lsid") {
      if (request.session) return std::nullopt;
      request.session = uuid_session_key(field);
      if (!request.session) return std::nullopt;
    } else if (field.key == "$clusterTime" || field.key == "$readPreference") {
      continue;
    } else if (field.key == "writeConcern" && (request.write || request.modify)) {
      if (has_write_concern || !acknowledged_write_concern(field)) return std::nullopt;
      has_write_concern = true;
    } else if (request.find) {
      if (!read_native_find_field(field, *request.find)) return std::nullopt;
    } else if (request.get_more) {
      if (!read_native_get_more_field(field, *request.get_more)) return std::nullopt;
    } else if (request.write) {
      if (!read_write_field(field, *request.write)) return std::nullopt;
    } else if (request.read) {
      if (!read_native_read_field(field, *request.read)) return std::nullopt;
    } else if (request.hello) {
      if (!read_hello_field(field, *request.hello)) return std::nullopt;
    } else if (request.listing) {
      if (!read_listing_field(field, *request.listing)) return std::nullopt;
    } else if (request.modify) {
      if (!read_modify_field(field, *request.modify)) return std::nullopt;
    } else if (request.kill_cursors) {
      if (!read_kill_cursors_field(field, *request.kill_cursors)) return std::nullopt;
    } else if (request.aggregate) {
      if (!read_native_aggregate_field(field, *request.aggregate)) return std::nullopt;
    } else if (request.end_sessions) {
      if (!read_end_sessions_field(field, *request.end_sessions)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!has_db || (request.write && !request.write->has_batch)) return std::nullopt;
  return request;
}

// The namespace the dispatcher files a command under: its database, and the collection when the
// command's value is a non-empty text.
std::string command_namespace(const NativeRequest& request) {
  std::string ns = request.db;
  if (auto text = name_text(request.command); text && !text->empty()) {
    ns += ".";
    ns += *text;
  }
  return ns;
}

// ---- insert, update, delete --------------------------------------------------------------------

// The reply to a write command (native_writes.h), or nullopt with nothing done for the
// dispatcher's way. The session is touched and the operation listed before the write, as the
// dispatcher does; the counters count it only once it is done.
std::optional<std::vector<uint8_t>> native_write_reply(ContextData& data,
                                                       const NativeRequest& request,
                                                       const wire::OpMsg& msg) {
  const NativeWriteRequest& write = *request.write;
  const char* op_type = native_write_op_type(write.kind);
  const NativeFiling filing{op_type, native_write_counter(write.kind), op_type, request.name};
  std::optional<bson::Document> reply = run_natively(
      data, request.session, command_namespace(request), msg, filing,
      [&](OperationContext& operation) -> std::optional<bson::Document> {
        const std::optional<NativeWriteDone> done =
            apply_native_write(data, request.db, write, &operation);
        if (!done) return std::nullopt;
        note_native_last_write(data, NativeLastWrite{native_write_counter(write.kind), done->n,
                                                     done->n_modified.value_or(0)});
        bson::Document written;
        written.append("n", python_int(done->n));
        if (done->n_modified) written.append("nModified", python_int(*done->n_modified));
        written.append("ok", 1.0);
        return written;
      });
  if (!reply) return std::nullopt;
  return stamped(std::move(*reply));
}

}  // namespace

std::optional<std::vector<uint8_t>> native_command_reply(PyObject* ctx, const wire::OpMsg& msg) {
  if (ctx == nullptr || !msg.body) return std::nullopt;
  ContextData& data = context_data(ctx);
  if (data.auth_required || audit_switched_on()) return std::nullopt;
  // The service objects are set when the context is made and never replaced; the context, which
  // the connection holds, keeps them.
  PyObject* tracker = data.op_tracker.get();
  PyObject* top_stats = data.top_stats.get();
  const std::optional<int32_t> profiling = profiler_level(data.profiler.get());
  if (profiling.value_or(1) != 0) return std::nullopt;
  std::optional<NativeRequest> request = read_request(msg);
  if (!request) return std::nullopt;
  if (request->write) return native_write_reply(data, *request, msg);
  if (request->read) {
    std::optional<bson::Document> reply =
        native_read_reply(data, request->db, request->session, *request->read, msg);
    if (!reply) return std::nullopt;
    return stamped(std::move(*reply));
  }
  if (request->modify) {
    std::optional<bson::Document> reply =
        native_modify_reply(data, request->db, request->session, *request->modify, msg);
    if (!reply) return std::nullopt;
    return stamped(std::move(*reply));
  }
  if (request->find) {
    return native_find_reply(data, request->db, request->session, *request->find, msg);
  }
  if (request->get_more) {
    return native_get_more_reply(data, request->db, request->session, *request->get_more, msg);
  }
  if (request->aggregate) {
    return native_aggregate_reply(data, request->db, request->session, *request->aggregate, msg);
  }
  if (request->kill_cursors) {
    std::optional<bson::Document> reply =
        native_kill_cursors_reply(data, request->db, request->session, *request->kill_cursors, msg);
    if (!reply) return std::nullopt;
    return stamped(std::move(*reply));
  }
  if (request->end_sessions) {
    std::optional<bson::Document> reply =
        native_end_sessions_reply(data, request->db, request->session, *request->end_sessions, msg);
    if (!reply) return std::nullopt;
    return stamped(std::move(*reply));
  }

  OperationContext operation(current_operation(), std::nullopt);
  const OperationScope operating(operation);
  // A listing reads before anything is counted: what it cannot answer goes to the dispatcher
  // whole.
  const std::string ns = command_namespace(*request);
  const auto read_started = SteadyClock::now();
  std::optional<bson::Document> listed;
  if (request->listing) {
    listed = native_listing_reply(data, request->db, *request->listing);
    if (!listed) return std::nullopt;
  }
  const auto read_time = SteadyClock::now() - read_started;

  std::unique_ptr<CommandSession> session;  // held until the reply is made
  if (request->session) {
    switch (touch_session_natively(data.session_registry.get(), *request->session, session)) {
      case NativeTouch::HELD:
        break;
      case NativeTouch::FULL:  // ping and hello ask only about the server: they run without one
        if (listed) return std::nullopt;
        break;
      case NativeTouch::OTHER_LOGIN:
      case NativeTouch::NOT_NATIVE:
        return std::nullopt;
    }
  }
  inc_opcounter("command");
  const std::optional<NativeOp> op =
      start_native_op(tracker, "command", ns,
                      std::vector<uint8_t>(msg.body->begin(), msg.body->end()), data.connection_id);
  operation.set_limits(op ? op->killed : nullptr, std::nullopt);
  const auto started = SteadyClock::now();
  bson::Document reply;
  if (request->hello) {
    reply = hello_reply(data, *request->hello);
  } else if (listed) {
    reply = std::move(*listed);
  } else {
    reply.append("ok", 1.0);
  }
  const auto elapsed = SteadyClock::now() - started + read_time;
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (op) finish_native_op(tracker, op->id);
  record_top_native(top_stats, ns, "commands", micros);
  log_slow_operation(data, request->name, ns, micros);
  return stamped(std::move(reply));
}

}  // namespace nimbat::py
