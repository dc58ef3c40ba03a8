#include "bindings/wire/dispatch/native_handshake.h"

#include <chrono>
#include <cstdint>

#include "bindings/wire/codec/wire_format.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {
namespace {

bool is_number(const bson::RawElement& field) {
  return field.kind == bson::Kind::Int32 || field.kind == bson::Kind::Int64 ||
         field.kind == bson::Kind::Double;
}

// The topologyVersion a driver sends back from a reply that had one: {processId, counter}. The
// dispatcher reads nothing of it (its replies carry none, so it never waits for a change); any
// other shape is left to it, which decodes the field whole.
bool is_topology_version(const bson::RawElement& field) {
  const std::optional<bson::RawDocument> doc = field.as_document();
  if (!doc || field.kind != bson::Kind::Document) return false;
  auto it = doc->iter();
  auto process_id = it.next();
  if (!process_id || !*process_id || (*process_id)->key != "processId" ||
      (*process_id)->kind != bson::Kind::ObjectId) {
    return false;
  }
  auto counter = it.next();
  if (!counter || !*counter || (*counter)->key != "counter" ||
      (*counter)->kind != bson::Kind::Int64) {
    return false;
  }
  auto end = it.next();
  return end && !*end;
}

}  // namespace

std::optional<NativeHello> native_hello_command(std::string_view name,
                                                const bson::RawElement& command) {
  if (name != "hello" && name != "isMaster" && name != "ismaster") return std::nullopt;
  // A text would name a collection of the command's namespace; numbers and booleans are what
  // drivers send, and decode the same way in every reader.
  if (!is_number(command) && command.kind != bson::Kind::Boolean) return std::nullopt;
  return NativeHello{};
}

bool read_hello_field(const bson::RawElement& field, NativeHello& hello) {
  if (field.key == "helloOk") {
    // The dispatcher takes the field's truth value; a boolean is read the same way here.
    const std::optional<bool> flag = field.as_bool();
    if (!flag) return false;
    hello.hello_ok = *flag;
    return true;
  }
  // A streaming hello's wait: the dispatcher answers at once, as its replies name no topology
  // version a driver could wait on.
  if (field.key == "topologyVersion") return is_topology_version(field);
  if (field.key == "maxAwaitTimeMS") return is_number(field);
  return false;
}

bson::Document hello_reply(const ContextData& data, const NativeHello& hello) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t local_millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  bson::Document reply;
  reply.append("ismaster", true);
  reply.append("isWritablePrimary", true);
  reply.append("maxBsonObjectSize", python_int(wire::MAX_BSON_OBJECT_SIZE));
  reply.append("maxMessageSizeBytes", python_int(wire::MAX_MESSAGE_SIZE));
  reply.append("maxWriteBatchSize", python_int(wire::MAX_WRITE_BATCH_SIZE));
  reply.append("localTime", bson::DateTime{local_millis});
  reply.append("logicalSessionTimeoutMinutes", python_int(wire::LOGICAL_SESSION_TIMEOUT_MINUTES));
  reply.append("connectionId", python_int(data.connection_id));
  reply.append("minWireVersion", python_int(0));
  reply.append("maxWireVersion", python_int(wire::MAX_WIRE_VERSION));
  reply.append("readOnly", false);
  reply.append("ok", 1.0);
  if (hello.hello_ok) reply.append("helloOk", true);
  return reply;
}

}  // namespace nimbat::py
