/*
 * Turns key field values into the order bytes and restore data of an index key, joins them with
 * the `_id` into a row key, and takes such row keys apart again. On the way in, append_part feeds
 * two buffers at once: the order bytes and, when asked, a restore entry. On the way out,
 * row_layout finds the sections of a row, RestoreReader walks the restore bytes, and restore_part
 * and restore_id rebuild the values. The reading half mirrors the writing half entry by entry, so
 * a change to what one writes needs the same change in the other. Reading also needs the key
 * pattern the row was written with, since the row itself records neither the number of fields nor
 * their directions.
 */
#include "engine/index/key_encoding.h"

#include <bit>
#include <charconv>
#include <vector>

#include "bson/codec.h"
#include "bson/utf8.h"
#include "engine/index/key_order.h"
#include "engine/index/number_order.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Kind;
using bson::Value;
using namespace key_order;

// Stands in the place of a kind byte, so next_part has to test for it before it rejects a byte
// that is no known kind.
constexpr uint8_t RESTORE_MISSING = 0x00;
// These two markers follow the String kind byte and say where restore_part finds the original
// text.
constexpr uint8_t STRING_IN_PART = 0x00;
constexpr uint8_t STRING_IN_RESTORE = 0x01;
constexpr size_t ID_LENGTH_BYTES = 4;

EngineError encode_error(std::string text) { return EngineError::serialization(std::move(text)); }
EngineError corrupt(std::string_view what) {
  return EngineError::deserialization("corrupt index key: " + std::string(what));
}

// Writes the low `bytes` bytes of v, highest first: 258 in 4 bytes becomes 00 00 01 02. `bytes`
// must be 1 to 8.
void append_be(std::string& out, uint64_t v, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out += static_cast<char>((v >> shift) & 0xFF);
  }
}

// Does no bounds check: the caller must know that `bytes` bytes exist from pos on. The cast to
// uint8_t matters, because a negative char would otherwise sign-extend and set the higher bits of
// the result.
uint64_t read_be(std::string_view b, size_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[pos + i]);
  return v;
}

// Starts at `start` because the buffer may already hold the parts of earlier fields, whose
// direction can differ.
void invert_from(std::string& out, size_t start) {
  for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~out[i]);
}

