#include "bindings/wire/dispatch/native_finds.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "bindings/client/collection_access.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/dispatch/native_writes.h"
#include "bindings/wire/sessions/context.h"
#include "bson/codec.h"
#include "engine/planner/find.h"
#include "engine/storage/collection.h"

namespace nimbat::py {
namespace {

// ---- reading the request ----------------------------------------------------------------------

// The command's own fields, one bit each (first_time).
enum FieldBit : uint32_t { FILTER = 1, SKIP = 2, LIMIT = 4, BATCH_SIZE = 8, SINGLE_BATCH = 16 };

// A number field as the dispatcher reads it: null as absent (nullopt inside), else a whole number;
// nullopt outside for any other value.
std::optional<std::optional<int64_t>> number_field(const bson::RawElement& field) {
  if (field.kind == bson::Kind::Null) return std::optional<int64_t>();
  const std::optional<int64_t> n = whole_number(field);
  if (!n) return std::nullopt;
  return n;
}

// ---- the first batch --------------------------------------------------------------------------

// The stored BSON of a whole result, in the order the plan hands it out.
struct WholeResult {
  std::vector<engine::Bytes> docs;
  size_t bytes = 0;
};

int64_t magnitude(int64_t n) {
  if (n == INT64_MIN) return INT64_MAX;
  return n < 0 ? -n : n;
}

// The result of `request` when it ends within its first batch, read as the dispatcher reads it (a
// find iterator whose documents come out as their BSON, skip and limit taken off its stream, the
// batch cut as its cursor registry cuts it); nullopt when a cursor would stay open, or the read
// fails or is stopped.
std::optional<WholeResult> read_whole_result(NativeReadTarget& target,
                                             const NativeFindRequest& request) {
  engine::Collection collection = engine_path_collection(target.coll, target.node_id);
  auto cursor = engine::open_find_iterator(std::move(collection), std::move(target.filter));
  if (!cursor) return std::nullopt;
  for (int64_t skipped = 0; skipped < request.skip; ++skipped) {
    auto row = cursor->next_bytes();
    if (!row) return std::nullopt;
    if (!*row) return WholeResult{};
  }
  // A single batch takes everything up to the limit; a cursor's first batch stops when it holds
  // batchSize documents, and the cursor stays open then, whether or not anything follows.
  const bool single = request.single_batch || request.limit < 0;
  const uint64_t full =
      single ? UINT64_MAX : static_cast<uint64_t>(request.batch_size.value_or(101));
  const uint64_t limit =
      request.limit == 0 ? UINT64_MAX : static_cast<uint64_t>(magnitude(request.limit));
  WholeResult result;
  while (true) {
    if (result.docs.size() >= full) return std::nullopt;
    if (result.docs.size() >= limit) break;
    auto row = cursor->next_bytes();
    if (!row) return std::nullopt;
    if (!*row) break;
    result.bytes += (*row)->size();
    // The registry would stop the batch before this document and keep the rest for getMore.
    if (result.bytes > MAX_BATCH_BYTES) return std::nullopt;
    result.docs.push_back(std::move(**row));
  }
  return result;
}

// ---- the reply --------------------------------------------------------------------------------

// Room for a document's (or an array's) length at the end of `out`, filled by close_document.
size_t open_document(std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + 4);
  return at;
}

void close_document(std::vector<uint8_t>& out, size_t at) {
  out.push_back(0);
  const auto length = static_cast<int32_t>(out.size() - at);
  std::memcpy(out.data() + at, &length, sizeof length);
}

void put_key(std::vector<uint8_t>& out, bson::Kind kind, std::string_view key) {
  out.push_back(static_cast<uint8_t>(kind));
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
}

// The reply's fields before its stamp, written as a document left open (its length at offset 0):
// cursor: {id: Int64 0, ns, firstBatch: [...]}, each document copied as it is stored (as the
// dispatcher's reply holds it too), then ok: 1.0.
std::optional<std::vector<uint8_t>> unstamped_reply(const std::string& ns,
                                                    const WholeResult& result) {
  std::vector<uint8_t> out;
  out.reserve(result.bytes + result.docs.size() * 8 + ns.size() + 224);
  open_document(out);
  put_key(out, bson::Kind::Document, "cursor");
  const size_t cursor = open_document(out);
  if (!bson::append_element("id", bson::Value(int64_t{0}), out, 2) ||
      !bson::append_element("ns", bson::Value(ns), out, 2)) {
    return std::nullopt;
  }
  put_key(out, bson::Kind::Array, "firstBatch");
  const size_t batch = open_document(out);
  char index[24];
  for (size_t i = 0; i < result.docs.size(); ++i) {
    const auto written = std::to_chars(std::begin(index), std::end(index), i);
    put_key(out, bson::Kind::Document, std::string_view(index, written.ptr - index));
    out.insert(out.end(), result.docs[i].begin(), result.docs[i].end());
  }
  close_document(out, batch);
  close_document(out, cursor);
  if (!bson::append_element("ok", bson::Value(1.0), out)) return std::nullopt;
  return out;
}

// `reply` (unstamped_reply's bytes) stamped and closed.
std::optional<std::vector<uint8_t>> stamped_reply(std::vector<uint8_t> reply) {
  const bson::Document stamp = reply_stamp();
  for (const bson::Element& field : stamp.fields()) {
    if (!bson::append_element(field.key, field.value, reply)) return std::nullopt;
  }
  close_document(reply, 0);
  return reply;
}

}  // namespace

