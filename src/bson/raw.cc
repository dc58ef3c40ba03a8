/*
 * Walks BSON bytes in place and converts them to owned values on request. `RawDocument::parse`
 * checks just the outer frame; `RawIterator::next` then checks one element at a time, using
 * `value_span` to find where its value ends, and returns a `RawElement` that views the original
 * buffer. The typed readers trust the sizes established there and do no bounds checks of their
 * own. Text values are checked for UTF-8 later, when they are read, converted or validated.
 * `to_value`, `to_document` and `to_array` call one another for nested data, with the depth
 * carried in each element limiting the recursion.
 */
#include "bson/raw.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "bson/debug.h"
#include "bson/utf8.h"

namespace nimbat::bson {
namespace {

// `load` copies bytes straight into integers and doubles without swapping them.
static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

// Uses memcpy because values sit at arbitrary offsets and may be unaligned. The caller must have
// made sure that sizeof(T) bytes are there.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool is_known_kind(uint8_t b) { return (b >= 0x01 && b <= 0x13) || b == 0x7F || b == 0xFF; }

std::string field(std::string_view key) { return "field " + quote_text(key); }

std::unexpected<Error> malformed(std::string message) {
  return error(ErrorKind::Malformed, std::move(message));
}

Result<size_t> check_fixed(size_t need, size_t rest, std::string_view key) {
  if (need > rest) {
    return malformed("value of " + field(key) + " needs " + std::to_string(need) +
                     " bytes but only " + std::to_string(rest) + " remain in its document");
  }
  return need;
}

// A length-prefixed string: int32 length (counting the terminator), the bytes, a zero byte.
Result<size_t> string_span(const uint8_t* p, size_t avail, std::string_view key) {
  if (avail < 4) return malformed("string length of " + field(key) + " is cut off");
  // Widened to 64 bits so that 4 + len cannot overflow. The text "hi" is stored with length 3, for
  // a span of 7 bytes.
  const int64_t len = load<int32_t>(p);
  if (len < 1) {
    return malformed("string length " + std::to_string(len) + " of " + field(key) +
                     " is less than 1");
  }
  // The cast needs len to be positive and the subtraction needs avail to be at least 4; both were
  // settled above.
  if (static_cast<uint64_t>(len) > avail - 4) {
    return malformed("string length " + std::to_string(len) + " of " + field(key) +
                     " runs past the end of its document");
  }
  // Zero bytes inside the text are allowed, as the length and not the first zero decides where it
  // ends.
  if (p[4 + len - 1] != 0) {
    return malformed("string of " + field(key) + " is not terminated by a zero byte");
  }
  return static_cast<size_t>(4 + len);
}

// An embedded document: int32 total length (at least 5, prefix and terminator included).
Result<size_t> document_span(const uint8_t* p, size_t avail, std::string_view key) {
  if (avail < 4) return malformed("document length of " + field(key) + " is cut off");
  const int64_t len = load<int32_t>(p);
  // An empty document is 5 bytes: the length itself and the final zero. `RawIterator::next`
  // subtracts 1 from the document size and counts on this minimum.
  if (len < 5) {
    return malformed("document length " + std::to_string(len) + " of " + field(key) +
                     " is less than 5");
  }
  if (static_cast<uint64_t>(len) > avail) {
    return malformed("document length " + std::to_string(len) + " of " + field(key) +
                     " runs past the end of its parent document");
  }
  if (p[len - 1] != 0) {
    return malformed("document of " + field(key) + " does not end with a zero byte");
  }
  return static_cast<size_t>(len);
}

Result<size_t> cstring_span(const uint8_t* p, size_t avail, std::string_view key) {
  // The count returned includes the zero byte. With nothing left to search, memchr finds nothing
  // and the value is malformed.
  const void* nul = std::memchr(p, 0, avail);
  if (nul == nullptr) {
    return malformed("C string of " + field(key) + " is not terminated within its document");
  }
  return static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) + 1;
}

// The number of value bytes of an element of `kind` at `p`, checking its framing.
Result<size_t> value_span(Kind kind, const uint8_t* p, size_t rest, std::string_view key) {
  // Looks at framing alone: the elements of a nested document are checked when that document is
  // iterated. `rest` stops short of the enclosing document's terminator, so no value can claim
  // that byte.
  switch (kind) {
    case Kind::Double:
    case Kind::DateTime:
    case Kind::Timestamp:
    case Kind::Int64:
      return check_fixed(8, rest, key);
    case Kind::Int32:
      return check_fixed(4, rest, key);
    case Kind::ObjectId:
      return check_fixed(12, rest, key);
    case Kind::Decimal128:
      return check_fixed(16, rest, key);
    case Kind::Null:
    case Kind::Undefined:
    case Kind::MinKey:
    case Kind::MaxKey:
      return size_t{0};
    case Kind::Boolean: {
      NB_TRY(check_fixed(1, rest, key));
      if (p[0] > 1) {
        return malformed("invalid boolean byte " + std::to_string(p[0]) + " in " + field(key));
      }
      return size_t{1};
    }
    case Kind::String:
    case Kind::JavaScriptCode:
    case Kind::Symbol:
      return string_span(p, rest, key);
    case Kind::Document:
    case Kind::Array:
      return document_span(p, rest, key);
    case Kind::Binary: {
      // The header is a 4-byte length and a subtype byte; the length does not count the header.
      if (rest < 5) return malformed("binary header of " + field(key) + " is cut off");
      const int64_t len = load<int32_t>(p);
      if (len < 0) {
        return malformed("binary length " + std::to_string(len) + " of " + field(key) +
                         " is negative");
      }
      if (static_cast<uint64_t>(len) > rest - 5) {
        return malformed("binary length " + std::to_string(len) + " of " + field(key) +
                         " runs past the end of its document");
      }
      // Three data bytes give outer length 7 and inner length 3. `as_binary` skips 9 bytes for
      // this subtype, so at least 4 payload bytes must exist.
      if (p[4] == 0x02) {
        // The old binary subtype repeats the length of the bytes inside the payload.
        if (len < 4 || load<int32_t>(p + 5) != len - 4) {
          return malformed("binary of subtype 2 in " + field(key) +
                           " has an inner length that does not match its outer length");
        }
      }
      return static_cast<size_t>(5 + len);
    }
    case Kind::RegularExpression: {
      const size_t pattern = NB_TRY(cstring_span(p, rest, key));
      // The options start right after the pattern's zero byte, and both terminators count towards
      // the span.
      const size_t options = NB_TRY(cstring_span(p + pattern, rest - pattern, key));
      return pattern + options;
    }
    case Kind::DbPointer: {
      const size_t ns = NB_TRY(string_span(p, rest, key));
      // `ns` already covers the length prefix and terminator: namespace "a.b" spans 8 bytes, and
      // the 12-byte id brings the value to 20.
      NB_TRY(check_fixed(ns + 12, rest, key));
      return ns + 12;
    }
    case Kind::JavaScriptCodeWithScope: {
      // int32 total length, then a string, then the scope document, filling the total exactly.
      if (rest < 4) return malformed("code with scope length of " + field(key) + " is cut off");
      const int64_t total = load<int32_t>(p);
      // The least possible total is 14: 4 for the total, 5 for an empty string and 5 for an empty
      // document. It also keeps total - 4 from going negative below.
      if (total < 14 || static_cast<uint64_t>(total) > rest) {
        return malformed("code with scope length " + std::to_string(total) + " of " + field(key) +
                         " does not fit its document");
      }
      const size_t code = NB_TRY(string_span(p + 4, total - 4, key));
      const size_t scope = NB_TRY(document_span(p + 4 + code, total - 4 - code, key));
      // `document_span` accepts a scope shorter than the space left. `to_value` takes everything
      // after the code as the scope document, so leftover bytes must be refused here.
      if (4 + code + scope != static_cast<size_t>(total)) {
        return malformed("code with scope length " + std::to_string(total) + " of " + field(key) +
                         " does not match its contents");
      }
      return static_cast<size_t>(total);
    }
  }
  return malformed("unknown element type in " + field(key));
}

// The kinds whose conversion descends into another document, and which therefore count against the
// depth limit.
bool nests(Kind kind) {
  return kind == Kind::Document || kind == Kind::Array || kind == Kind::JavaScriptCodeWithScope;
}

Result<std::string> utf8_string(std::string_view text, std::string_view what,
                                std::string_view key) {
  if (!is_valid_utf8(text)) {
    return error(ErrorKind::InvalidUtf8,
                 "invalid UTF-8 in " + std::string(what) + " of " + field(key));
  }
  return std::string(text);
}

// A view and not a copy, usable as long as the underlying bytes are.
std::string_view text_of(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace

// ---- iteration ----

Result<std::optional<RawElement>> RawIterator::next() {
  const size_t end = doc_.size() - 1;  // offset of the document's terminating zero byte
  if (pos_ >= end) {
    // Parks the position at the end, so further calls keep returning nullopt.
    pos_ = doc_.size();
    return std::nullopt;
  }
  // After an error the iterator is finished as well: the next call reports the end instead of
  // trying the same element again.
  auto fail = [&](std::unexpected<Error> e) -> std::unexpected<Error> {
    pos_ = doc_.size();
    return e;
  };
  const uint8_t* base = doc_.data();
  const uint8_t type = base[pos_];
  const size_t key_start = pos_ + 1;
  // The search stops before the document's own terminator, so a key without a zero byte cannot
  // borrow that one.
  const void* nul = std::memchr(base + key_start, 0, end - key_start);
  if (nul == nullptr) {
    return fail(malformed("element key at offset " + std::to_string(key_start) +
                          " is not terminated within its document"));
  }
  const size_t key_end = static_cast<size_t>(static_cast<const uint8_t*>(nul) - base);
  std::string_view key(reinterpret_cast<const char*>(base + key_start), key_end - key_start);
  if (!is_valid_utf8(key)) {
    return fail(error(ErrorKind::InvalidUtf8,
                      "invalid UTF-8 in the key at offset " + std::to_string(key_start)));
  }
  // Must precede the cast, so that `value_span` is not handed a byte outside the known kinds.
  if (!is_known_kind(type)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", type);
    return fail(malformed("unknown element type " + std::string(hex) + " for " + field(key)));
  }
  const Kind kind = static_cast<Kind>(type);
  const size_t value_start = key_end + 1;
  auto len = value_span(kind, base + value_start, end - value_start, key);
  if (!len) return fail(std::unexpected(std::move(len).error()));
  // The outermost document has depth 1, so one at depth MAX_NESTING_DEPTH may hold plain values
  // but no further documents, arrays or scopes. Refusing them here bounds the recursion in
  // `validate` and the conversions.
  if (nests(kind) && depth_ >= MAX_NESTING_DEPTH) {
    return fail(error(ErrorKind::TooDeep, "document nesting deeper than " +
                                              std::to_string(MAX_NESTING_DEPTH) + " levels at " +
                                              field(key)));
  }
  // The position moves past the element once all checks have passed. The key and value returned
  // still point into the document's buffer.
  pos_ = value_start + *len;
  return RawElement{kind, key, doc_.subspan(value_start, *len), depth_};
}

// ---- documents ----

Result<RawDocument> RawDocument::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) {
    return malformed("a document needs at least 5 bytes, got " + std::to_string(bytes.size()));
  }
  const int64_t len = load<int32_t>(bytes.data());
  if (len < 5) return malformed("document length " + std::to_string(len) + " is less than 5");
  // The match must be exact, so trailing bytes are an error here; `parse_prefix` is the variant
  // that tolerates them.
  if (static_cast<uint64_t>(len) != bytes.size()) {
    return malformed("document length " + std::to_string(len) + " does not match the " +
                     std::to_string(bytes.size()) + " bytes given");
  }
  if (bytes[len - 1] != 0) {
    return malformed("document of length " + std::to_string(len) +
                     " does not end with a zero byte");
  }
  return RawDocument(bytes, 1);
}