// A value BSON can hold, written as the document {"": value}.
Result<void, EngineError> append_wrapped(const Value& v, std::string& out) {
  // unwrap accepts exactly this shape, one field with an empty name, so the two must change
  // together.
  bson::Document wrapper;
  wrapper.append("", v);
  std::vector<uint8_t> bytes;
  auto status = bson::encode(wrapper, bytes);
  if (!status) return fail(encode_error("index key value: " + status.error().message));
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

// One part and its restore entry.
Result<void, EngineError> append_part(const Value* value, bool descending,
                                      const Collation* collation, std::string& part,
                                      std::string* restore) {
  // index_key_from_values passes the same buffer for all fields, so this marks where the current
  // part begins for the inversion at the end.
  size_t start = part.size();
  if (!value) {
    part += static_cast<char>(TAG_MISSING);
    if (restore) *restore += static_cast<char>(RESTORE_MISSING);
  } else if (const std::string* s = value->as_string(); s && collation) {
    // The result is either a number or a text. If "10" collates to the double 10, the part is a
    // number part and the restore entry after the kind byte is 01, 00 00 00 02, "10".
    auto collated = collate_string(*s, *collation);
    bool kept = false;
    if (const double* d = std::get_if<double>(&collated)) {
      part += static_cast<char>(TAG_NUMBER);
      append_binary_number(*d, part);
    } else {
      const auto& text = std::get<std::string>(collated);
      append_string(text, part);
      // When collation leaves the text unchanged, the part already holds the original and the
      // restore entry needs only a marker.
      kept = text == *s;
    }
    // `restore` is null for callers that want order bytes alone: encode_key_part, index_prefix_key
    // and the re-encoding checks in restore_part.
    if (restore) {
      *restore += static_cast<char>(Kind::String);
      if (kept) {
        *restore += static_cast<char>(STRING_IN_PART);
      } else {
        *restore += static_cast<char>(STRING_IN_RESTORE);
        append_be(*restore, s->size(), 4);
        *restore += *s;
      }
    }
  } else {
    auto status = append_value(*value, part);
    if (!status) return fail(encode_error(status.error()));
    if (restore) {
      *restore += static_cast<char>(value->kind());
      // The part drops what the sort order ignores, so each kind saves here what its part cannot
      // give back. An Int32 5 saves its kind byte and 00 00 00 05. The payload sizes must match
      // those in next_part.
      switch (value->kind()) {
        case Kind::Double:
          append_be(*restore, std::bit_cast<uint64_t>(value->as<double>()), 8);
          break;
        case Kind::Int32:
          append_be(*restore, static_cast<uint32_t>(value->as<int32_t>()), 4);
          break;
        case Kind::Int64:
          append_be(*restore, static_cast<uint64_t>(value->as<int64_t>()), 8);
          break;
        case Kind::Decimal128: {
          const auto& b = value->as<bson::Decimal128>().bytes;
          restore->append(reinterpret_cast<const char*>(b.data()), b.size());
          break;
        }
        case Kind::String:
          *restore += static_cast<char>(STRING_IN_PART);
          break;
        // The part holds these values in full, so the kind byte is enough.
        case Kind::Null:
        case Kind::Boolean:
        case Kind::ObjectId:
        case Kind::DateTime:
          break;
        default:
          NB_TRY(append_wrapped(*value, *restore));
      }
    }
  }
  // Inverts the finished part, tag included, and leaves the restore entry as it is. Readers undo
  // this through MaskedBytes.
  if (descending) invert_from(part, start);
  return {};
}

// Differs from the restore entry of a part because decoding has the `_id` text to work from, not
// order bytes. Null, Boolean, DateTime and Decimal128 are therefore wrapped here, though
// append_part does not wrap them. next_id must list the same kinds.
Result<void, EngineError> append_id_restore(const Value& id, std::string& out) {
  out += static_cast<char>(id.kind());
  switch (id.kind()) {
    case Kind::String:
    case Kind::ObjectId:
    case Kind::Int32:
    case Kind::Int64:
      return {};
    case Kind::Double:
      append_be(out, std::bit_cast<uint64_t>(id.as<double>()), 8);
      return {};
    default:
      return append_wrapped(id, out);
  }
}

// ---- reading row keys ----

// A restore entry: its kind and the bytes after the kind byte.
struct RestoreEntry {
  uint8_t kind = RESTORE_MISSING;
  // A view into the row key, valid only as long as the row's bytes are. For a String it includes
  // the marker byte.
  std::string_view payload;
};

// The kinds append_part writes through append_wrapped. A byte that is no known kind gives false,
// which makes the reader report corruption.
bool is_wrapped_kind(uint8_t kind) {
  switch (static_cast<Kind>(kind)) {
    case Kind::Document:
    case Kind::Array:
    case Kind::Binary:
    case Kind::Undefined:
    case Kind::RegularExpression:
    case Kind::DbPointer:
    case Kind::JavaScriptCode:
    case Kind::Symbol:
    case Kind::JavaScriptCodeWithScope:
    case Kind::Timestamp:
    case Kind::MaxKey:
    case Kind::MinKey:
      return true;
    default:
      return false;
  }
}

// The length of a wrapped value's document at `pos`, checked against the bytes.
Result<size_t, EngineError> wrapped_length(std::string_view b, size_t pos) {
  if (b.size() - pos < 4) return fail(corrupt("restore value cut short"));
  uint32_t n = 0;
  // Read from the last byte down because BSON stores its lengths little-endian, unlike the
  // big-endian integers elsewhere in the row.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(b[pos + i]);
  // The length counts its own four bytes and the closing zero, so 5, an empty document, is the
  // smallest possible.
  if (n < 5 || n > b.size() - pos) return fail(corrupt("restore value cut short"));
  return static_cast<size_t>(n);
}

// A forward cursor over the restore section. Entries carry no index or count, so the caller must
// call next_part once per key field, then next_id once, and then check at_end.
class RestoreReader {
 public:
  explicit RestoreReader(std::string_view bytes) : b_(bytes) {}

  bool at_end() const { return pos_ == b_.size(); }

  // Works out the payload length n from the kind, then lets take check it against the remaining
  // bytes and move on.
  Result<RestoreEntry, EngineError> next_part() {
    uint8_t kind = NB_TRY(kind_byte());
    size_t n = 0;
    switch (static_cast<Kind>(kind)) {
      case Kind::Double:
      case Kind::Int64:
        n = 8;
        break;
      case Kind::Int32:
        n = 4;
        break;
      case Kind::Decimal128:
        n = 16;
        break;
      case Kind::Null:
      case Kind::Boolean:
      case Kind::ObjectId:
      case Kind::DateTime:
        break;
      case Kind::String: {
        if (remaining() < 1) return fail(corrupt("restore entry cut short"));
        uint8_t where = static_cast<uint8_t>(b_[pos_]);
        if (where == STRING_IN_PART) {
          // Counts the marker byte itself, which restore_part reads as payload[0].
          n = 1;
        } else if (where == STRING_IN_RESTORE && remaining() >= 5) {
          // Five bytes for the marker and the u32 length, then the text: for "10" n is 5 + 2 = 7.
          // The test for five remaining bytes keeps read_be inside the buffer.
          n = 5 + read_be(b_, pos_ + 1, 4);
        } else {
          return fail(corrupt("bad string restore entry"));
        }
        break;
      }
      default:
        // A missing field has no payload, so n stays 0. It has to leave before the next check,
        // which would call it an unknown kind.
        if (kind == RESTORE_MISSING) break;
        if (!is_wrapped_kind(kind)) return fail(corrupt("unknown restore kind"));
        // Only looks at the length without moving pos_, so the payload still starts with the
        // length bytes that the BSON decoder needs.
        n = NB_TRY(wrapped_length(b_, pos_));
    }
    return take(kind, n);
  }

  Result<RestoreEntry, EngineError> next_id() {
    uint8_t kind = NB_TRY(kind_byte());
    switch (static_cast<Kind>(kind)) {
      case Kind::String:
      case Kind::ObjectId:
      case Kind::Int32:
      case Kind::Int64:
        return take(kind, 0);
      case Kind::Double:
        return take(kind, 8);
      default:
        // These four kinds are not wrapped in a part's entry but are in an `_id` entry, so
        // is_wrapped_kind does not cover them. A missing marker is an error here.
        if (!is_wrapped_kind(kind) && kind != static_cast<uint8_t>(Kind::Null) &&
            kind != static_cast<uint8_t>(Kind::Boolean) &&
            kind != static_cast<uint8_t>(Kind::DateTime) &&
            kind != static_cast<uint8_t>(Kind::Decimal128)) {
          return fail(corrupt("unknown _id restore kind"));
        }
        return take(kind, NB_TRY(wrapped_length(b_, pos_)));
    }
  }

 private:
  size_t remaining() const { return b_.size() - pos_; }

  Result<uint8_t, EngineError> kind_byte() {
    if (remaining() < 1) return fail(corrupt("restore section cut short"));
    return static_cast<uint8_t>(b_[pos_++]);
  }

  // Every payload passes through this check, so a corrupt length ends in an error before pos_ can
  // move past the end.
  Result<RestoreEntry, EngineError> take(uint8_t kind, size_t n) {
    if (remaining() < n) return fail(corrupt("restore entry cut short"));
    RestoreEntry e{kind, b_.substr(pos_, n)};
    pos_ += n;
    return e;
  }

  std::string_view b_;
  size_t pos_ = 0;
};

// The reverse of append_wrapped. The kind inside the document must agree with the entry's kind
// byte, so an entry cannot announce one kind and deliver another.
Result<Value, EngineError> unwrap(std::string_view payload, uint8_t kind) {
  auto doc = bson::decode(bson::as_bytes(payload));
  if (!doc) return fail(corrupt(doc.error().message));
  if (doc->size() != 1 || !doc->at(0).key.empty() ||
      static_cast<uint8_t>(doc->at(0).value.kind()) != kind) {
    return fail(corrupt("restore value of the wrong shape"));
  }
  return std::move(doc->at(0).value);
}

// Where the sections of one row lie. The two views point into the row passed to row_layout and
// must not outlive it.
struct RowLayout {
  std::vector<std::pair<size_t, size_t>> parts;  // offset and length of each part
  size_t separator = 0;
  std::string_view id_text;
  std::string_view restore;
};

// Measures the parts from the front and finds the `_id` text from the length at the end. Take one
// ascending field with Int32 5 and `_id` Int32 7: after the separator come "7", 5 restore bytes, 1
// `_id` kind byte and 4 length bytes. So tail is 11, id_length is 1, and the restore section is 11
// - 4 - 1 = 6 bytes.
Result<RowLayout, EngineError> row_layout(std::string_view row, const bson::Document& keys) {
  RowLayout layout;
  size_t pos = 0;
  for (const auto& f : keys) {
    // The mask lets value_length read an inverted part as if it were ascending, so the direction
    // must be the one used in writing.
    MaskedBytes b{row, static_cast<uint8_t>(is_descending_direction(f.value) ? 0xFF : 0x00)};
    auto n = value_length(b, pos);
    if (!n) return fail(corrupt("malformed key part"));
    layout.parts.emplace_back(pos, *n);
    pos += *n;
  }
  if (pos >= row.size() || row[pos] != ROW_ID_SEPARATOR) {
    return fail(corrupt("no separator after the key parts"));
  }
  layout.separator = pos;
  size_t tail = row.size() - pos - 1;
  // Keeps read_be within the row and the subtraction below from wrapping around.
  if (tail < ID_LENGTH_BYTES) return fail(corrupt("row key cut short"));
  uint64_t id_length = read_be(row, row.size() - ID_LENGTH_BYTES, 4);
  // Compares against the room left rather than adding to id_length, so a huge corrupt length
  // cannot overflow the test.
  if (id_length > tail - ID_LENGTH_BYTES) return fail(corrupt("_id text length out of range"));
  layout.id_text = row.substr(pos + 1, id_length);
  layout.restore =
      row.substr(pos + 1 + id_length, tail - ID_LENGTH_BYTES - static_cast<size_t>(id_length));
  return layout;
}

// Rebuilds one field from its part and its restore entry, and reports corruption when the two
// disagree. An empty optional means the document lacked the field, which is different from a
// stored Null.
Result<std::optional<Value>, EngineError> restore_part(std::string_view row,
                                                       std::pair<size_t, size_t> part,
                                                       bool descending, const RestoreEntry& entry) {
  MaskedBytes b{row, static_cast<uint8_t>(descending ? 0xFF : 0x00)};
  size_t pos = part.first;
  uint8_t tag = b[pos];
  auto expect = [&](bool ok) -> Result<void, EngineError> {
    if (!ok) return fail(corrupt("key part does not match its restore entry"));
    return {};
  };
  switch (static_cast<Kind>(entry.kind)) {
    case Kind::Null:
      NB_TRY(expect(tag == TAG_NULL));
      return Value(bson::Null{});
    case Kind::Boolean:
      NB_TRY(expect(tag == TAG_TRUE || tag == TAG_FALSE));
      return Value(tag == TAG_TRUE);
    case Kind::ObjectId: {
      NB_TRY(expect(tag == TAG_OBJECT_ID));
      bson::ObjectId oid;
      for (size_t i = 0; i < oid.bytes.size(); ++i) oid.bytes[i] = b[pos + 1 + i];
      return Value(oid);
    }
    case Kind::DateTime:
      NB_TRY(expect(tag == TAG_DATETIME));
      // The XOR flips the sign bit back: 0 ms is stored as 80 followed by seven 00 bytes, and -1
      // ms as 7F followed by seven FF bytes.
      return Value(
          bson::DateTime{static_cast<int64_t>(read_be64(b, pos + 1) ^ (uint64_t{1} << 63))});
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64: {
      NB_TRY(expect(tag == TAG_NUMBER));
      // next_part fixed the payload at 8 bytes for Double and Int64 and 4 for Int32, so its size
      // also tells how much to read. The casts below bring back negative numbers.
      uint64_t raw = read_be(entry.payload, 0, static_cast<int>(entry.payload.size()));
      Value v = entry.kind == static_cast<uint8_t>(Kind::Double) ? Value(std::bit_cast<double>(raw))
                : entry.kind == static_cast<uint8_t>(Kind::Int32)
                    ? Value(static_cast<int32_t>(raw))
                    : Value(static_cast<int64_t>(raw));
      // The part must be this number's: a cheap guard against keys spliced from other rows.
      std::string expected;
      NB_TRY(append_part(&v, descending, nullptr, expected, nullptr));
      NB_TRY(expect(row.substr(pos, part.second) == expected));
      return v;
    }
    case Kind::Decimal128: {
      NB_TRY(expect(tag == TAG_DECIMAL));
      bson::Decimal128 d;
      for (size_t i = 0; i < d.bytes.size(); ++i)
        d.bytes[i] = static_cast<uint8_t>(entry.payload[i]);
      return Value(d);
    }
    case Kind::String: {
      std::string text;
      // payload[0] exists because next_part takes at least the marker for a String.
      if (static_cast<uint8_t>(entry.payload[0]) == STRING_IN_PART) {
        NB_TRY(expect(tag == TAG_STRING));
        text = read_string(b, pos, part.second);
      } else {
        // Collated text leaves a string part, or a number part under numeric ordering, so both
        // tags are valid here.
        NB_TRY(expect(tag == TAG_STRING || tag == TAG_NUMBER));
        // Skips the marker and the four length bytes.
        text = std::string(entry.payload.substr(5));
      }
      if (!bson::is_valid_utf8(text)) return fail(corrupt("string is not valid UTF-8"));
      return Value(std::move(text));
    }
    default:
      break;
  }
  if (entry.kind == RESTORE_MISSING) {
    NB_TRY(expect(tag == TAG_MISSING));
    return std::optional<Value>();
  }
  // What is left are the wrapped kinds. Re-encoding with no collation gives the stored part even
  // in a collated index, because strings nested in documents and arrays are not collated.
  Value v = NB_TRY(unwrap(entry.payload, entry.kind));
  std::string expected;
  NB_TRY(append_part(&v, descending, nullptr, expected, nullptr));
  NB_TRY(expect(row.substr(pos, part.second) == expected));
  return v;
}

// The whole text must be one number in the range of Int: "12x" fails because ptr stops early, and
// 3000000000 fails as an Int32 through ec.
template <class Int>
Result<Value, EngineError> parse_integer_id(std::string_view text) {
  Int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return fail(corrupt("_id text is not an integer"));
  }
  return Value(v);
}