std::optional<NativeFindRequest> native_find_command(std::string_view name,
                                                     const bson::RawElement& command) {
  if (name != "find") return std::nullopt;
  auto coll = name_text(command);
  if (!coll || coll->empty()) return std::nullopt;
  NativeFindRequest request;
  request.collection = *coll;
  return request;
}

bool read_native_find_field(const bson::RawElement& field, NativeFindRequest& request) {
  if (field.key == "filter") {
    if (!first_time(request.fields_read, FILTER)) return false;
    if (field.kind == bson::Kind::Null) return true;
    if (field.kind != bson::Kind::Document) return false;
    request.filter = field.as_document();
    return request.filter.has_value();
  }
  if (field.key == "skip") {
    const auto skip = number_field(field);
    if (!first_time(request.fields_read, SKIP) || !skip || skip->value_or(0) < 0) return false;
    request.skip = skip->value_or(0);
    return true;
  }
  if (field.key == "limit") {
    const auto limit = number_field(field);
    if (!first_time(request.fields_read, LIMIT) || !limit) return false;
    request.limit = limit->value_or(0);
    return true;
  }
  if (field.key == "batchSize") {
    // A batchSize of 0 leaves every document to getMore: a cursor, the dispatcher's to make.
    const auto size = number_field(field);
    if (!first_time(request.fields_read, BATCH_SIZE) || !size || (*size && **size <= 0))
      return false;
    request.batch_size = *size;
    return true;
  }
  if (field.key == "singleBatch") {
    if (!first_time(request.fields_read, SINGLE_BATCH)) return false;
    if (field.kind == bson::Kind::Null) return true;
    const std::optional<bool> flag = field.as_bool();
    if (!flag) return false;
    request.single_batch = *flag;
    return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> native_find_reply(ContextData& data, const std::string& db,
                                                      const std::optional<std::string>& session_key,
                                                      const NativeFindRequest& request,
                                                      const wire::OpMsg& msg) {
  std::optional<NativeReadTarget> target =
      native_read_target(data, db, request.collection, request.filter);
  if (!target) return std::nullopt;
  const std::string ns = db + "." + std::string(request.collection);
  const NativeFiling filing{"query", "query", "queries", "find"};
  std::optional<std::vector<uint8_t>> found;
  std::optional<bson::Document> reply =
      run_natively(data, session_key, ns, msg, filing,
                   [&](OperationContext& operation) -> std::optional<bson::Document> {
                     InterruptScope interruptible(&operation);
                     const std::optional<WholeResult> result = read_whole_result(*target, request);
                     if (!result) return std::nullopt;
                     found = unstamped_reply(ns, *result);
                     if (!found) return std::nullopt;
                     // The reply is `found`'s bytes; an empty document stands for it here.
                     return bson::Document();
                   });
  if (!reply) return std::nullopt;
  // A stopped find is answered by why.
  if (!reply->empty()) return stamped(std::move(*reply));
  return stamped_reply(std::move(*found));
}

}  // namespace nimbat::py