Result<RawDocument> RawDocument::parse_prefix(std::span<const uint8_t> bytes) {
  // Four bytes are enough to read the length, which decides how much of the input goes to `parse`.
  // Whatever follows the document is left unexamined.
  if (bytes.size() < 4) {
    return malformed("a document needs at least 5 bytes, got " + std::to_string(bytes.size()));
  }
  const int64_t len = load<int32_t>(bytes.data());
  if (len >= 5 && static_cast<uint64_t>(len) <= bytes.size()) {
    return parse(bytes.first(static_cast<size_t>(len)));
  }
  if (len < 5) return malformed("document length " + std::to_string(len) + " is less than 5");
  return malformed("document length " + std::to_string(len) + " runs past the end of the " +
                   std::to_string(bytes.size()) + " bytes given");
}

// Returns the first element with this key, or nullopt at the end. A fault before the match is
// returned as an error, while one after it goes unnoticed because the walk stops.
Result<std::optional<RawElement>> RawDocument::get(std::string_view key) const {
  RawIterator it = iter();
  while (true) {
    auto e = NB_TRY(it.next());
    if (!e || e->key == key) return e;
  }
}

Result<Document> RawDocument::to_document() const {
  // The first fields are gathered on the stack, so that a document of up to FIRST fields gets its
  // field vector in one allocation of the exact size instead of growing it step by step.
  constexpr size_t FIRST = 8;
  Element first[FIRST];
  size_t count = 0;
  Document doc;
  RawIterator it = iter();
  while (auto e = NB_TRY(it.next())) {
    Value v = NB_TRY(e->to_value());
    if (count < FIRST) {
      first[count].key.assign(e->key);
      first[count].value = std::move(v);
    } else {
      // True once, when the ninth field arrives: the eight gathered so far move over first, which
      // keeps the fields in order, and later ones are appended directly.
      if (count == FIRST) {
        doc.fields().reserve(2 * FIRST);
        for (auto& f : first) doc.fields().push_back(std::move(f));
      }
      doc.append(std::string(e->key), std::move(v));
    }
    ++count;
  }
  // Exactly eight fields also end up here, since the move above waits for a ninth.
  if (count <= FIRST) {
    doc.fields().reserve(count);
    for (size_t i = 0; i < count; ++i) doc.fields().push_back(std::move(first[i]));
  }
  return doc;
}

