/*
 * Writes documents as BSON by appending to one byte vector, and measures them with a second walk
 * that writes nothing. Both walks recurse over the value kinds and carry the nesting level, which
 * starts at 1 for the outermost document. The writing helpers leave partial bytes behind when they
 * fail, so the public entry points cut the vector back to its old length. The two walks must agree
 * byte for byte, so a change to one layout belongs in both. Reading is handed to RawDocument.
 */
#include "bson/codec.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "bson/debug.h"
#include "bson/utf8.h"

namespace nimbat::bson {
namespace {

// The largest value an int32 length prefix can hold, kept as size_t so that comparisons with
// container sizes need no cast.
constexpr size_t MAX_LENGTH = INT32_MAX;

std::unexpected<Error> too_deep() {
  return error(ErrorKind::TooDeep,
               "document nesting deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels");
}

std::unexpected<Error> too_large(size_t n) {
  return error(ErrorKind::TooLarge,
               "encoded length " + std::to_string(n) + " exceeds the limit of 2147483647 bytes");
}

// Copies the value as it lies in memory, so the little-endian format relies on a little-endian
// host. The width written is that of T, which is why length prefixes name int32_t explicitly.
// memcpy also avoids an unaligned store, since `at` can be any offset.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Keys, regex patterns and options are written as C strings: no NUL inside, valid UTF-8.
Status put_cstring(std::vector<uint8_t>& out, std::string_view s, std::string_view what) {
  // The terminator is the only mark of where a C string ends, so an inner NUL would cut it short
  // and turn the rest into other data. quote_text shows that NUL as \0 in the message.
  if (s.find('\0') != std::string_view::npos) {
    return error(ErrorKind::InvalidKey,
                 std::string(what) + " contains a NUL byte: " + quote_text(s));
  }
  if (!is_valid_utf8(s)) {
    return error(ErrorKind::InvalidUtf8, std::string(what) + " is not valid UTF-8");
  }
  put_bytes(out, s.data(), s.size());
  out.push_back(0);
  return {};
}

// Unlike a C string, this may hold NUL bytes, because the length prefix marks its end. `key`
// serves the error message only.
Status put_string(std::vector<uint8_t>& out, std::string_view s, std::string_view key) {
  // Equality is refused too, because the prefix also counts the terminator: 2147483646 bytes is
  // the longest text whose size plus one still fits an int32.
  if (s.size() >= MAX_LENGTH) return too_large(s.size());
  if (!is_valid_utf8(s)) {
    return error(ErrorKind::InvalidUtf8,
                 "string of field " + quote_text(key) + " is not valid UTF-8");
  }
  put<int32_t>(out, static_cast<int32_t>(s.size() + 1));
  put_bytes(out, s.data(), s.size());
  out.push_back(0);
  return {};
}

Status put_document(std::vector<uint8_t>& out, const Document& doc, int depth);
Status put_array(std::vector<uint8_t>& out, const Array& arr, int depth);

// Writes the value alone, after put_element has written kind and key. `depth` is the level of the
// document holding the value, so nested documents, arrays and scopes go in at depth + 1.
Status put_value(std::vector<uint8_t>& out, const Value& v, std::string_view key, int depth) {
  switch (v.kind()) {
    case Kind::Double:
      put(out, v.as<double>());
      return {};
    case Kind::String:
      return put_string(out, v.as<std::string>(), key);
    case Kind::Document:
      return put_document(out, v.as<Document>(), depth + 1);
    case Kind::Array:
      return put_array(out, v.as<Array>(), depth + 1);
    case Kind::Binary: {
      const Binary& b = v.as<Binary>();
      // Subtype 2 carries a second length inside its payload. Three bytes of data give an outer
      // length of 7, the subtype, an inner length of 3 and then the data; any other subtype gives
      // just 3, the subtype and the data.
      const size_t inner = b.subtype == 0x02 ? 4 : 0;
      if (b.bytes.size() + inner > MAX_LENGTH) return too_large(b.bytes.size());
      put<int32_t>(out, static_cast<int32_t>(b.bytes.size() + inner));
      out.push_back(b.subtype);
      if (inner) put<int32_t>(out, static_cast<int32_t>(b.bytes.size()));
      put_bytes(out, b.bytes.data(), b.bytes.size());
      return {};
    }
    case Kind::ObjectId:
      put_bytes(out, v.as<ObjectId>().bytes.data(), 12);
      return {};
    case Kind::Boolean:
      out.push_back(v.as<bool>() ? 1 : 0);
      return {};
    case Kind::DateTime:
      put(out, v.as<DateTime>().millis);
      return {};
    case Kind::RegularExpression: {
      const Regex& r = v.as<Regex>();
      NB_CHECK(put_cstring(out, r.pattern, "regex pattern"));
      return put_cstring(out, r.options, "regex options");
    }
    case Kind::DbPointer: {
      const DbPointer& p = v.as<DbPointer>();
      NB_CHECK(put_string(out, p.ns, key));
      put_bytes(out, p.id.bytes.data(), 12);
      return {};
    }
    case Kind::JavaScriptCode:
      return put_string(out, v.as<JavaScriptCode>().code, key);
    case Kind::Symbol:
      return put_string(out, v.as<Symbol>().value, key);
    case Kind::JavaScriptCodeWithScope: {
      const JavaScriptCodeWithScope& c = v.as<JavaScriptCodeWithScope>();
      // The total covers its own four bytes, the code string and the scope, so a placeholder is
      // written first and overwritten once both are in place.
      const size_t start = out.size();
      put<int32_t>(out, 0);
      NB_CHECK(put_string(out, c.code, key));
      NB_CHECK(put_document(out, c.scope, depth + 1));
      const size_t total = out.size() - start;
      if (total > MAX_LENGTH) return too_large(total);
      const int32_t len = static_cast<int32_t>(total);
      std::memcpy(out.data() + start, &len, 4);
      return {};
    }
    case Kind::Int32:
      put(out, v.as<int32_t>());
      return {};
    case Kind::Timestamp: {
      const Timestamp& t = v.as<Timestamp>();
      // With the increment first, the eight bytes read as one little-endian 64-bit integer have
      // the seconds in the high half.
      put(out, t.increment);
      put(out, t.time);
      return {};
    }
    case Kind::Int64:
      put(out, v.as<int64_t>());
      return {};
    case Kind::Decimal128:
      put_bytes(out, v.as<Decimal128>().bytes.data(), 16);
      return {};
    case Kind::Undefined:
    case Kind::Null:
    case Kind::MinKey:
    case Kind::MaxKey:
      return {};
  }
  return {};
}

Status put_element(std::vector<uint8_t>& out, std::string_view key, const Value& v, int depth) {
  // The enumerators of Kind are the format's kind bytes, so no mapping table is needed and their
  // values must not change.
  out.push_back(static_cast<uint8_t>(v.kind()));
  NB_CHECK(put_cstring(out, key, "key"));
  return put_value(out, v, key, depth);
}

// Writes the length prefix once the body is known.
template <class Body>
Status framed(std::vector<uint8_t>& out, int depth, Body&& body) {
  // Checked before recursing further, so the nesting limit also bounds the use of the call stack.
  if (depth > MAX_NESTING_DEPTH) return too_deep();
  // An offset and not a pointer, because the body may make the vector reallocate.
  const size_t start = out.size();
  put<int32_t>(out, 0);
  NB_CHECK(body());
  out.push_back(0);
  // Counts the prefix and the closing zero: an empty document is 4 + 1 = 5 bytes.
  const size_t total = out.size() - start;
  if (total > MAX_LENGTH) return too_large(total);
  const int32_t len = static_cast<int32_t>(total);
  std::memcpy(out.data() + start, &len, 4);
  return {};
}

Status put_document(std::vector<uint8_t>& out, const Document& doc, int depth) {
  return framed(out, depth, [&]() -> Status {
    // Elements go out in the document's own order, and repeated keys are not looked for.
    for (const Element& e : doc) NB_CHECK(put_element(out, e.key, e.value, depth));
    return {};
  });
}

Status put_array(std::vector<uint8_t>& out, const Array& arr, int depth) {
  return framed(out, depth, [&]() -> Status {
    // A 64-bit index has at most 20 digits, so the conversion cannot run out of room and `ec` is
    // not looked at.
    char key[24];
    for (size_t i = 0; i < arr.size(); ++i) {
      auto [end, ec] = std::to_chars(key, key + sizeof key, i);
      NB_CHECK(put_element(out, std::string_view(key, end - key), arr[i], depth));
    }
    return {};
  });
}

// ---- sizes ----

Result<size_t> document_size(const Document& doc, int depth);
Result<size_t> array_size(const Array& arr, int depth);

// Each case must return what put_value appends for the same kind, without the kind byte and key.
// Text is not inspected here.
Result<size_t> value_size(const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::Double:
    case Kind::DateTime:
    case Kind::Timestamp:
    case Kind::Int64:
      return size_t{8};
    case Kind::Int32:
      return size_t{4};
    case Kind::ObjectId:
      return size_t{12};
    case Kind::Decimal128:
      return size_t{16};
    case Kind::Boolean:
      return size_t{1};
    case Kind::Undefined:
    case Kind::Null:
    case Kind::MinKey:
    case Kind::MaxKey:
      return size_t{0};
    case Kind::String:
      // Four bytes of length and one terminator around the text, so "abc" takes 8 bytes.
      return 5 + v.as<std::string>().size();
    case Kind::JavaScriptCode:
      return 5 + v.as<JavaScriptCode>().code.size();
    case Kind::Symbol:
      return 5 + v.as<Symbol>().value.size();
    case Kind::Document:
      return document_size(v.as<Document>(), depth + 1);
    case Kind::Array:
      return array_size(v.as<Array>(), depth + 1);
    case Kind::Binary: {
      const Binary& b = v.as<Binary>();
      return 5 + b.bytes.size() + (b.subtype == 0x02 ? 4 : 0);
    }
    case Kind::RegularExpression: {
      const Regex& r = v.as<Regex>();
      return r.pattern.size() + r.options.size() + 2;
    }
    case Kind::DbPointer:
      return 5 + v.as<DbPointer>().ns.size() + 12;
    case Kind::JavaScriptCodeWithScope: {
      const JavaScriptCodeWithScope& c = v.as<JavaScriptCodeWithScope>();
      // The total's four bytes, then the code as a string with its 5 bytes of overhead, then the
      // scope as a document one level down.
      return 4 + 5 + c.code.size() + NB_TRY(document_size(c.scope, depth + 1));
    }
  }
  return size_t{0};
}

Result<size_t> document_size(const Document& doc, int depth) {
  if (depth > MAX_NESTING_DEPTH) return too_deep();
  size_t total = 5;
  // The 2 stands for the kind byte and the key's terminator. A document with the int32 field "a"
  // takes 5 + 2 + 1 + 4 = 12 bytes.
  for (const Element& e : doc) total += 2 + e.key.size() + NB_TRY(value_size(e.value, depth));
  if (total > MAX_LENGTH) return too_large(total);
  return total;
}

Result<size_t> array_size(const Array& arr, int depth) {
  if (depth > MAX_NESTING_DEPTH) return too_deep();
  size_t total = 5;
  for (size_t i = 0; i < arr.size(); ++i) {
    // The key is the decimal index, so element 10 costs one byte more than element 9.
    total += 2 + array_key_length(i) + NB_TRY(value_size(arr[i], depth));
  }
  if (total > MAX_LENGTH) return too_large(total);
  return total;
}

}  // namespace