Result<Value, EngineError> restore_id(std::string_view id_text, const RestoreEntry& entry) {
  switch (static_cast<Kind>(entry.kind)) {
    case Kind::String:
      if (!bson::is_valid_utf8(id_text)) return fail(corrupt("_id text is not valid UTF-8"));
      return Value(std::string(id_text));
    case Kind::ObjectId: {
      auto oid = bson::ObjectId::from_hex(id_text);
      if (!oid) return fail(corrupt("_id text is not an ObjectId"));
      return Value(*oid);
    }
    case Kind::Int32:
      return parse_integer_id<int32_t>(id_text);
    case Kind::Int64:
      return parse_integer_id<int64_t>(id_text);
    case Kind::Double:
      // Uses the saved bits rather than the text, so the exact double comes back.
      return Value(std::bit_cast<double>(read_be(entry.payload, 0, 8)));
    default:
      return unwrap(entry.payload, entry.kind);
  }
}

}  // namespace

Result<IndexKey, EngineError> index_key_from_values(std::span<const Value* const> values,
                                                    const bson::Document& keys,
                                                    const Collation* collation) {
  IndexKey key;
  // Guards both sides: surplus values are ignored, and fewer values give a key of the leading
  // fields.
  size_t n = std::min(values.size(), keys.size());
  for (size_t i = 0; i < n; ++i) {
    NB_TRY(append_part(values[i], is_descending_direction(keys.at(i).value), collation, key.bytes,
                       &key.restore));
  }
  return key;
}