// Elements are taken in stored order and their keys are ignored, so keys other than "0", "1" and
// so on do not matter.
Result<Array> RawDocument::to_array() const {
  Array arr;
  RawIterator it = iter();
  while (auto e = NB_TRY(it.next())) arr.push_back(NB_TRY(e->to_value()));
  return arr;
}

// Iterating already checks framing, keys and depth; the switch adds the text checks and the
// descent into nested documents. It stops at the first fault.
Status RawDocument::validate() const {
  RawIterator it = iter();
  while (auto e = NB_TRY(it.next())) {
    switch (e->kind) {
      case Kind::String:
      case Kind::JavaScriptCode:
      case Kind::Symbol:
        NB_TRY(e->as_string());
        break;
      case Kind::Document:
      case Kind::Array:
        NB_CHECK(e->as_document()->validate());
        break;
      case Kind::RegularExpression:
      case Kind::DbPointer:
      case Kind::JavaScriptCodeWithScope:
        // Converted just for the checks made along the way, on the UTF-8 of their text and on the
        // contents of a scope; the result is dropped.
        NB_TRY(e->to_value());
        break;
      default:
        break;
    }
  }
  return {};
}

// ---- typed readers ----

std::optional<double> RawElement::as_double() const {
  // As in the readers below, a matching kind implies the right number of bytes, because
  // `value_span` measured the value.
  if (kind != Kind::Double) return std::nullopt;
  return load<double>(value.data());
}
std::optional<int32_t> RawElement::as_int32() const {
  if (kind != Kind::Int32) return std::nullopt;
  return load<int32_t>(value.data());
}
std::optional<int64_t> RawElement::as_int64() const {
  // The kind must match exactly: an Int32 element gives nullopt here and is not widened.
  if (kind != Kind::Int64) return std::nullopt;
  return load<int64_t>(value.data());
}
std::optional<bool> RawElement::as_bool() const {
  if (kind != Kind::Boolean) return std::nullopt;
  return value[0] != 0;
}
std::optional<ObjectId> RawElement::as_object_id() const {
  if (kind != Kind::ObjectId) return std::nullopt;
  ObjectId id;
  std::memcpy(id.bytes.data(), value.data(), 12);
  return id;
}
std::optional<DateTime> RawElement::as_datetime() const {
  if (kind != Kind::DateTime) return std::nullopt;
  return DateTime{load<int64_t>(value.data())};
}
std::optional<Timestamp> RawElement::as_timestamp() const {
  if (kind != Kind::Timestamp) return std::nullopt;
  // The increment is stored first (the low half of the little-endian 64-bit value).
  return Timestamp{load<uint32_t>(value.data() + 4), load<uint32_t>(value.data())};
}
std::optional<Decimal128> RawElement::as_decimal128() const {
  if (kind != Kind::Decimal128) return std::nullopt;
  Decimal128 d;
  std::memcpy(d.bytes.data(), value.data(), 16);
  return d;
}
std::optional<RawBinary> RawElement::as_binary() const {
  if (kind != Kind::Binary) return std::nullopt;
  const uint8_t subtype = value[4];
  // Skips the 4-byte length and the subtype byte, and for subtype 2 also the 4-byte inner length,
  // so the caller sees just the data.
  return RawBinary{subtype, value.subspan(subtype == 0x02 ? 9 : 5)};
}
std::optional<RawDocument> RawElement::as_document() const {
  if (kind != Kind::Document && kind != Kind::Array) return std::nullopt;
  // The child's depth is what `RawIterator::next` compares with the limit, so it has to grow by
  // one per level.
  return RawDocument(value, depth + 1);
}