Status encode(const Document& doc, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  Status s = put_document(out, doc, 1);
  // Drops whatever was written before the error but keeps what the caller already had in `out`.
  if (!s) out.resize(start);
  return s;
}

Result<std::vector<uint8_t>> encode(const Document& doc) {
  std::vector<uint8_t> out;
  NB_CHECK(encode(doc, out));
  return out;
}

// No document frame is written: the caller supplies the length prefix and closing zero around its
// elements.
Status append_element(std::string_view key, const Value& value, std::vector<uint8_t>& out,
                      int depth) {
  const size_t start = out.size();
  Status s = put_element(out, key, value, depth);
  if (!s) out.resize(start);
  return s;
}

Result<size_t> encoded_size(const Document& doc) { return document_size(doc, 1); }

// The value counts as a field of an outermost document, so a document passed here is measured at
// level 2.
Result<size_t> encoded_value_size(const Value& value) { return value_size(value, 1); }

Result<Document> decode(std::span<const uint8_t> bytes) {
  RawDocument raw = NB_TRY(RawDocument::parse(bytes));
  return raw.to_document();
}

Status validate(std::span<const uint8_t> bytes) {
  RawDocument raw = NB_TRY(RawDocument::parse(bytes));
  return raw.validate();
}

}  // namespace nimbat::bson
