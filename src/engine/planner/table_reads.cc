#include "engine/planner/table_reads.h"

#include <string>
#include <utility>

#include "bson/codec.h"
#include "bson/raw.h"
#include "engine/query/matcher.h"
#include "engine/storage/tarn_cursor.h"
#include "engine/values/document_bytes.h"

namespace nimbat::engine {
namespace {

// Calls `visit` with every document of the table in key order; stops at the first error.
template <class Visit>
Status<EngineError> for_each_document(const TarnBackend& backend, std::string_view table,
                                      Visit&& visit) {
  TarnCursor cursor = backend.open_cursor(table);
  for (;;) {
    if (auto step = cursor.next(); !step) {
      if (step.error().is_not_found()) return {};
      return fail(EngineError(std::move(step).error()));
    }
    std::optional<ByteView> value = cursor.value_view();
    if (!value) {
      return fail(EngineError(BackendError::not_found(std::string(CURSOR_NOT_POSITIONED))));
    }
    bson::Document doc = NB_TRY(document_from_bytes(*value));
    NB_CHECK(visit(doc));
  }
}

}  // namespace

Result<uint64_t, EngineError> count_matching_documents(const TarnBackend& backend,
                                                       std::string_view table,
                                                       const bson::Document& filter) {
  CompiledFilter compiled = CompiledFilter::compile(filter);
  uint64_t count = 0;
  NB_CHECK(for_each_document(backend, table, [&](const bson::Document& doc) -> Status<EngineError> {
    auto matched = compiled.matches(doc);
    if (!matched) return fail(EngineError::query(std::move(matched).error()));
    if (*matched) ++count;
    return {};
  }));
  return count;
}

Result<uint64_t, EngineError> total_document_size(const TarnBackend& backend,
                                                  std::string_view table) {
  uint64_t total = 0;
  NB_CHECK(for_each_document(backend, table, [&](const bson::Document& doc) -> Status<EngineError> {
    if (auto size = bson::encoded_size(doc)) total += *size;
    return {};
  }));
  return total;
}

std::optional<std::string> object_id_key_text(const bson::Document& filter) {
  const bson::Value* id = filter.get("_id");
  const auto* oid = id ? id->get_if<bson::ObjectId>() : nullptr;
  if (oid == nullptr) return std::nullopt;
  return oid->to_hex();
}

Result<std::vector<bson::Document>, EngineError> find_by_key(const Collection& collection,
                                                             std::string_view key,
                                                             const bson::Document& filter) {
  std::vector<bson::Document> found;
  std::optional<bson::Document> doc = NB_TRY(collection.get_document(key));
  if (!doc) return found;
  auto matched = matches_filter(*doc, filter);
  if (!matched) return fail(EngineError::query(std::move(matched).error()));
  if (*matched) found.push_back(std::move(*doc));
  return found;
}

Result<ObjectIdRow, EngineError> read_object_id_row(const TarnBackend& backend,
                                                    std::string_view table,
                                                    const bson::ObjectId& id) {
  const std::string key = id.to_hex();
  std::optional<tarn::AccessGuard> row = NB_TRY(backend.get(table, as_bytes(key)));
  if (!row) return ObjectIdRow{};
  auto raw = bson::RawDocument::parse(row->value());
  if (!raw) return ObjectIdRow{ObjectIdRow::State::Undecided, std::nullopt};
  auto stored_id = raw->get("_id");
  if (!stored_id) return ObjectIdRow{ObjectIdRow::State::Undecided, std::nullopt};
  std::optional<bson::ObjectId> stored = *stored_id ? (*stored_id)->as_object_id() : std::nullopt;
  if (!stored || !(*stored == id)) return ObjectIdRow{};
  return ObjectIdRow{ObjectIdRow::State::Found, std::move(row)};
}

}  // namespace nimbat::engine
