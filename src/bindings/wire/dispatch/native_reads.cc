#include "bindings/wire/dispatch/native_reads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/values/paths.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/dispatch/command_replies.h"
#include "bindings/wire/dispatch/instrumentation.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/dispatch/native_writes.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bson/codec.h"
#include "engine/planner/find.h"
#include "engine/query/matcher.h"
#include "engine/storage/collection.h"

namespace nimbat::py {
namespace {

// ---- reading the request ----------------------------------------------------------------------

// The command's own fields, one bit each (first_time).
enum FieldBit : uint32_t { QUERY = 1, SKIP = 2, LIMIT = 4, KEY = 8 };

// A count field as the dispatcher reads it: null as absent, else a whole number.
std::optional<int64_t> count_field(const bson::RawElement& field) {
  if (field.kind == bson::Kind::Null) return 0;
  return whole_number(field);
}

// ---- count --------------------------------------------------------------------------------------

// The matches left after passing over `skip` of them, at most |limit| of them when limit is not 0.
uint64_t counted(uint64_t matches, int64_t skip, int64_t limit) {
  const uint64_t left = matches > static_cast<uint64_t>(skip) ? matches - skip : 0;
  if (limit == 0) return left;
  const uint64_t most = limit == INT64_MIN ? INT64_MAX : static_cast<uint64_t>(std::abs(limit));
  return std::min(left, most);
}

std::optional<bson::Document> run_count(NativeReadTarget& target,
                                        const NativeReadRequest& request) {
  engine::Collection collection = engine_path_collection(target.coll, target.node_id);
  auto matches = engine::count_matching(collection, target.filter);
  if (!matches) return std::nullopt;
  const uint64_t n = counted(*matches, request.skip, request.limit);
  bson::Document reply;
  reply.append("n", python_int(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX))));
  reply.append("ok", 1.0);
  return reply;
}

// ---- distinct -----------------------------------------------------------------------------------

// The value at a dotted path, as the dispatcher finds it: the path is split at every "." (empty
// segments kept); a document is stepped into by key, an array by position (an optional "+" and
// decimal digits). `found` is null when some step is absent; `sure` is false when a document on
// the way repeats the key (its dict would keep the last one).
struct AtPath {
  const bson::Value* found = nullptr;
  bool sure = true;
};

const bson::Value* step_into(const bson::Value& value, std::string_view segment, bool& sure) {
  if (const bson::Document* doc = value.as_document()) {
    const bson::Value* found = nullptr;
    for (const bson::Element& field : doc->fields()) {
      if (field.key != segment) continue;
      if (found != nullptr) sure = false;
      found = &field.value;
    }
    return found;
  }
  if (const bson::Array* array = value.as_array()) {
    const std::optional<uint64_t> pos = list_position(segment);
    if (!pos || *pos >= array->size()) return nullptr;
    return &(*array)[*pos];
  }
  return nullptr;
}

