/*
 * Writes values as bytes that compare in index order, and measures such bytes without decoding
 * them. Both sides work tag first, then body, and recurse through documents, arrays and code
 * scopes, so a change to a body's layout has to be made in the writer and in the measurer alike.
 * Measuring reads through a mask, which lets it walk descending fields, and gives nullopt when the
 * bytes end early or break the layout. A pointer handed down the recursion selects the earlier
 * layout and collects whether a changed value was met.
 */
#include "engine/index/key_order.h"

#include "bson/raw.h"
#include "engine/index/number_order.h"

namespace nimbat::engine::key_order {

namespace {

// Most significant byte first, so that comparing bytes compares the unsigned numbers: 1 ends in 00
// 01 and 258 in 01 02.
void append_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A NUL in the text becomes 00 FF and the end is 00 01, so the end cannot be mistaken for text and
// a shorter string sorts before its extensions: "a" is 61 00 01, "a" with a NUL after it is 61 00
// FF 00 01, and "ab" is 61 62 00 01.
void append_string_body(std::string_view text, std::string& out) {
  for (char c : text) {
    out += c;
    if (c == '\0') out += '\xFF';
  }
  out += '\0';
  out += '\x01';
}

void append_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

Result<void, std::string> append_at_depth(const bson::Value& v, std::string& out, int depth);

// The fields of a document and its end mark, as inside a document's encoding.
Result<void, std::string> append_document_body(const bson::Document& doc, std::string& out,
                                               int depth) {
  for (const auto& f : doc) {
    out += static_cast<char>(ITEM_MARK);
    append_string_body(f.key, out);
    NB_TRY(append_at_depth(f.value, out, depth + 1));
  }
  // END_MARK is lower than ITEM_MARK, so a container that runs out sorts before one that goes on.
  // The same holds for arrays: [null] is 34 02 14 01 and [null, null] is 34 02 14 02 14 01, which
  // part at the fourth byte.
  out += static_cast<char>(END_MARK);
  return {};
}

Result<void, std::string> append_at_depth(const bson::Value& v, std::string& out, int depth) {
  // The outermost value has depth 1. On failure the bytes of the enclosing values are already in
  // `out`, so the caller must not use it as a key.
  if (depth > bson::MAX_NESTING_DEPTH) {
    return fail("index key value nests deeper than " + std::to_string(bson::MAX_NESTING_DEPTH) +
                " levels");
  }
  uint8_t tag = tag_of(v);
  out += static_cast<char>(tag);
  switch (tag) {
    case TAG_NUMBER:
      if (const auto* d = v.get_if<double>()) {
        append_binary_number(*d, out);
      } else {
        // Both integer kinds arrive as int64_t, not as double, so a large Int64 is not rounded
        // before it is encoded.
        append_binary_number(v.is<int32_t>() ? v.as<int32_t>() : v.as<int64_t>(), out);
      }
      break;
    case TAG_STRING:
      append_string_body(v.as<std::string>(), out);
      break;
    case TAG_DOCUMENT:
      NB_TRY(append_document_body(v.as<bson::Document>(), out, depth));
      break;
    case TAG_ARRAY:
      for (const auto& e : v.as<bson::Array>()) {
        out += static_cast<char>(ITEM_MARK);
        NB_TRY(append_at_depth(e, out, depth + 1));
      }
      out += static_cast<char>(END_MARK);
      break;
    case TAG_OBJECT_ID: {
      const auto& b = v.as<bson::ObjectId>().bytes;
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case TAG_DATETIME:
      // Flipping the sign bit makes signed order into unsigned byte order: -1 becomes 7F FF ... FF
      // and 0 becomes 80 00 ... 00, so dates before 1970 sort first.
      append_be64(out, static_cast<uint64_t>(v.as<bson::DateTime>().millis) ^ (uint64_t{1} << 63));
      break;
    case TAG_DECIMAL:
      append_decimal(decimal_of(v.as<bson::Decimal128>()), out);
      break;
    case TAG_SYMBOL:
      append_string_body(v.as<bson::Symbol>().value, out);
      break;
    case TAG_BINARY: {
      // Length first, so that byte order is the order by length, subtype, then bytes.
      const auto& b = v.as<bson::Binary>();
      // A larger size would lose its high bits in the four-byte length, and measuring would then
      // step to the wrong place.
      if (b.bytes.size() > UINT32_MAX) return fail("index key value: Binary too long");
      append_be32(out, static_cast<uint32_t>(b.bytes.size()));
      out += static_cast<char>(b.subtype);
      out.append(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
      break;
    }
    case TAG_TIMESTAMP:
      append_be32(out, v.as<bson::Timestamp>().time);
      append_be32(out, v.as<bson::Timestamp>().increment);
      break;
    case TAG_REGEX:
      // Each string has its own terminator, so pattern "a" with options "b" differs from pattern
      // "ab" with none.
      append_string_body(v.as<bson::Regex>().pattern, out);
      append_string_body(v.as<bson::Regex>().options, out);
      break;
    case TAG_CODE:
      append_string_body(v.as<bson::JavaScriptCode>().code, out);
      break;
    case TAG_CODE_WITH_SCOPE: {
      const auto& c = v.as<bson::JavaScriptCodeWithScope>();
      append_string_body(c.code, out);
      // The scope is written without a document tag, and its fields count as one level below the
      // code value.
      NB_TRY(append_document_body(c.scope, out, depth));
      break;
    }
    case TAG_DB_POINTER: {
      const auto& p = v.as<bson::DbPointer>();
      append_string_body(p.ns, out);
      out.append(reinterpret_cast<const char*>(p.id.bytes.data()), p.id.bytes.size());
      break;
    }
    default:  // Null, booleans, MinKey, Undefined, MaxKey: the tag is the value
      break;
  }
  return {};
}

// The length includes the terminator. For 61 00 FF 00 01 the scan meets the escaped NUL at 1,
// steps over its FF, finds the end at 3 and returns 5. A 00 followed by anything but 01 or FF is
// malformed, and a 00 as the last byte is a cut string.
std::optional<size_t> string_body_length(const MaskedBytes& b, size_t pos) {
  for (size_t i = pos; i + 1 < b.size(); ++i) {
    if (b[i] != 0) continue;
    if (b[i + 1] == 0x01) return i + 2 - pos;
    if (b[i + 1] != 0xFF) return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

std::optional<size_t> length_at_depth(const MaskedBytes& b, size_t pos, int depth, bool* earlier);

// The length of the fields (named) or elements of a document or array, and its end mark, at
// `pos`.
std::optional<size_t> container_body_length(const MaskedBytes& b, size_t pos, bool named, int depth,
                                            bool* earlier) {
  // Starts after the tag. For {a: null}, 30 02 61 00 01 14 01, it steps over the mark (1), the
  // name (3) and the value (1), then counts the end mark, which gives 6.
  size_t p = pos;
  while (true) {
    if (p >= b.size()) return std::nullopt;
    if (b[p] == END_MARK) return p + 1 - pos;
    if (b[p] != ITEM_MARK) return std::nullopt;
    ++p;
    if (named) {
      auto name = string_body_length(b, p);
      if (!name) return std::nullopt;
      p += *name;
    }
    auto element = length_at_depth(b, p, depth + 1, earlier);
    if (!element) return std::nullopt;
    p += *element;
  }
}

// The lengths of consecutive string bodies from `pos`, in all.
std::optional<size_t> string_bodies_length(const MaskedBytes& b, size_t pos, int count) {
  size_t p = pos;
  for (int i = 0; i < count; ++i) {
    auto n = string_body_length(b, p);
    if (!n) return std::nullopt;
    p += *n;
  }
  return p - pos;
}

// Each case returns at once, or sets `fixed`, the whole length with the tag, or `body`, the length
// without it. On nullopt, *earlier may already have been set.
std::optional<size_t> length_at_depth(const MaskedBytes& b, size_t pos, int depth, bool* earlier) {
  if (pos >= b.size() || depth > bson::MAX_NESTING_DEPTH) return std::nullopt;
  uint8_t tag = b[pos];
  size_t fixed = 0;
  std::optional<size_t> body;
  switch (tag) {
    case TAG_MISSING:
    case TAG_NULL:
    case TAG_FALSE:
    case TAG_TRUE:
    case TAG_MIN_KEY:
    case TAG_UNDEFINED:
    case TAG_MAX_KEY:
      return 1;
    case LEGACY_TAG_OTHER:
      // Without the pointer the bytes are taken as the current form, where this tag does not
      // exist.
      if (earlier == nullptr) return std::nullopt;
      *earlier = true;
      return 1;
    case TAG_NUMBER:
      // Set before the number is measured, so that a number cut short in a prefix row is still
      // reported.
      if (earlier != nullptr) *earlier = true;
      // The substring holds raw bytes, so the mask goes along separately. With the tag as the last
      // byte the substring is empty, which substr allows.
      body = binary_number_length(b.bytes.substr(pos + 1), b.mask, earlier != nullptr);
      break;
    case TAG_DATETIME:
    case TAG_TIMESTAMP:
      fixed = 9;
      break;
    case TAG_OBJECT_ID:
      fixed = 13;
      break;
    case TAG_BINARY: {
      // The six bytes are the tag, the four of the length and the subtype; they must be there
      // before the length is read. A length of 00 00 00 03 makes 9 in all.
      if (b.size() - pos < 6) return std::nullopt;
      uint64_t n = 0;
      for (size_t i = 1; i <= 4; ++i) n = (n << 8) | b[pos + i];
      fixed = 6 + static_cast<size_t>(n);
      break;
    }
    case TAG_STRING:
    case TAG_SYMBOL:
    case TAG_CODE:
      body = string_body_length(b, pos + 1);
      break;
    case TAG_REGEX:
      body = string_bodies_length(b, pos + 1, 2);
      break;
    case TAG_DB_POINTER: {
      auto ns = string_body_length(b, pos + 1);
      if (!ns) return std::nullopt;
      // The tag, the terminated namespace and the 12 raw bytes of the ObjectId.
      fixed = 1 + *ns + 12;
      break;
    }
    case TAG_CODE_WITH_SCOPE: {
      auto code = string_body_length(b, pos + 1);
      if (!code) return std::nullopt;
      auto scope = container_body_length(b, pos + 1 + *code, true, depth, earlier);
      if (!scope) return std::nullopt;
      return 1 + *code + *scope;
    }
    case TAG_DECIMAL:
      body = decimal_length(b.bytes.substr(pos + 1), b.mask);
      break;
    case TAG_DOCUMENT:
    case TAG_ARRAY:
      body = container_body_length(b, pos + 1, tag == TAG_DOCUMENT, depth, earlier);
      break;
    default:
      return std::nullopt;
  }
  // Zero can stand for "not set" because every fixed length above counts at least the tag.
  if (fixed == 0) {
    if (!body) return std::nullopt;
    return 1 + *body;
  }
  // A fixed length is a constant or is read from the bytes, so it may reach past the end. The
  // subtraction cannot wrap, as `pos` was checked to be below the size.
  if (b.size() - pos < fixed) return std::nullopt;
  return fixed;
}

}  // namespace

// The three binary number kinds share one tag, so that they sort among each other by value, and a
// boolean is told by its tag alone. TAG_MISSING is not among the results.
uint8_t tag_of(const bson::Value& v) {
  using bson::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return TAG_NULL;
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64:
      return TAG_NUMBER;
    case Kind::String:
      return TAG_STRING;
    case Kind::Document:
      return TAG_DOCUMENT;
    case Kind::Array:
      return TAG_ARRAY;
    case Kind::Boolean:
      return v.as<bool>() ? TAG_TRUE : TAG_FALSE;
    case Kind::ObjectId:
      return TAG_OBJECT_ID;
    case Kind::DateTime:
      return TAG_DATETIME;
    case Kind::Decimal128:
      return TAG_DECIMAL;
    case Kind::MinKey:
      return TAG_MIN_KEY;
    case Kind::Undefined:
      return TAG_UNDEFINED;
    case Kind::Symbol:
      return TAG_SYMBOL;
    case Kind::Binary:
      return TAG_BINARY;
    case Kind::Timestamp:
      return TAG_TIMESTAMP;
    case Kind::RegularExpression:
      return TAG_REGEX;
    case Kind::JavaScriptCode:
      return TAG_CODE;
    case Kind::JavaScriptCodeWithScope:
      return TAG_CODE_WITH_SCOPE;
    case Kind::DbPointer:
      return TAG_DB_POINTER;
    case Kind::MaxKey:
      return TAG_MAX_KEY;
  }
  return TAG_MAX_KEY;
}

Result<void, std::string> append_value(const bson::Value& value, std::string& out) {
  return append_at_depth(value, out, 1);
}

// Gives the same bytes as append_value does for a String, without building a Value, and has no way
// to fail.
void append_string(std::string_view text, std::string& out) {
  out += static_cast<char>(TAG_STRING);
  append_string_body(text, out);
}

std::optional<size_t> value_length(const MaskedBytes& b, size_t pos, bool* earlier) {
  return length_at_depth(b, pos, 1, earlier);
}

// `pos` is at the tag and `length` must be what value_length measured there. For 28 61 00 FF 00
// 01, length 6, the loop covers offsets 1 to 3 and yields "a" and a NUL.
std::string read_string(const MaskedBytes& b, size_t pos, size_t length) {
  std::string text;
  size_t end = pos + length - 2;  // before the 00 01 terminator
  for (size_t i = pos + 1; i < end; ++i) {
    text += static_cast<char>(b[i]);
    if (b[i] == 0) ++i;  // skip the FF of an escaped NUL
  }
  return text;
}

// `pos` is the first of the eight bytes, not the tag, and all eight must exist. A date read this
// way still has its sign bit flipped.
uint64_t read_be64(const MaskedBytes& b, size_t pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[pos + i];
  return v;
}

}  // namespace nimbat::engine::key_order
