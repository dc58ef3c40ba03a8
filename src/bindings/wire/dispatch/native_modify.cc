#include "bindings/wire/dispatch/native_modify.h"

#include <utility>

#include "bindings/client/find_and_modify.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/dispatch/native_writes.h"
#include "bindings/wire/sessions/context.h"
#include "bson/codec.h"
#include "engine/collection/delete_path.h"
#include "engine/collection/update_path.h"
#include "engine/planner/find.h"
#include "engine/storage/collection.h"

namespace nimbat::py {
namespace {

// ---- reading the request ----------------------------------------------------------------------

// The command's own fields, one bit each (first_time).
enum FieldBit : uint32_t { QUERY = 1, UPDATE = 2, REMOVE = 4, NEW = 8, UPSERT = 16, FIELDS = 32 };

// A document field's value, or nullopt for any other kind (null included: the dispatcher reads
// a null query as a refusal and a null update as none).
std::optional<bson::RawDocument> document_field(const bson::RawElement& field) {
  if (field.kind != bson::Kind::Document) return std::nullopt;
  return field.as_document();
}

// ---- the change ---------------------------------------------------------------------------------

// What the command does, read and checked: the filter the dispatcher would run, and the operators
// of an update (none for a removal).
struct Change {
  bson::Document filter;
  std::optional<bson::Document> update;
};

std::optional<Change> prepared_change(const NativeModifyRequest& request) {
  std::optional<bson::Document> query;
  if (request.query) {
    query = request_document(request.query->bytes());
    if (!query) return std::nullopt;
  }
  if (request.remove) {
    if (request.update) return std::nullopt;  // the dispatcher's to leave aside
    if (query && !runs_as_it_stands(*query)) return std::nullopt;
    return Change{query ? std::move(*query) : bson::Document(), std::nullopt};
  }
  if (!request.update) return std::nullopt;  // neither: the dispatcher refuses it
  std::optional<bson::Document> operators = request_document(request.update->bytes());
  if (!operators) return std::nullopt;
  std::optional<engine::UpdateRequest> update = operator_update(query, std::move(*operators));
  if (!update) return std::nullopt;
  return Change{std::move(update->filter), std::move(update->update)};
}

// The reply {ok, value, lastErrorObject: {n, updatedExisting}} of a command that acted on
// `value`'s document (none: nothing matched), as the dispatcher's dict gives it.
bson::Document modify_reply(std::optional<bson::Document> value) {
  const bool acted = value.has_value();
  bson::Document last_error;
  last_error.append("n", int32_t{acted ? 1 : 0});
  last_error.append("updatedExisting", acted);
  bson::Document reply;
  reply.append("ok", 1.0);
  if (value) {
    reply.append("value", std::move(*value));
  } else {
    reply.append("value", bson::Value());
  }
  reply.append("lastErrorObject", std::move(last_error));
  return reply;
}

// The returned document as `fields` leaves it.
Result<bson::Document, engine::EngineError> projected(const bson::Document& doc,
                                                      const RawProjection& fields) {
  const auto cannot = [] {
    return fail(engine::EngineError::other("the returned document cannot be projected"));
  };
  auto bytes = bson::encode(doc);
  if (!bytes) return cannot();
  std::optional<std::vector<uint8_t>> kept = fields.apply(*bytes);
  if (!kept) return cannot();
  auto decoded = bson::decode(*kept);
  if (!decoded) return cannot();
  return std::move(*decoded);
}

// Chooses and changes the document in the write's engine transaction (find_and_modify's steps
// with nothing to decide in Python), and makes the reply there: a reply that could not be sent
// fails the work, and with it the write, before anything is committed.
Result<bson::Document, engine::EngineError> choose_and_change(
    engine::Collection& c, const Change& change, bool return_new,
    const std::optional<RawProjection>& fields) {
  std::optional<bson::Document> chosen = NB_TRY(engine::find_one_document(c, change.filter));
  if (!chosen) return modify_reply(std::nullopt);
  const bson::Value* id = chosen->get("_id");
  if (id == nullptr) return fail(engine::EngineError::missing_id());
  const bson::Document guard = still_selected(change.filter, *id);
  // The guard cannot miss: nothing has written to the collection since the choice was read. Were
  // it to, the dispatcher chooses again.
  const auto lost = [] { return fail(engine::EngineError::other("the chosen document moved")); };
  std::optional<bson::Document> value;
  if (!change.update) {
    if (!NB_TRY(engine::delete_one_inner(c, {guard, false}))) return lost();
    value = std::move(chosen);
  } else {
    const engine::UpdateRequest request{guard, *change.update, false, false, nullptr};
    if (NB_TRY(engine::update_one_inner(c, request)).matched_count == 0) return lost();
    if (return_new) {
      value = NB_TRY(read_back(c, *id));
      if (!value) return lost();
    } else {
      value = std::move(chosen);
    }
  }
  if (fields) value = NB_TRY(projected(*value, *fields));
  bson::Document reply = modify_reply(std::move(value));
  if (!bson::encoded_size(reply)) {
    return fail(engine::EngineError::other("the reply cannot be encoded"));
  }
  return reply;
}

}  // namespace

std::optional<NativeModifyRequest> native_modify_command(std::string_view name,
                                                         const bson::RawElement& command) {
  if (name != "findAndModify" && name != "findandmodify") return std::nullopt;
  auto coll = name_text(command);
  if (!coll || coll->empty()) return std::nullopt;
  NativeModifyRequest request;
  request.name = name;
  request.collection = *coll;
  return request;
}

bool read_modify_field(const bson::RawElement& field, NativeModifyRequest& request) {
  if (field.key == "query" && first_time(request.fields_read, QUERY)) {
    request.query = document_field(field);
    return request.query.has_value();
  }
  if (field.key == "update" && first_time(request.fields_read, UPDATE)) {
    request.update = document_field(field);
    return request.update.has_value();
  }
  const auto flag = [&](FieldBit bit, bool& into) {
    const std::optional<bool> value = field.as_bool();
    if (!value || !first_time(request.fields_read, bit)) return false;
    into = *value;
    return true;
  };
  if (field.key == "fields") {
    if (!first_time(request.fields_read, FIELDS)) return false;
    auto projection = RawProjection::of_field(field);
    if (!projection) return false;
    request.fields = std::move(*projection);
    return true;
  }
  if (field.key == "remove") return flag(REMOVE, request.remove);
  if (field.key == "new") return flag(NEW, request.return_new);
  if (field.key == "upsert") {
    bool upsert = false;
    return flag(UPSERT, upsert) && !upsert;
  }
  return false;
}

std::optional<bson::Document> native_modify_reply(ContextData& data, const std::string& db,
                                                  const std::optional<std::string>& session_key,
                                                  const NativeModifyRequest& request,
                                                  const wire::OpMsg& msg) {
  std::optional<Change> change = prepared_change(request);
  if (!change) return std::nullopt;
  const NativeFiling filing{"command", nullptr, "commands", request.name};
  return run_natively(
      data, session_key, db + "." + std::string(request.collection), msg, filing,
      [&](OperationContext& operation) -> std::optional<bson::Document> {
        // Made by whichever thread commits for the group, read here once the commit is known.
        std::optional<bson::Document> reply;
        const NativeWork work =
            [&](engine::Collection& c) -> Result<NativeWriteDone, engine::EngineError> {
          reply = NB_TRY(engine::run_all_or_nothing(c, [&](engine::Collection& in) {
            return choose_and_change(in, *change, request.return_new, request.fields);
          }));
          return NativeWriteDone{};
        };
        if (!commit_native_work(data, db, request.collection, work, true, &operation)) {
          return std::nullopt;
        }
        return reply;
      });
}

}  // namespace nimbat::py