Result<IndexKey, EngineError> index_key_from_document(const bson::Document& doc,
                                                      const bson::Document& keys,
                                                      const Collation* collation) {
  std::vector<const Value*> values;
  values.reserve(keys.size());
  // Pushes one entry per key field, null when the path does not resolve, so positions in `values`
  // stay in line with `keys`.
  for (const auto& f : keys) values.push_back(get_path_value(doc, f.key));
  return index_key_from_values(values, keys, collation);
}

Result<std::string, EngineError> encode_key_part(const Value* value, bool descending,
                                                 const Collation* collation) {
  std::string part;
  NB_TRY(append_part(value, descending, collation, part, nullptr));
  return part;
}

Result<std::string, EngineError> index_prefix_key(const bson::Document& keys,
                                                  const bson::Document& filter,
                                                  const Collation* collation) {
  std::string key;
  for (const auto& f : keys) {
    const Value* v = filter.get(f.key);
    // A gap ends the prefix, because parts after it would not be adjacent in the row. With keys a,
    // b, c and a filter on a and c, only the part of a is returned. A filter without a gives an
    // empty key.
    if (!v) break;
    NB_TRY(append_part(v, is_descending_direction(f.value), collation, key, nullptr));
  }
  return key;
}

Result<std::string, EngineError> index_row_key(const IndexKey& key, const Value& id) {
  return index_row_key(key, id, id_value_to_key_string(id));
}

