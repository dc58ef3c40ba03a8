/*
 * Converts oplog entries to and from their stored bytes. Two write paths lead to the same record
 * layout: one builds a BSON document from a finished entry, the other appends elements straight
 * into a byte buffer from the writer's parts, converting doc_id and payload only when a JSON round
 * trip would change them. Reading tries the JSON form first when the value opens with a brace,
 * then BSON. The JSON reader gives up on the whole text at the first fault, while the BSON reader
 * insists on the required fields and passes over optional ones of an unexpected type.
 */
#include "engine/oplog/oplog_entry.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "bson/codec.h"
#include "engine/oplog/json_bridge.h"

namespace nimbat::engine {

// The order of the appends is the stored key order. encode_oplog_record repeats it by hand, so a
// key added, moved or renamed here needs the same change there, or the two stop giving equal
// bytes. An unset optional leaves its key out instead of storing a null.
bson::Document oplog_entry_to_document(const OplogEntry& entry) {
  bson::Document doc;
  doc.append("ts", bson::Value(entry.ts));
  doc.append("ns", bson::Value(entry.ns));
  doc.append("op", bson::Value(entry.op));
  doc.append("doc_id", json_to_bson(entry.doc_id));
  if (entry.payload) doc.append("payload", json_to_bson(*entry.payload));
  doc.append("internal", bson::Value(entry.internal));
  if (entry.changed_fields) {
    bson::Array names;
    names.reserve(entry.changed_fields->size());
    for (const std::string& name : *entry.changed_fields) names.emplace_back(name);
    doc.append("changed_fields", bson::Value(std::move(names)));
  }
  if (entry.node_id) doc.append("node_id", bson::Value(*entry.node_id));
  return doc;
}

namespace {

// A BSON document states its own length in a signed 32-bit integer, which caps the record.
constexpr size_t MAX_RECORD_LENGTH = INT32_MAX;

// Overwrites four bytes that must already exist in `out`; memcpy is used because `at` need not be
// aligned for an int32_t.
void put_int32(std::vector<uint8_t>& out, size_t at, int32_t v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

// The payload element from the caller's encoding of the document: the kind, the key, the bytes.
void append_encoded_document(std::string_view key, std::span<const uint8_t> bytes,
                             std::vector<uint8_t>& out) {
  // A BSON element is its kind byte, the key ended by a zero byte, then the value. With empty
  // `bytes` only the header is written, ready for a value appended after it.
  out.push_back(static_cast<uint8_t>(bson::Kind::Document));
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bson::Status append_payload(const bson::Document& payload, std::span<const uint8_t> bytes,
                            std::vector<uint8_t>& out) {
  // A payload that changes in the round trip cannot use the caller's bytes, since they encode the
  // unconverted document. This test therefore comes before the look at `bytes`.
  if (!survives_json_round_trip(payload)) {
    return bson::append_element("payload", json_round_trip(payload), out);
  }
  if (!bytes.empty()) {
    append_encoded_document("payload", bytes, out);
    return {};
  }
  // The payload's nesting was checked against its place in the record, so encoding it as a
  // document of its own refuses exactly what the record's encoding would.
  const size_t start = out.size();
  append_encoded_document("payload", {}, out);
  if (auto encoded = bson::encode(payload, out); !encoded) {
    // Drops the element header along with whatever the failed encoding left, so `out` ends where
    // it did on entry.
    out.resize(start);
    return encoded;
  }
  return {};
}

}  // namespace

// `parts.doc_id` is dereferenced unchecked and must not be null; the other pointers may be.
// `payload_bytes` counts for nothing in the record when `payload` is null. Records written here
// carry internal as false.
bson::Result<std::vector<uint8_t>> encode_oplog_record(const OplogRecordParts& parts) {
  std::vector<uint8_t> out;
  out.reserve(96 + parts.ns.size() + parts.payload_bytes.size());
  // Room for the length prefix, whose value is known only once all elements are in. It counts
  // itself and the closing zero byte, so a document with no elements would be 5 bytes long.
  out.resize(4);
  NB_CHECK(bson::append_element("ts", bson::Value(parts.ts), out));
  NB_CHECK(bson::append_element("ns", bson::Value(std::string(parts.ns)), out));
  NB_CHECK(bson::append_element("op", bson::Value(std::string(parts.op)), out));
  if (survives_json_round_trip(*parts.doc_id)) {
    NB_CHECK(bson::append_element("doc_id", *parts.doc_id, out));
  } else {
    NB_CHECK(bson::append_element("doc_id", json_round_trip(*parts.doc_id), out));
  }
  if (parts.payload) NB_CHECK(append_payload(*parts.payload, parts.payload_bytes, out));
  NB_CHECK(bson::append_element("internal", bson::Value(false), out));
  if (parts.changed_fields) {
    bson::Array names;
    names.reserve(parts.changed_fields->size());
    for (const std::string& name : *parts.changed_fields) names.emplace_back(name);
    NB_CHECK(bson::append_element("changed_fields", bson::Value(std::move(names)), out));
  }
  if (parts.node_id) NB_CHECK(bson::append_element("node_id", bson::Value(*parts.node_id), out));
  out.push_back(0);
  // Checked before the cast below, which could not hold a larger size.
  if (out.size() > MAX_RECORD_LENGTH) {
    return bson::error(bson::ErrorKind::TooLarge, "encoded length " + std::to_string(out.size()) +
                                                      " exceeds the limit of 2147483647 bytes");
  }
  put_int32(out, 0, static_cast<int32_t>(out.size()));
  return out;
}

namespace {

using bson::JsonArray;
using bson::JsonMember;
using bson::JsonObject;
using bson::JsonValue;

// ---- JSON form ----

// A member of the JSON form, found at most once. `seen` catches a member given twice.
class JsonFields {
 public:
  // Keeps a reference, so the object must outlive this reader and the pointers it hands out.
  explicit JsonFields(const JsonObject& obj) : obj_(obj) {}

  // The member's value, nullptr when absent, or nullopt when given twice.
  std::optional<const JsonValue*> once(std::string_view key) const {
    // The scan runs on after a match, as only the end of the list proves the key unique. A member
    // present with a null value gives a pointer to that null, not nullptr, so callers can tell it
    // from an absent one.
    const JsonValue* found = nullptr;
    for (const JsonMember& m : obj_) {
      if (m.key != key) continue;
      if (found != nullptr) return std::nullopt;
      found = &m.value;
    }
    return found;
  }

 private:
  const JsonObject& obj_;
};

// An optional text member: absent or null gives nullopt; nullopt overall means malformed.
std::optional<std::optional<std::string>> optional_text(const JsonValue* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (const std::string* s = v->get_if<std::string>()) return std::optional<std::string>(*s);
  return std::nullopt;
}

// The entry in JSON form, or nullopt for any fault (the caller falls back to BSON).
std::optional<OplogEntry> entry_from_json(std::string_view text) {
  auto parsed = bson::parse_json(text);
  if (!parsed) return std::nullopt;
  const JsonObject* obj = parsed->get_if<JsonObject>();
  if (obj == nullptr) return std::nullopt;
  const JsonFields fields(*obj);

  OplogEntry entry;
  const auto ts = fields.once("ts");
  const auto ns = fields.once("ns");
  const auto op = fields.once("op");
  const auto doc_id = fields.once("doc_id");
  const auto payload = fields.once("payload");
  const auto v = fields.once("v");
  const auto checksum = fields.once("checksum");
  const auto internal = fields.once("internal");
  const auto changed = fields.once("changed_fields");
  const auto node_id = fields.once("node_id");
  // Must come before the dereferences below, which need a filled optional. A repeated key refuses
  // the text even where the member is optional: {"v": 1, "v": 1} fails here.
  for (const auto& f : {ts, ns, op, doc_id, payload, v, checksum, internal, changed, node_id}) {
    if (!f) return std::nullopt;
  }

  if (*ts == nullptr || !(*ts)->is_number()) return std::nullopt;
  entry.ts = *(*ts)->as_double();
  if (*ns == nullptr || !(*ns)->is<std::string>()) return std::nullopt;
  entry.ns = (*ns)->as<std::string>();
  if (*op == nullptr || !(*op)->is<std::string>()) return std::nullopt;
  entry.op = (*op)->as<std::string>();
  // Only absence is a fault; a null doc_id is a value and is kept.
  if (*doc_id == nullptr) return std::nullopt;
  entry.doc_id = **doc_id;
  if (*payload != nullptr && !(*payload)->is_null()) entry.payload = **payload;

  if (*v != nullptr && !(*v)->is_null()) {
    // Only a number held as int64_t passes; another kind refuses the whole text, whereas the BSON
    // reader also takes a Double.
    const int64_t* n = (*v)->get_if<int64_t>();
    if (n == nullptr) return std::nullopt;
    entry.v = *n;
  }
  auto checksum_text = optional_text(*checksum);
  auto node_text = optional_text(*node_id);
  if (!checksum_text || !node_text) return std::nullopt;
  entry.checksum = std::move(*checksum_text);
  entry.node_id = std::move(*node_text);

  // Unlike the other optional members, a null here is refused, because it is not a bool.
  if (*internal != nullptr) {
    const bool* b = (*internal)->get_if<bool>();
    if (b == nullptr) return std::nullopt;
    entry.internal = *b;
  }
  // An empty array gives a present but empty list, distinct from an absent one. One element that
  // is not a text refuses the entry.
  if (*changed != nullptr && !(*changed)->is_null()) {
    const JsonArray* names = (*changed)->get_if<JsonArray>();
    if (names == nullptr) return std::nullopt;
    std::vector<std::string> list;
    for (const JsonValue& name : *names) {
      const std::string* s = name.get_if<std::string>();
      if (s == nullptr) return std::nullopt;
      list.push_back(*s);
    }
    entry.changed_fields = std::move(list);
  }
  return entry;
}

// ---- BSON form ----

std::unexpected<OplogError> bad(std::string text) {
  return std::unexpected(OplogError::serialization(std::move(text)));
}

Result<std::string, OplogError> required_text(const bson::Document& doc, std::string_view key) {
  const bson::Value* v = doc.get(key);
  if (v == nullptr) return bad("field is not present");
  const std::string* s = v->as_string();
  if (s == nullptr) return bad("field does not have the expected type");
  return *s;
}

// A Double cut toward zero, held at the 64-bit limits (NaN reads as 0).
int64_t truncate_to_int64(double d) {
  // NaN and values outside the range are handled first because casting them is undefined. The
  // upper test is >= since 2^63 is a double but the largest int64_t, 2^63 - 1, is not; -2^63 is
  // exact and may be cast. So 2.9 gives 2, -2.9 gives -2 and 1e19 gives the maximum.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Result<OplogEntry, OplogError> entry_from_bson(std::span<const uint8_t> bytes) {
  auto decoded = bson::decode(bytes);
  if (!decoded) return bad(decoded.error().message);
  const bson::Document& doc = *decoded;

  OplogEntry entry;
  const bson::Value* ts = doc.get("ts");
  if (ts != nullptr && ts->is<double>()) {
    entry.ts = ts->as<double>();
  } else if (ts != nullptr && ts->is<int32_t>()) {
    entry.ts = ts->as<int32_t>();
  } else if (ts != nullptr && ts->is<int64_t>()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    entry.ts = static_cast<double>(ts->as<int64_t>());
  } else {
    return bad("missing or invalid ts");
  }
  entry.ns = NB_TRY(required_text(doc, "ns"));
  entry.op = NB_TRY(required_text(doc, "op"));

  const bson::Value* doc_id = doc.get("doc_id");
  if (doc_id == nullptr) return bad("missing doc_id");
  entry.doc_id = bson_to_json(*doc_id);

  const bson::Value* payload = doc.get("payload");
  if (payload != nullptr && !payload->is<bson::Null>()) entry.payload = bson_to_json(*payload);

  // A v of any other type leaves the field unset and does not fail the entry.
  if (const bson::Value* v = doc.get("v")) {
    if (v->is<int32_t>()) {
      entry.v = v->as<int32_t>();
    } else if (v->is<int64_t>()) {
      entry.v = v->as<int64_t>();
    } else if (v->is<double>()) {
      entry.v = truncate_to_int64(v->as<double>());
    }
  }
  if (const bson::Value* c = doc.get("checksum"); c != nullptr && c->as_string() != nullptr) {
    entry.checksum = *c->as_string();
  }
  if (const bson::Value* i = doc.get("internal"); i != nullptr && i->is<bool>()) {
    entry.internal = i->as<bool>();
  }
  if (const bson::Value* c = doc.get("changed_fields"); c != nullptr && c->as_array() != nullptr) {
    std::vector<std::string> names;
    for (const bson::Value& name : *c->as_array()) {
      // Elements that are not strings are skipped, so ["a", 5, "b"] reads as a and b.
      if (const std::string* s = name.as_string()) names.push_back(*s);
    }
    entry.changed_fields = std::move(names);
  }
  if (const bson::Value* n = doc.get("node_id"); n != nullptr && n->as_string() != nullptr) {
    entry.node_id = *n->as_string();
  }
  return entry;
}

}  // namespace

Result<OplogEntry, OplogError> decode_oplog_entry(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return bad("empty oplog value");
  // A brace is byte 123, which can also be the low byte of a BSON length: records of 123 or 379
  // bytes start with it too. That is why a failed JSON read falls through to BSON instead of being
  // reported.
  if (bytes[0] == '{') {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto entry = entry_from_json(text)) return std::move(*entry);
  }
  return entry_from_bson(bytes);
}

}  // namespace nimbat::engine
