/*
 * Checks how stored oplog bytes become an OplogEntry and how an entry becomes a document again.
 * Bytes starting with '{' may hold JSON text, and whatever does not decode that way is read as
 * BSON, so the tests cover both forms and the fallback between them. The BSON tests start from
 * base_entry(), change a field or add optional ones, encode the document and decode it. The last
 * test closes the loop by decoding what oplog_entry_to_document() produced.
 */
#include "engine/oplog/oplog_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "bson/codec.h"
#include "engine/oplog/json_bridge.h"

namespace nimbat::engine {
namespace {

using bson::JsonObject;
using bson::JsonValue;

std::vector<uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// If encoding fails, the failure is recorded and an empty vector is returned, which the decoder
// then rejects as an empty value.
std::vector<uint8_t> bson_bytes(const bson::Document& doc) {
  auto bytes = bson::encode(doc);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<uint8_t>();
}

// Holds just the four required fields, so a test can remove or replace one and know which field
// caused the error.
bson::Document base_entry() {
  return bson::Document{{"ts", bson::Value(12.5)},
                        {"ns", bson::Value("d.c")},
                        {"op", bson::Value("insert")},
                        {"doc_id", bson::Value(int32_t{1})}};
}

// An unexpected success is recorded here and gives an empty string, so the caller's comparison
// with an error message fails as well.
std::string error_text(std::span<const uint8_t> bytes) {
  auto entry = decode_oplog_entry(bytes);
  EXPECT_FALSE(entry);
  return entry ? std::string() : entry.error().to_string();
}

TEST(DecodeOplogEntry, EmptyValue) {
  EXPECT_EQ(error_text({}), "Oplog serialization error: empty oplog value");
}

TEST(DecodeOplogEntry, JsonForm) {
  // The integer ts is widened to a double, and the unknown key "other" is ignored.
  auto entry = decode_oplog_entry(
      text_bytes(R"({"ts": 5, "ns": "d.c", "op": "insert", "doc_id": 1, "other": [1]})"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->ts, 5.0);
  EXPECT_EQ(entry->ns, "d.c");
  EXPECT_EQ(entry->op, "insert");
  EXPECT_EQ(entry->doc_id, JsonValue(int64_t{1}));
  EXPECT_FALSE(entry->payload);
  EXPECT_FALSE(entry->internal);
  EXPECT_FALSE(entry->v);

  // An explicit null is a valid doc_id, distinct from a missing one. The space after the closing
  // brace is accepted, whereas a second JSON value there is not.
  auto full = decode_oplog_entry(text_bytes(
      R"({"ts": 1.5, "ns": "d.c", "op": "update", "doc_id": null, "payload": {"$set": {"a": 1}},
           "v": 3, "checksum": "ab", "internal": true, "changed_fields": ["a", "b"],
           "node_id": "n1"} )"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->doc_id, JsonValue(nullptr));
  ASSERT_TRUE(full->payload);
  EXPECT_EQ(to_json_text(*full->payload), R"({"$set":{"a":1}})");
  EXPECT_EQ(full->v, 3);
  EXPECT_EQ(full->checksum, "ab");
  EXPECT_TRUE(full->internal);
  EXPECT_EQ(full->changed_fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->node_id, "n1");
}

TEST(DecodeOplogEntry, MalformedJsonFallsBackToBson) {
  // Each is a JSON entry with one fault; the value is then read as BSON, which fails.
  for (const char* text :
       {R"({"ts": 5, "ns": "d.c", "op": "insert", "doc_id": 1, "internal": null})",
        R"({"ts": 5, "ns": "d.c", "op": "insert", "doc_id": 1} {})",
        R"( {"ts": 5, "ns": "d.c", "op": "insert", "doc_id": 1})",  // JSON only from a leading '{'
        R"({"ts": 5, "ns": "d.c", "op": "insert"})",
        R"({"ts": "5", "ns": "d.c", "op": "insert", "doc_id": 1})",
        R"({"ts": 5, "ts": 6, "ns": "d.c", "op": "insert", "doc_id": 1})",
        R"({"ts": 5, "ns": "d.c", "op": "insert", "doc_id": 1, "v": 1.5})",
        R"({"ts": 5, "ns": "d.c", "op": "insert", "doc_id": 1, "changed_fields": [1]})"}) {
    // Read as a little-endian BSON length, the opening bytes {"ts give 1936990843, far more than
    // the text holds. The exact reason is left open; the test only requires that some text follows
    // the prefix.
    const std::string message = error_text(text_bytes(text));
    EXPECT_TRUE(message.starts_with("Oplog serialization error: ")) << text;
    EXPECT_GT(message.size(), std::string("Oplog serialization error: ").size()) << text;
  }
}

// A missing and a mistyped ts share one message, while for ns and op the message tells an absent
// field from one of the wrong type.
TEST(DecodeOplogEntry, BsonFormFieldChecks) {
  bson::Document text_ts = base_entry();
  text_ts.set("ts", bson::Value("5"));
  EXPECT_EQ(error_text(bson_bytes(text_ts)), "Oplog serialization error: missing or invalid ts");

  bson::Document no_ns = base_entry();
  no_ns.remove("ns");
  EXPECT_EQ(error_text(bson_bytes(no_ns)), "Oplog serialization error: field is not present");

  bson::Document int_op = base_entry();
  int_op.set("op", bson::Value(int32_t{1}));
  EXPECT_EQ(error_text(bson_bytes(int_op)),
            "Oplog serialization error: field does not have the expected type");

  bson::Document no_id = base_entry();
  no_id.remove("doc_id");
  EXPECT_EQ(error_text(bson_bytes(no_id)), "Oplog serialization error: missing doc_id");

  // Without its last byte the data is one byte shorter than its own length prefix claims, and the
  // document terminator is gone.
  std::vector<uint8_t> truncated = bson_bytes(base_entry());
  truncated.pop_back();
  EXPECT_TRUE(error_text(truncated).starts_with("Oplog serialization error: "));
}

// The BSON form is more lenient than the JSON one. A null payload counts as absent, v is truncated
// from 2.9 to 2, and the integer inside changed_fields is skipped, where JSON rejects a fractional
// v or a non-string name. An int32 1 does not count as true for internal, and a checksum that is
// not a string is dropped.
TEST(DecodeOplogEntry, BsonFormOptionalFields) {
  bson::Document doc = base_entry();
  doc.set("ts", bson::Value(int64_t{7}));
  doc.append("payload", bson::Value(bson::Null{}));
  doc.append("v", bson::Value(2.9));
  doc.append("changed_fields",
             bson::Value(bson::Array{bson::Value("a"), bson::Value(int32_t{1}), bson::Value("b")}));
  doc.append("internal", bson::Value(int32_t{1}));
  doc.append("checksum", bson::Value(int32_t{1}));
  auto entry = decode_oplog_entry(bson_bytes(doc));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->ts, 7.0);
  EXPECT_FALSE(entry->payload);
  EXPECT_EQ(entry->v, 2);
  EXPECT_EQ(entry->changed_fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(entry->internal);
  EXPECT_FALSE(entry->checksum);
  EXPECT_FALSE(entry->node_id);

  bson::Document huge_v = base_entry();
  // 1e30 is far above the int64 maximum of about 9.2e18, so v is clamped to that maximum.
  huge_v.append("v", bson::Value(1e30));
  EXPECT_EQ(decode_oplog_entry(bson_bytes(huge_v))->v, INT64_MAX);
}

TEST(DecodeOplogEntry, BsonWhoseLengthStartsWithABraceIsReadAsBson) {
  // A document of 123 bytes has 0x7B ('{') as its first byte.
  bson::Document doc = base_entry();
  const size_t base = bson_bytes(doc).size();
  // The 10 bytes are the overhead of the new element: 1 for the type, 4 for "pad" with its
  // terminator, 4 for the string length and 1 for the string's terminator. The base document takes
  // 56 bytes, so the padding is 123 - 56 - 10 = 57 characters. If base_entry() grew past 113
  // bytes, this unsigned subtraction would wrap around.
  doc.append("pad", bson::Value(std::string(123 - base - 10, 'x')));
  std::vector<uint8_t> bytes = bson_bytes(doc);
  ASSERT_EQ(bytes.size(), 123u);
  ASSERT_EQ(bytes[0], '{');
  auto entry = decode_oplog_entry(bytes);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->ns, "d.c");
}

TEST(OplogEntryRecord, KeysInOrderAndOptionalOnesLeftOut) {
  OplogEntry entry;
  entry.ts = 1.25;
  entry.ns = "d.c";
  entry.op = "delete";
  entry.doc_id = bson_to_json(bson::Value(int64_t{5}));
  entry.v = 9;
  entry.checksum = "never written";
  bson::Document doc = oplog_entry_to_document(entry);
  std::vector<std::string> keys;
  for (const bson::Element& e : doc) keys.push_back(e.key);
  // internal is written even when false, whereas payload, changed_fields and node_id appear only
  // when set. v and checksum are set above yet have no key here.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "ns", "op", "doc_id", "internal"}));
  // doc_id passes through JSON, so the int64 5 comes back as int32.
  EXPECT_EQ(*doc.get("doc_id"), bson::Value(int32_t{5}));

  // An empty object and an empty list still count as set, so their keys must appear.
  entry.payload = JsonValue(JsonObject{});
  entry.changed_fields = std::vector<std::string>{};
  entry.node_id = "n";
  keys.clear();
  for (const bson::Element& e : oplog_entry_to_document(entry)) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "ns", "op", "doc_id", "payload", "internal",
                                            "changed_fields", "node_id"}));

  // The stored record decodes back to the same entry (minus what is never written).
  entry.v.reset();
  // The comparison below covers the whole entry, so fields that are not stored must be cleared
  // first or the decoded entry would differ.
  entry.checksum.reset();
  auto back = decode_oplog_entry(bson_bytes(oplog_entry_to_document(entry)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entry);
}

}  // namespace
}  // namespace nimbat::engine