Result<std::string, EngineError> index_row_key(const IndexKey& key, const Value& id,
                                               std::string_view id_text) {
  // The length is stored in four bytes, and a longer text would be cut to a wrong length that
  // row_layout could not detect reliably.
  if (id_text.size() > UINT32_MAX) return fail(encode_error("_id key text too long"));
  // After the prefix: the text, the restore data, the id's kind and the length, in one
  // allocation for the common kinds (a Double _id adds eight bytes, others their wrapped form).
  std::string row = index_row_prefix(key, id_text.size() + key.restore.size() + 1 + 8 + 4);
  // This order is what row_layout and RestoreReader rely on: text, restore entries of the parts,
  // `_id` entry, and the length as the last four bytes.
  row += id_text;
  row += key.restore;
  NB_TRY(append_id_restore(id, row));
  append_be(row, id_text.size(), 4);
  return row;
}

std::string index_row_prefix(const IndexKey& key, size_t room_after) {
  std::string prefix;
  prefix.reserve(key.bytes.size() + 1 + room_after);
  prefix += key.bytes;
  prefix += ROW_ID_SEPARATOR;
  return prefix;
}

std::string truncate_key(std::string_view key, uint64_t n) {
  // Compares in 64 bits before narrowing n to size_t, so a very large n means the whole key.
  return std::string(key.substr(0, n < key.size() ? static_cast<size_t>(n) : key.size()));
}

