// Index keys: the bytes that order the rows of an index key table, and their decoding.
//
// Row key of a B-tree or bitmap index (prefix, text and 2dsphere rows are described below):
//
//   part_1 .. part_n  0x00  id_text  restore_1 .. restore_n  id_restore  id_text_length
//
//   part_k          the value of the k-th key field in the order encoding below; every byte is
//                   inverted (XOR 0xFF) for a descending field. Parts are self-delimiting and a
//                   part never is a prefix of another, so byte order of the parts is the order of
//                   the key tuples, field by field, and the parts of the leading fields form a
//                   prefix that finds exactly the rows holding those values.
//   0x00            separator before the `_id` key text.
//   id_text         the document's `_id` key text (document_keys.h), as it is.
//   restore_k       what decoding needs, beyond part_k, to give back the stored value with its
//                   own kind (Int32 5, Int64 5 and 5.0 have the same part).
//   id_restore      the same for `_id`.
//   id_text_length  u32 big-endian: the byte length of id_text, so it can be found from the end.
//
// Two rows of one index are equal only if their parts, `_id` texts and restore data all are.
// The parts alone are "the encoded key": what equality seeks, unique checks and bitmap postings
// compare.
//
// Order encoding of one value. Byte order equals the sort order (cmp_bson_values): a missing
// field first, then Null, numbers, strings, documents, arrays, booleans, ObjectIds, dates, and
// then the last rank: Decimal128 values by value, then the other kinds each by its contents.
// Values equal in that order have identical bytes, and different values have different bytes.
// Strings below ("a string's bytes") are written with 0x00 as 00 FF, then 00 01.
//   0x10  missing field (the path does not resolve)
//   0x14  Null
//   0x20  Double, Int32, Int64: the exact value (number_order.h): 8 bytes of a double, then
//         0x00, or, for an Int64 no double holds, 0x01 and how far above that double it lies
//   0x28  String: a string's bytes
//   0x30  document: for each field 0x02, the name as a string's bytes, the value's encoding;
//         then 0x01
//   0x34  array: for each element 0x02 and the element's encoding; then 0x01
//   0x38  false        0x39  true
//   0x40  ObjectId: its 12 bytes
//   0x48  DateTime: the milliseconds as a big-endian int64 with the sign bit flipped
//   0x50  Decimal128: its decimal form (number_order.h)
//   0x60  MinKey       0x61  Undefined
//   0x62  Symbol: a string's bytes
//   0x63  Binary: u32 length, the subtype byte, the bytes
//   0x64  Timestamp: u32 time, u32 increment
//   0x65  regex: the pattern and the options, each as a string's bytes
//   0x66  code: the code as a string's bytes
//   0x67  code with scope: the code as a string's bytes, then the scope as a document's fields
//         and 0x01
//   0x68  DbPointer: the namespace as a string's bytes, the ObjectId's 12 bytes
//   0x6F  MaxKey
// Earlier builds wrote the single byte 0x58 for every value from MinKey to MaxKey in this list,
// and binary numbers as the 8 bytes of their nearest double alone; key_format.h finds the
// indexes that still hold such keys and rebuilds them.
// Under an index collation a top-level String part holds the collated text, or the Double part
// of its number under numeric ordering (collation.h). Strings nested in documents and arrays are
// not collated.
//
// Restore entry: the BSON kind byte (0x00 for a missing field), then by kind:
//   Double 8 bytes (its bits), Int32 4 bytes, Int64 8 bytes, Decimal128 its 16 bytes
//   String      0x00 when the part holds the text itself, else 0x01, u32 length, the text
//   Null, Boolean, ObjectId, DateTime, missing: nothing (the part holds the value)
//   any other kind: a BSON document {"": value}
// `_id` restore entry: the kind byte, then nothing for String, ObjectId, Int32 and Int64 (the key
// text gives the value back), the 8 bytes of a Double, else a BSON document {"": value}.
// All integers above are big-endian.
//
// Prefix index row key: the encoded key cut to the prefix length (a shorter key stays whole),
// 0x00, id_text. Nothing decodes these rows; probes are cut the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/collation.h"
#include "engine/index/key_spec.h"

namespace nimbat::engine {

inline constexpr char ROW_ID_SEPARATOR = '\x00';

// The key of one document in one index.
struct IndexKey {
  std::string bytes;    // the parts: compared, sought, checked for uniqueness
  std::string restore;  // restore entries of the parts, in field order

  bool operator==(const IndexKey&) const = default;
};

// The document's key under the key pattern; `collation` (may be null) applies to
// top-level String parts. Fails only on values BSON cannot hold (nesting past 200 levels, a NUL
// in a key).
Result<IndexKey, EngineError> index_key_from_document(const bson::Document& doc,
                                                      const bson::Document& keys,
                                                      const Collation* collation);

// The key made of given values, one per leading field of the definition (a null pointer is a
// missing field). Fewer values than fields give the key of the leading fields.
Result<IndexKey, EngineError> index_key_from_values(std::span<const bson::Value* const> values,
                                                    const bson::Document& keys,
                                                    const Collation* collation);

// The order bytes of one value (null: a missing field) for one field direction.
Result<std::string, EngineError> encode_key_part(const bson::Value* value, bool descending,
                                                 const Collation* collation);

// The encoded key of the leading fields whose path is a key of `filter` (compared as one literal
// key), stopping at the first that is not. Operator documents encode as documents.
Result<std::string, EngineError> index_prefix_key(const bson::Document& keys,
                                                  const bson::Document& filter,
                                                  const Collation* collation);

// The row key of a B-tree or bitmap row for a document whose `_id` is `id`.
Result<std::string, EngineError> index_row_key(const IndexKey& key, const bson::Value& id);
// The same for a caller that has the `_id`'s key text already (id_value_to_key_string(id)).
Result<std::string, EngineError> index_row_key(const IndexKey& key, const bson::Value& id,
                                               std::string_view id_text);

// Every row of the key begins with this, and no other row does.
// `room_after`: bytes the caller will append, reserved with it.
std::string index_row_prefix(const IndexKey& key, size_t room_after = 0);

// The first n bytes of a key, or the whole key when it is shorter.
std::string truncate_key(std::string_view key, uint64_t n);
std::string prefix_row_key(std::string_view encoded_key, uint64_t prefix_length,
                           std::string_view id_text);

// A row key taken apart without decoding values.
struct RowKeyParts {
  std::string key;      // the parts (the encoded key), e.g. a bitmap posting key
  std::string id_text;  // the `_id` key text
};
Result<RowKeyParts, EngineError> split_row_key(std::string_view row_key,
                                               const bson::Document& keys);

struct DecodedRowKey {
  // One field per key field, named by its path, in key pattern order, each with its stored
  // kind and value; a field the document lacked is left out.
  bson::Document values;
  std::string id_text;
  bson::Value id;  // the stored `_id`, with its kind
};
// Corrupt bytes are a Deserialization error, never a crash.
Result<DecodedRowKey, EngineError> decode_index_key(std::string_view row_key,
                                                    const bson::Document& keys);

}  // namespace nimbat::engine