Result<std::string_view> RawElement::as_string() const {
  if (kind != Kind::String && kind != Kind::JavaScriptCode && kind != Kind::Symbol) {
    return malformed(field(key) + " holds " + std::string(kind_name(kind)) + ", not a string");
  }
  // Drops the 4-byte length in front and the zero byte behind: the 7 bytes of "hi" leave 2.
  std::string_view text = text_of(value.subspan(4, value.size() - 5));
  if (!is_valid_utf8(text)) {
    return error(ErrorKind::InvalidUtf8, "invalid UTF-8 in the string of " + field(key));
  }
  return text;
}

// Builds a value that owns copies of its data and so outlives the buffer. The optionals are
// dereferenced unchecked because each case has already matched the kind its reader asks for.
Result<Value> RawElement::to_value() const {
  switch (kind) {
    case Kind::Double:
      return Value(*as_double());
    case Kind::String:
      return Value(std::string(NB_TRY(as_string())));
    case Kind::Document:
      return Value(NB_TRY(as_document()->to_document()));
    case Kind::Array:
      return Value(NB_TRY(as_document()->to_array()));
    case Kind::Binary: {
      RawBinary b = *as_binary();
      return Value(Binary{b.subtype, std::vector<uint8_t>(b.bytes.begin(), b.bytes.end())});
    }
    case Kind::Undefined:
      return Value(Undefined{});
    case Kind::ObjectId:
      return Value(*as_object_id());
    case Kind::Boolean:
      return Value(*as_bool());
    case Kind::DateTime:
      return Value(*as_datetime());
    case Kind::Null:
      return Value(Null{});
    case Kind::RegularExpression: {
      std::string_view all = text_of(value);
      // The first zero byte ends the pattern and the last byte ends the options. For pattern "a"
      // with options "i" the value has 4 bytes and split is 1, which leaves 4 - 1 - 2 = 1 byte of
      // options.
      const size_t split = all.find('\0');
      std::string pattern = NB_TRY(utf8_string(all.substr(0, split), "the regex pattern", key));
      std::string options = NB_TRY(
          utf8_string(all.substr(split + 1, all.size() - split - 2), "the regex options", key));
      return Value(Regex{std::move(pattern), std::move(options)});
    }
    case Kind::DbPointer: {
      // Everything before the 12-byte id is the namespace string, whose length prefix and
      // terminator account for the 5 taken off below.
      const size_t ns_len = value.size() - 12;
      std::string ns =
          NB_TRY(utf8_string(text_of(value.subspan(4, ns_len - 5)), "the namespace", key));
      ObjectId id;
      std::memcpy(id.bytes.data(), value.data() + ns_len, 12);
      return Value(DbPointer{std::move(ns), id});
    }
    case Kind::JavaScriptCode:
      return Value(JavaScriptCode{std::string(NB_TRY(as_string()))});
    case Kind::Symbol:
      return Value(Symbol{std::string(NB_TRY(as_string()))});
    case Kind::JavaScriptCodeWithScope: {
      // Counts the terminator, as string lengths do. Code "x" has code_len 2: its text is the
      // single byte at offset 8, and the scope starts at offset 10.
      const size_t code_len = static_cast<size_t>(load<int32_t>(value.data() + 4));
      std::string code =
          NB_TRY(utf8_string(text_of(value.subspan(8, code_len - 1)), "the code", key));
      // Built directly without `parse`, since `value_span` has already checked the scope's length
      // and terminator.
      RawDocument scope(value.subspan(8 + code_len), depth + 1);
      return Value(JavaScriptCodeWithScope{std::move(code), NB_TRY(scope.to_document())});
    }
    case Kind::Int32:
      return Value(*as_int32());
    case Kind::Timestamp:
      return Value(*as_timestamp());
    case Kind::Int64:
      return Value(*as_int64());
    case Kind::Decimal128:
      return Value(*as_decimal128());
    case Kind::MinKey:
      return Value(MinKey{});
    case Kind::MaxKey:
      return Value(MaxKey{});
  }
  return malformed("unknown element type in " + field(key));
}

}  // namespace nimbat::bson