std::string prefix_row_key(std::string_view encoded_key, uint64_t prefix_length,
                           std::string_view id_text) {
  // The cut may fall in the middle of a part. With length 32, a 40-byte key keeps its first 32
  // bytes and a 9-byte key stays whole, so different long keys can share the same leading bytes.
  std::string row = truncate_key(encoded_key, prefix_length);
  row += ROW_ID_SEPARATOR;
  row += id_text;
  return row;
}

Result<RowKeyParts, EngineError> split_row_key(std::string_view row_key,
                                               const bson::Document& keys) {
  RowLayout layout = NB_TRY(row_layout(row_key, keys));
  // Copies both pieces, so the result does not depend on the row's buffer.
  return RowKeyParts{std::string(row_key.substr(0, layout.separator)), std::string(layout.id_text)};
}

Result<DecodedRowKey, EngineError> decode_index_key(std::string_view row_key,
                                                    const bson::Document& keys) {
  RowLayout layout = NB_TRY(row_layout(row_key, keys));
  RestoreReader reader(layout.restore);
  DecodedRowKey out;
  // row_layout records one part per key field, so parts[i] exists for every i. The reader advances
  // by one entry per turn, which keeps part and entry paired.
  for (size_t i = 0; i < keys.size(); ++i) {
    RestoreEntry entry = NB_TRY(reader.next_part());
    bool descending = is_descending_direction(keys.at(i).value);
    auto value = NB_TRY(restore_part(row_key, layout.parts[i], descending, entry));
    if (value) out.values.append(keys.at(i).key, std::move(*value));
  }
  RestoreEntry id_entry = NB_TRY(reader.next_id());
  // Leftover bytes mean that the row and the key pattern do not fit together, or that the row is
  // damaged, so the decoded values are not returned.
  if (!reader.at_end()) return fail(corrupt("bytes after the restore section"));
  out.id = NB_TRY(restore_id(layout.id_text, id_entry));
  out.id_text = std::string(layout.id_text);
  return out;
}

}  // namespace nimbat::engine