AtPath value_at_path(const bson::Value& doc, std::string_view path) {
  AtPath at;
  const bson::Value* cur = &doc;
  while (true) {
    const size_t dot = path.find('.');
    cur = step_into(*cur, path.substr(0, dot), at.sure);
    if (cur == nullptr || dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  at.found = cur;
  return at;
}

// The dates a Python datetime holds (years 1 to 9999); others come back as another class.
constexpr int64_t MIN_DATETIME_MILLIS = -62135596800000;
constexpr int64_t MAX_DATETIME_MILLIS = 253402300799999;
// Nesting of a distinct value beyond which the dispatcher's recursion is not followed here.
constexpr int MAX_VALUE_DEPTH = 100;

void put_u32(std::string& out, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
void put_raw(std::string& out, char tag, const T& v) {
  out.push_back(tag);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A number's identity under Python's ==, which compares ints and floats exactly: an integral value
// in the int64 range as that integer, any other double by its bits, NaN as one value.
void put_number(std::string& out, double d) {
  if (std::isnan(d)) {
    out.push_back('N');
  } else if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    put_raw(out, 'i', static_cast<int64_t>(d));
  } else {
    put_raw(out, 'd', d);
  }
}

// Appends the identity of `value` to `out`: two values get the same bytes exactly when the
// dispatcher counts them as one distinct value. Each identity is self-delimiting, so those of
// arrays and documents are their parts' in a row. False for a value not served here.
bool put_identity(std::string& out, const bson::Value& value, int depth) {
  if (depth > MAX_VALUE_DEPTH) return false;
  switch (value.kind()) {
    case bson::Kind::Null:
      out.push_back('z');
      return true;
    case bson::Kind::Boolean:
      out.push_back(value.as<bool>() ? 'T' : 'F');
      return true;
    case bson::Kind::Double:
      put_number(out, value.as<double>());
      return true;
    case bson::Kind::Int32:
      put_raw(out, 'i', static_cast<int64_t>(value.as<int32_t>()));
      return true;
    case bson::Kind::Int64:
      put_raw(out, 'i', value.as<int64_t>());
      return true;
    case bson::Kind::String: {
      const std::string& text = value.as<std::string>();
      out.push_back('s');
      put_u32(out, text.size());
      out.append(text);
      return true;
    }
    case bson::Kind::ObjectId:
      put_raw(out, 'o', value.as<bson::ObjectId>().bytes);
      return true;
    case bson::Kind::DateTime: {
      const int64_t millis = value.as<bson::DateTime>().millis;
      if (millis < MIN_DATETIME_MILLIS || millis > MAX_DATETIME_MILLIS) return false;
      put_raw(out, 't', millis);
      return true;
    }
    case bson::Kind::Binary: {
      const bson::Binary& binary = value.as<bson::Binary>();
      if (binary.subtype != 0) return false;
      out.push_back('x');
      put_u32(out, binary.bytes.size());
      out.append(binary.bytes.begin(), binary.bytes.end());
      return true;
    }
    case bson::Kind::Array: {
      const bson::Array& array = value.as<bson::Array>();
      out.push_back('a');
      put_u32(out, array.size());
      for (const bson::Value& item : array) {
        if (!put_identity(out, item, depth + 1)) return false;
      }
      return true;
    }
    case bson::Kind::Document: {
      // Field order does not tell two documents apart: the fields go in the order of their keys.
      const bson::Document& doc = value.as<bson::Document>();
      std::vector<std::pair<std::string_view, std::string>> fields;
      fields.reserve(doc.size());
      for (const bson::Element& field : doc.fields()) {
        std::string part;
        if (!put_identity(part, field.value, depth + 1)) return false;
        fields.emplace_back(field.key, std::move(part));
      }
      std::sort(fields.begin(), fields.end());
      out.push_back('D');
      put_u32(out, fields.size());
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0 && fields[i].first == fields[i - 1].first) return false;  // a repeated key
        put_u32(out, fields[i].first.size());
        out.append(fields[i].first);
        out.append(fields[i].second);
      }
      return true;
    }
    default:
      return false;
  }
}

// The distinct values in the order they are first met, within the room of one reply.
class DistinctValues {
 public:
  // False when `value` is not served here or the values would outgrow a reply.
  bool add(const bson::Value& value) {
    std::string identity;
    if (!put_identity(identity, value, 1)) return false;
    if (seen_.contains(identity)) return true;
    auto size = bson::encoded_value_size(value);
    if (!size) return false;
    // Each value is one element of the reply's array: its type byte, its key and its bytes.
    bytes_ += 1 + bson::array_key_length(values_.size()) + 1 + *size + identity.size();
    if (bytes_ > static_cast<size_t>(wire::MAX_BSON_OBJECT_SIZE)) return false;
    seen_.insert(std::move(identity));
    values_.push_back(value);
    return true;
  }

  bson::Array take() { return std::move(values_); }

 private:
  std::unordered_set<std::string> seen_;
  bson::Array values_;
  size_t bytes_ = 0;  // the values' bytes in the reply and the identities kept for them
};

std::optional<bson::Document> run_distinct(NativeReadTarget& target,
                                           const NativeReadRequest& request) {
  engine::Collection collection = engine_path_collection(target.coll, target.node_id);
  auto cursor = engine::open_find_iterator(std::move(collection), std::move(target.filter));
  if (!cursor) return std::nullopt;
  DistinctValues values;
  while (true) {
    auto next = cursor->next();
    if (!next) return std::nullopt;
    if (!*next) break;
    const bson::Value doc(std::move(**next));
    const AtPath at = value_at_path(doc, request.key);
    if (!at.sure) return std::nullopt;
    if (at.found != nullptr && !values.add(*at.found)) return std::nullopt;
  }
  bson::Document reply;
  reply.append("values", values.take());
  reply.append("ok", 1.0);
  return reply;
}

}  // namespace

std::optional<NativeReadRequest> native_read_command(std::string_view name,
                                                     const bson::RawElement& command) {
  NativeReadRequest request;
  if (name == "count") {
    request.kind = NativeReadKind::COUNT;
  } else if (name == "distinct") {
    request.kind = NativeReadKind::DISTINCT;
  } else {
    return std::nullopt;
  }
  auto coll = name_text(command);
  if (!coll || coll->empty()) return std::nullopt;
  request.collection = *coll;
  return request;
}

bool read_native_read_field(const bson::RawElement& field, NativeReadRequest& request) {
  const bool count = request.kind == NativeReadKind::COUNT;
  if (field.key == "query") {
    if (!first_time(request.fields_read, QUERY)) return false;
    if (field.kind == bson::Kind::Null) return true;
    if (field.kind != bson::Kind::Document) return false;
    request.query = field.as_document();
    return request.query.has_value();
  }
  if (count && field.key == "skip") {
    const std::optional<int64_t> skip = count_field(field);
    if (!first_time(request.fields_read, SKIP) || !skip || *skip < 0) return false;
    request.skip = *skip;
    return true;
  }
  if (count && field.key == "limit") {
    const std::optional<int64_t> limit = count_field(field);
    if (!first_time(request.fields_read, LIMIT) || !limit) return false;
    request.limit = *limit;
    return true;
  }
  if (!count && field.key == "key") {
    if (!first_time(request.fields_read, KEY)) return false;
    auto key = name_text(field);
    if (!key) return false;
    request.key = *key;
    return true;
  }
  return false;
}

std::optional<bson::Document> native_read_reply(ContextData& data, const std::string& db,
                                                const std::optional<std::string>& session_key,
                                                const NativeReadRequest& request,
                                                const wire::OpMsg& msg) {
  std::optional<NativeReadTarget> target =
      native_read_target(data, db, request.collection, request.query);
  if (!target) return std::nullopt;
  const bool count = request.kind == NativeReadKind::COUNT;
  const NativeFiling filing{"query", "query", "queries", count ? "count" : "distinct"};
  return run_natively(data, session_key, db + "." + std::string(request.collection), msg, filing,
                      [&](OperationContext& operation) {
                        InterruptScope interruptible(&operation);
                        std::optional<bson::Document> reply =
                            count ? run_count(*target, request) : run_distinct(*target, request);
                        // The stamp goes on after this: a reply that could not be encoded is
                        // the dispatcher's to make.
                        if (reply && !bson::encoded_size(*reply)) reply.reset();
                        return reply;
                      });
}

}  // namespace nimbat::py
