// Oplog entries: one record per write of a collection, and their two stored forms.
//
// Stored record (the row value in "__oplog_<db>_<collection>"), as written by this engine: one
// BSON document with exactly these keys in this order, optional keys left out when absent:
//   "ts"             Double       seconds since the Unix epoch, with the fraction
//   "ns"             String       "<db>.<collection>"
//   "op"             String       insert | update | delete | index_create | index_drop
//   "doc_id"         any          the document's `_id` (or the index name), from its JSON form
//   "payload"        any          optional: the inserted document, the update document, or the
//                                 index definition
//   "internal"       Boolean
//   "changed_fields" Array        optional: Strings, the top-level fields an update changed
//   "node_id"        String       optional
// Other writers of the same table may store a JSON object text instead, with the same members
// plus the optional "v" (format version) and "checksum"; the decoder reads both forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/error.h"
#include "bson/json.h"
#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"

namespace nimbat::engine {

struct OplogEntry {
  double ts = 0.0;
  std::string ns;
  std::string op;
  bson::JsonValue doc_id;
  std::optional<bson::JsonValue> payload;
  std::optional<int64_t> v;
  std::optional<std::string> checksum;
  bool internal = false;
  std::optional<std::vector<std::string>> changed_fields;
  std::optional<std::string> node_id;

  bool operator==(const OplogEntry&) const = default;
};

// The stored BSON record of an entry (the layout above; "v" and "checksum" are never written).
bson::Document oplog_entry_to_document(const OplogEntry& entry);

// A record's parts as the writer has them, before their JSON form. `payload_bytes`, when not
// empty, is the encoding of `*payload` (the caller's own, reused when the payload needs no
// conversion).
struct OplogRecordParts {
  double ts = 0.0;
  std::string_view ns;
  std::string_view op;
  const bson::Value* doc_id = nullptr;
  const bson::Document* payload = nullptr;
  std::span<const uint8_t> payload_bytes;
  const std::vector<std::string>* changed_fields = nullptr;
  const std::string* node_id = nullptr;
};

// The stored record of the entry with these parts, doc_id and payload taken through their JSON
// form, written straight to bytes: the same bytes, and the same refusals, as encoding
// oplog_entry_to_document of that entry.
bson::Result<std::vector<uint8_t>> encode_oplog_record(const OplogRecordParts& parts);

// Reads a stored oplog value in either form. Failures are Serialization errors with the reason
// ("empty oplog value", "missing or invalid ts", "field is not present", "field does not have
// the expected type", "missing doc_id", or the BSON reader's description). A value that starts
// like a JSON object but is not a valid entry in JSON form is read as BSON, and the BSON
// failure is the one reported.
Result<OplogEntry, OplogError> decode_oplog_entry(std::span<const uint8_t> bytes);

}  // namespace nimbat::engine
