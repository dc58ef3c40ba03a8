#include "bindings/wire/dispatch/native_kill_cursors.h"

#include <unordered_set>
#include <utility>

#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/protocol/namespace_rules.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bson/codec.h"
#include "engine/storage/collection.h"

namespace nimbat::py {
namespace {

// The command's own fields, one bit each (first_time).
enum FieldBit : uint32_t { CURSORS = 1 };

// What the reply holds beside its lists of ids, with room to spare: its keys, its empty lists, ok,
// and the stamp put on after it.
constexpr size_t REPLY_FRAME_BYTES = 1024;

// The ids of `cursors` as the dispatcher takes them, or false for an element it reads otherwise
// (see the header).
bool read_ids(const bson::RawElement& cursors, NativeKillCursorsRequest& request) {
  if (cursors.kind != bson::Kind::Array) return false;
  const std::optional<bson::RawDocument> array = cursors.as_document();
  if (!array) return false;
  auto it = array->iter();
  while (true) {
    auto element = it.next();
    if (!element) return false;
    if (!*element) break;
    const bson::RawElement& named = **element;
    NamedCursorId id;
    if (named.kind == bson::Kind::Int32) {
      id.id = named.as_int32().value_or(0);
      id.sent = bson::Value(static_cast<int32_t>(id.id));
    } else if (named.kind == bson::Kind::Int64) {
      id.id = named.as_int64().value_or(0);
      if (id.id >= INT32_MIN && id.id <= INT32_MAX) return false;
      id.sent = bson::Value(id.id);
    } else {
      return false;
    }
    // Its element in either list: the kind byte, the key and its end, the value.
    request.reply_bound += 1 + bson::array_key_length(request.ids.size()) + 1 + sizeof(int64_t);
    request.ids.push_back(std::move(id));
  }
  return request.reply_bound + REPLY_FRAME_BYTES <= static_cast<size_t>(wire::MAX_BSON_OBJECT_SIZE);
}

// {cursorsKilled, cursorsNotFound, cursorsAlive: [], cursorsUnknown: [], ok: 1.0} of the ids
// `killed` out of those named.
bson::Document kill_reply(const NativeKillCursorsRequest& request,
                          const std::vector<uint64_t>& killed) {
  bson::Array killed_ids;
  killed_ids.reserve(killed.size());
  for (uint64_t id : killed) killed_ids.push_back(python_int(static_cast<int64_t>(id)));
  const std::unordered_set<uint64_t> gone(killed.begin(), killed.end());
  bson::Array not_found;
  for (const NamedCursorId& named : request.ids) {
    if (!gone.contains(static_cast<uint64_t>(named.id))) not_found.push_back(named.sent);
  }
  bson::Document reply;
  reply.append("cursorsKilled", std::move(killed_ids));
  reply.append("cursorsNotFound", std::move(not_found));
  reply.append("cursorsAlive", bson::Array());
  reply.append("cursorsUnknown", bson::Array());
  reply.append("ok", 1.0);
  return reply;
}

}  // namespace

std::optional<NativeKillCursorsRequest> native_kill_cursors_command(
    std::string_view name, const bson::RawElement& command) {
  if (name != "killCursors") return std::nullopt;
  const std::optional<std::string_view> coll = name_text(command);
  if (!coll || coll->empty()) return std::nullopt;
  NativeKillCursorsRequest request;
  request.collection = *coll;
  return request;
}

bool read_kill_cursors_field(const bson::RawElement& field, NativeKillCursorsRequest& request) {
  if (field.key != "cursors" || !first_time(request.fields_read, CURSORS)) return false;
  return read_ids(field, request);
}

std::optional<bson::Document> native_kill_cursors_reply(
    ContextData& data, const std::string& db, const std::optional<std::string>& session_key,
    const NativeKillCursorsRequest& request, const wire::OpMsg& msg) {
  if (!wire::check_namespace(db, request.collection) ||
      engine::is_reserved_collection_name(request.collection) ||
      request.collection.starts_with("system.")) {
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(data.transactions_mutex);
    if (!data.session_transactions.empty()) return std::nullopt;
  }
  std::vector<int64_t> ids;
  ids.reserve(request.ids.size());
  for (const NamedCursorId& named : request.ids) ids.push_back(named.id);
  const NativeFiling filing{"command", nullptr, "commands", "killCursors"};
  return run_natively(data, session_key, db + "." + std::string(request.collection), msg, filing,
                      [&](OperationContext&) -> std::optional<bson::Document> {
                        const std::optional<std::vector<uint64_t>> killed =
                            kill_cursors_natively(data.cursor_registry.get(), ids);
                        if (!killed) return std::nullopt;
                        return kill_reply(request, *killed);
                      });
}

}  // namespace nimbat::py
