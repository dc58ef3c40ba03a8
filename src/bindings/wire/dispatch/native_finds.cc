#include "bindings/wire/dispatch/native_finds.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "bindings/client/collection_access.h"
#include "bindings/client/result_budget.h"
#include "bindings/values/paths.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/commands/find_sort.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/dispatch/native_writes.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/native_cursor_source.h"
#include "bindings/wire/sessions/registries.h"
#include "bson/codec.h"
#include "engine/planner/find.h"
#include "engine/storage/collection.h"

namespace nimbat::py {
namespace {

// ---- reading the request ----------------------------------------------------------------------

// The command's own fields, one bit each (first_time).
enum FieldBit : uint32_t {
  FILTER = 1,
  SKIP = 2,
  LIMIT = 4,
  BATCH_SIZE = 8,
  SINGLE_BATCH = 16,
  COLLECTION = 32,
  PROJECTION = 64,
  SORT = 128
};

// A number field as the dispatcher reads it: null as absent (nullopt inside), else a whole number;
// nullopt outside for any other value.
std::optional<std::optional<int64_t>> number_field(const bson::RawElement& field) {
  if (field.kind == bson::Kind::Null) return std::optional<int64_t>();
  const std::optional<int64_t> n = whole_number(field);
  if (!n) return std::nullopt;
  return n;
}

// The most paths a sort served here names.
constexpr size_t MAX_SORT_KEYS = 32;

// A sort direction as the dispatcher reads it: a non-zero Int32, Int64 or Double, descending when
// negative; nullopt for any other value ({$meta: ...} among them), which is the dispatcher's.
std::optional<bool> descending(const bson::RawElement& direction) {
  if (direction.kind == bson::Kind::Int32 || direction.kind == bson::Kind::Int64) {
    const int64_t n =
        direction.kind == bson::Kind::Int32 ? *direction.as_int32() : *direction.as_int64();
    if (n == 0) return std::nullopt;
    return n < 0;
  }
  if (direction.kind == bson::Kind::Double) {
    const double d = *direction.as_double();
    if (!(d < 0 || d > 0)) return std::nullopt;
    return d < 0;
  }
  return std::nullopt;
}

// ---- the first batch --------------------------------------------------------------------------

int64_t magnitude(int64_t n) {
  if (n == INT64_MIN) return INT64_MAX;
  return n < 0 ? -n : n;
}

// The element of `container` (a document, or an array when `array`) that a path segment names, as
// the dispatcher's path reading steps into the decoded document: a key of a document, a position
// ("+" and digits) below an array's length. None when there is none; nullopt when the bytes
// cannot be read.
std::optional<std::optional<bson::RawElement>> step_into(const bson::RawDocument& container,
                                                         bool array, std::string_view segment) {
  std::optional<uint64_t> position;
  if (array) {
    position = list_position(segment);
    if (!position) return std::optional<bson::RawElement>();
  }
  uint64_t index = 0;
  auto it = container.iter();
  while (true) {
    auto element = it.next();
    if (!element) return std::nullopt;
    if (!*element) return std::optional<bson::RawElement>();
    if (array ? index++ == *position : (*element)->key == segment) return *element;
  }
}

// The sort value at `path` in a stored document, as the dispatcher's sort reads it from the
// decoded document: the value itself (an array too, not one of its elements), and none when the
// path is missing or reaches null (null counts as missing). nullopt when the bytes cannot be read.
std::optional<std::optional<bson::RawElement>> sort_value(const bson::RawDocument& doc,
                                                          std::string_view path) {
  using Found = std::optional<bson::RawElement>;
  std::optional<bson::RawElement> at;  // none: the document itself
  size_t start = 0;
  while (true) {
    if (at && at->kind == bson::Kind::Null) return Found();
    const size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::optional<bson::RawDocument> container;
    const bool array = at && at->kind == bson::Kind::Array;
    if (!at) {
      container = doc;
    } else if (at->kind == bson::Kind::Document || array) {
      container = at->as_document();
      if (!container) return std::nullopt;
    } else {
      return Found();
    }
    auto next = step_into(*container, array, segment);
    if (!next) return std::nullopt;
    if (!*next) return Found();
    at = **next;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (at->kind == bson::Kind::Null) return Found();
  return at;
}

// A stored document with its sort values, and where it came in the plan's order: documents equal
// on every key keep that order, as in the dispatcher's sort.
struct SortedRow {
  std::vector<std::optional<bson::Value>> values;
  uint64_t position = 0;
  engine::Bytes bytes;
  uint64_t value_bytes = 0;  // what `values` hold, counted as the dispatcher's sort counts it

  uint64_t held() const { return bytes.size() + value_bytes; }
};

// The sort values of one stored document, with what they hold in `row`; nullopt when the bytes
// cannot be read, or when the values alone pass what the dispatcher's sort lets one document's
// values hold (it refuses the sort).
std::optional<SortedRow> sort_values(const bson::RawDocument& doc,
                                     const std::vector<NativeSortKey>& keys,
                                     uint64_t memory_limit) {
  const uint64_t most = most_sort_value_bytes(memory_limit);
  SortedRow row;
  row.values.reserve(keys.size());
  for (const NativeSortKey& key : keys) {
    auto found = sort_value(doc, key.path);
    if (!found) return std::nullopt;
    // A value's bytes as stored are its encoding: counted before it is copied out.
    row.value_bytes += held_sort_value_bytes(*found ? (*found)->value.size() : 0);
    if (row.value_bytes > most) return std::nullopt;
    if (!*found) {
      row.values.emplace_back();
      continue;
    }
    auto value = (*found)->to_value();
    if (!value) return std::nullopt;
    row.values.emplace_back(std::move(*value));
  }
  return row;
}

bool sorts_before(const SortedRow& a, const SortedRow& b, const std::vector<NativeSortKey>& keys) {
  const int c = compare_sort_values(a.values.data(), b.values.data(), keys);
  return c != 0 ? c < 0 : a.position < b.position;
}

// The documents a sorted find answers, in order, skip and limit applied, each as stored, and
// their room in the server's pool (kept until the reply or the cursor has them, as the
// dispatcher's sort keeps it).
struct SortedDocuments {
  std::vector<engine::Bytes> docs;
  engine::PoolShare room;
};

// Every match is read, and with a limit only the best skip + limit are held. nullopt when the read
// fails or is stopped, and when what is held would pass the sort's memory limit or the room of
// the server's pool: the dispatcher's sort then spills to disk, or refuses, as the find asks.
std::optional<SortedDocuments> sorted_documents(NativeReadTarget& target,
                                                const NativeFindRequest& request,
                                                uint64_t memory_limit) {
  engine::Collection collection = engine_path_collection(target.coll, target.node_id);
  auto cursor = engine::open_find_iterator(std::move(collection), std::move(target.filter));
  if (!cursor) return std::nullopt;
  const auto skip = static_cast<uint64_t>(request.skip);
  const auto limit = static_cast<uint64_t>(magnitude(request.limit));
  uint64_t kept = 0;  // with a limit: the most documents held (a heap whose front sorts last)
  if (limit > 0) kept = skip > UINT64_MAX - limit ? UINT64_MAX : skip + limit;
  const auto before = [&](const SortedRow& a, const SortedRow& b) {
    return sorts_before(a, b, request.sort);
  };
  std::vector<SortedRow> rows;
  uint64_t held = 0;
  uint64_t position = 0;
  engine::PoolShare share(&server_stage_pool(), "Sort");
  while (true) {
    auto row = cursor->next_bytes();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto doc = bson::RawDocument::parse(**row);
    if (!doc) return std::nullopt;
    std::optional<SortedRow> values = sort_values(*doc, request.sort, memory_limit);
    if (!values) return std::nullopt;
    SortedRow sorted = std::move(*values);
    sorted.position = position++;
    if (kept > 0 && rows.size() >= kept) {
      // Only the best `kept` documents can be in the answer.
      if (!before(sorted, rows.front())) continue;
      std::pop_heap(rows.begin(), rows.end(), before);
      held -= rows.back().held();
      share.give_back(rows.back().held());
      rows.pop_back();
    }
    sorted.bytes = std::move(**row);
    held += sorted.held();
    if (!share.try_add(sorted.held()) || held > memory_limit) return std::nullopt;
    rows.push_back(std::move(sorted));
    if (kept > 0) std::push_heap(rows.begin(), rows.end(), before);
  }
  std::sort(rows.begin(), rows.end(), before);
  const size_t from = static_cast<size_t>(std::min<uint64_t>(skip, rows.size()));
  size_t to = rows.size();
  if (limit > 0) to = static_cast<size_t>(std::min<uint64_t>(to, from + limit));
  std::vector<engine::Bytes> docs;
  docs.reserve(to - from);
  size_t answer = 0;
  for (size_t i = from; i < to; ++i) {
    if (!request.projection) {
      docs.push_back(std::move(rows[i].bytes));
    } else {
      std::optional<engine::Bytes> projected = request.projection->apply(rows[i].bytes);
      if (!projected) return std::nullopt;
      docs.push_back(std::move(*projected));
    }
    answer += docs.back().size();
  }
  // What was held but is not in the answer goes back now.
  share.give_back(share.held() > answer ? share.held() - answer : 0);
  return SortedDocuments{std::move(docs), std::move(share)};
}

// The first batch of a sorted find, cut from its documents as the dispatcher's cursor registry
// cuts a batch (read_first_batch says how); the rest stays with the cursor, which reads nothing
// more.
std::optional<NativeFirstBatch> sorted_first_batch(NativeReadTarget& target,
                                                   const NativeFindRequest& request,
                                                   uint64_t memory_limit) {
  std::optional<SortedDocuments> sorted = sorted_documents(target, request, memory_limit);
  if (!sorted) return std::nullopt;
  std::vector<engine::Bytes>& docs = sorted->docs;
  const bool single = request.single_batch || request.limit < 0;
  const uint64_t full =
      single ? UINT64_MAX : static_cast<uint64_t>(request.batch_size.value_or(101));
  NativeFirstBatch batch;
  batch.room.emplace(std::move(sorted->room));
  size_t bytes = 0;
  size_t i = 0;
  for (; i < docs.size() && batch.docs.size() < full; ++i) {
    const size_t size = docs[i].size();
    if (!batch.docs.empty() && bytes + size > MAX_BATCH_BYTES) {
      if (single) return std::nullopt;
      break;
    }
    bytes += size;
    batch.docs.push_back(std::move(docs[i]));
  }
  // A full first batch leaves the cursor open, whether or not anything follows.
  if (i < docs.size() || batch.docs.size() >= full) {
    batch.rest = std::make_unique<cursors::NativeCursorSource>();
    for (; i < docs.size(); ++i) {
      batch.held_bytes += docs[i].size();
      batch.rest->held.push_back(std::move(docs[i]));
    }
  }
  return batch;
}

// The first batch of `request`, read as the dispatcher reads it (a find iterator whose documents
// come out as their BSON, skip and limit taken off its stream, the batch cut as its cursor
// registry cuts it); nullopt when the read fails or is stopped, or a single batch would pass the
// byte cap (the dispatcher cuts it there).
std::optional<NativeFirstBatch> read_first_batch(NativeReadTarget& target,
                                                 const NativeFindRequest& request,
                                                 uint64_t memory_limit) {
  if (!request.sort.empty()) return sorted_first_batch(target, request, memory_limit);
  engine::Collection collection = engine_path_collection(target.coll, target.node_id);
  auto cursor = engine::open_find_iterator(std::move(collection), std::move(target.filter));
  if (!cursor) return std::nullopt;
  for (int64_t skipped = 0; skipped < request.skip; ++skipped) {
    auto row = cursor->next_bytes();
    if (!row) return std::nullopt;
    if (!*row) return NativeFirstBatch{};
  }
  // A single batch takes everything up to the limit; a cursor's first batch stops when it holds
  // batchSize documents, and the cursor stays open then, whether or not anything follows.
  const bool single = request.single_batch || request.limit < 0;
  const uint64_t full =
      single ? UINT64_MAX : static_cast<uint64_t>(request.batch_size.value_or(101));
  const uint64_t limit =
      request.limit == 0 ? UINT64_MAX : static_cast<uint64_t>(magnitude(request.limit));
  NativeFirstBatch batch;
  size_t bytes = 0;
  auto keep_rest = [&](std::optional<engine::Bytes> held) {
    batch.rest = std::make_unique<cursors::NativeCursorSource>();
    batch.rest->projection = request.projection;
    if (held) batch.rest->held.push_back(std::move(*held));
    const uint64_t taken = batch.docs.size() + (held ? 1 : 0);
    batch.rest->remaining = limit == UINT64_MAX ? UINT64_MAX : limit - taken;
    cursor->park();
    // A plan run in full when it opened holds its results until the cursor ends.
    batch.held_bytes = cursor->held_bytes();
    batch.rest->cursor = std::move(*cursor);
  };
  while (true) {
    if (batch.docs.size() >= full) {
      keep_rest(std::nullopt);
      return batch;
    }
    if (batch.docs.size() >= limit) break;
    auto row = cursor->next_bytes();
    if (!row) return std::nullopt;
    if (!*row) break;
    if (request.projection) {
      std::optional<engine::Bytes> projected = request.projection->apply(**row);
      if (!projected) return std::nullopt;
      **row = std::move(*projected);
    }
    // The registry stops the batch before this document and keeps it for getMore.
    if (!batch.docs.empty() && bytes + (*row)->size() > MAX_BATCH_BYTES) {
      if (single) return std::nullopt;
      keep_rest(std::move(*row));
      return batch;
    }
    bytes += (*row)->size();
    batch.docs.push_back(std::move(**row));
  }
  return batch;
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
// cursor: {id: Int64, ns, <batch_key>: [...]}, each document copied as it is stored (as the
// dispatcher's reply holds it too), then ok: 1.0.
std::optional<std::vector<uint8_t>> unstamped_reply(uint64_t id, const std::string& ns,
                                                    std::string_view batch_key,
                                                    const std::vector<engine::Bytes>& docs) {
  size_t bytes = 0;
  for (const engine::Bytes& doc : docs) bytes += doc.size();
  std::vector<uint8_t> out;
  out.reserve(bytes + docs.size() * 8 + ns.size() + 224);
  open_document(out);
  put_key(out, bson::Kind::Document, "cursor");
  const size_t cursor = open_document(out);
  if (!bson::append_element("id", bson::Value(static_cast<int64_t>(id)), out, 2) ||
      !bson::append_element("ns", bson::Value(ns), out, 2)) {
    return std::nullopt;
  }
  put_key(out, bson::Kind::Array, batch_key);
  const size_t batch = open_document(out);
  char index[24];
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto written = std::to_chars(std::begin(index), std::end(index), i);
    put_key(out, bson::Kind::Document, std::string_view(index, written.ptr - index));
    out.insert(out.end(), docs[i].begin(), docs[i].end());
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

std::optional<std::vector<uint8_t>> native_first_batch_reply(
    ContextData& data, const std::optional<std::string>& session_key, const std::string& ns,
    const wire::OpMsg& msg, const NativeFiling& filing, uint64_t batch_size,
    const std::function<std::optional<NativeFirstBatch>()>& read) {
  std::optional<std::vector<uint8_t>> found;
  uint64_t made = 0;  // the cursor the command left, if any
  std::optional<bson::Document> reply = run_natively(
      data, session_key, ns, msg, filing,
      [&](OperationContext& operation) -> std::optional<bson::Document> {
        InterruptScope interruptible(&operation);
        std::optional<NativeFirstBatch> batch = read();
        if (!batch) return std::nullopt;
        if (batch->refusal) return std::move(batch->refusal);
        uint64_t id = 0;
        if (batch->rest) {
          const std::optional<uint64_t> opened = open_native_cursor(
              data.cursor_registry.get(), ns, batch_size, static_cast<uint64_t>(data.connection_id),
              std::move(batch->rest), batch->held_bytes);
          if (!opened) return std::nullopt;
          id = *opened;
          made = id;
        }
        found = unstamped_reply(id, ns, "firstBatch", batch->docs);
        if (!found) return std::nullopt;
        // The reply is `found`'s bytes; an empty document stands for it here.
        return bson::Document();
      });
  if ((!reply || !reply->empty()) && made != 0) {
    // No client hears of the cursor (a stopped or refused command is answered by why, and one
    // left to the dispatcher runs again): it goes now rather than at its idle timeout.
    const int64_t ids[] = {static_cast<int64_t>(made)};
    kill_cursors_natively(data.cursor_registry.get(), ids);
  }
  if (!reply) return std::nullopt;
  // A stopped or refused command is answered by why.
  if (!reply->empty()) return stamped(std::move(*reply));
  return stamped_reply(std::move(*found));
}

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
  if (field.key == "projection") {
    if (!first_time(request.fields_read, PROJECTION)) return false;
    auto projection = RawProjection::of_field(field);
    if (!projection) return false;
    if (*projection) {
      request.projection = std::make_shared<const RawProjection>(std::move(**projection));
    }
    return true;
  }
  if (field.key == "sort") {
    // A document of {path: direction}; {} and a list, $natural and {$meta: ...} are the
    // dispatcher's, as is a path given twice, and a sort by more paths than an index could hold
    // (each path is compared with the ones before it).
    if (!first_time(request.fields_read, SORT)) return false;
    if (field.kind == bson::Kind::Null) return true;
    if (field.kind != bson::Kind::Document) return false;
    const std::optional<bson::RawDocument> spec = field.as_document();
    if (!spec) return false;
    auto it = spec->iter();
    while (true) {
      auto key = it.next();
      if (!key) return false;
      if (!*key) break;
      const std::string_view path = (*key)->key;
      if (path.empty() || path.front() == '$') return false;
      const std::optional<bool> down = descending(**key);
      if (!down || request.sort.size() == MAX_SORT_KEYS) return false;
      for (const NativeSortKey& earlier : request.sort) {
        if (earlier.path == path) return false;
      }
      request.sort.push_back(NativeSortKey{path, *down});
    }
    return !request.sort.empty();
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
  // A sort holds what it reads, within the server's limit for blocking sorts.
  std::optional<int64_t> memory_limit;
  if (!request.sort.empty()) {
    if (!data.parameters) return std::nullopt;
    memory_limit = data.parameters->get("internalQueryExecMaxBlockingSortBytes");
    if (!memory_limit) return std::nullopt;
  }
  std::optional<NativeReadTarget> target =
      native_read_target(data, db, request.collection, request.filter);
  if (!target) return std::nullopt;
  const std::string ns = db + "." + std::string(request.collection);
  const NativeFiling filing{"query", "query", "queries", "find"};
  return native_first_batch_reply(data, session_key, ns, msg, filing,
                                  static_cast<uint64_t>(request.batch_size.value_or(101)), [&] {
                                    return read_first_batch(*target, request,
                                                            static_cast<uint64_t>(std::max<int64_t>(
                                                                memory_limit.value_or(0), 0)));
                                  });
}

std::optional<NativeGetMoreRequest> native_get_more_command(std::string_view name,
                                                            const bson::RawElement& command) {
  if (name != "getMore") return std::nullopt;
  std::optional<int64_t> id;
  if (command.kind == bson::Kind::Int32) {
    id = command.as_int32();
  } else if (command.kind == bson::Kind::Int64) {
    id = command.as_int64();
  }
  if (!id || *id <= 0) return std::nullopt;
  NativeGetMoreRequest request;
  request.id = static_cast<uint64_t>(*id);
  return request;
}

bool read_native_get_more_field(const bson::RawElement& field, NativeGetMoreRequest& request) {
  if (field.key == "collection") {
    const std::optional<std::string_view> coll = name_text(field);
    if (!first_time(request.fields_read, COLLECTION) || !coll || coll->empty()) return false;
    request.collection = *coll;
    return true;
  }
  if (field.key == "batchSize") {
    // Whole numbers only: what else the dispatcher reads as a size (or refuses) is its own.
    std::optional<int64_t> size;
    if (field.kind == bson::Kind::Int32) {
      size = field.as_int32();
    } else if (field.kind == bson::Kind::Int64) {
      size = field.as_int64();
    }
    if (!first_time(request.fields_read, BATCH_SIZE) || !size || *size < 0) return false;
    // 0 asks for the cursor's own size, which a wire getMore takes as "what fits a reply".
    if (*size > 0) request.batch_size = static_cast<uint64_t>(*size);
    return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> native_get_more_reply(
    ContextData& data, const std::string& db, const std::optional<std::string>& session_key,
    const NativeGetMoreRequest& request, const wire::OpMsg& msg) {
  if (request.collection.empty()) return std::nullopt;
  // The checks of a read: the namespace, the collection opened on this connection, no transaction
  // open that the getMore could belong to.
  if (!native_read_target(data, db, request.collection, std::nullopt)) return std::nullopt;
  const std::string ns = db + "." + std::string(request.collection);
  const NativeFiling filing{"getmore", "getmore", "getmore", "getMore"};
  std::optional<std::vector<uint8_t>> found;
  // Filed under the database alone, as the dispatcher files a command whose value names no
  // collection.
  std::optional<bson::Document> reply = run_natively(
      data, session_key, db, msg, filing,
      [&](OperationContext& operation) -> std::optional<bson::Document> {
        InterruptScope interruptible(&operation);
        // Without a batchSize a batch takes what fits a reply, as the dispatcher's.
        std::optional<NativeCursorBatch> batch = get_more_natively(
            data.cursor_registry.get(), request.id, ns, request.batch_size.value_or(UINT64_MAX));
        if (!batch) return std::nullopt;
        found = unstamped_reply(batch->id, ns, "nextBatch", batch->docs);
        if (!found) return std::nullopt;
        return bson::Document();
      });
  if (!reply) return std::nullopt;
  if (!reply->empty()) return stamped(std::move(*reply));
  return stamped_reply(std::move(*found));
}

}  // namespace nimbat::py
