// Zero-copy reading of encoded BSON (the byte layout is described in codec.h).
//
// A `RawDocument` is a view of one document's bytes; iterating it yields each element's key, kind
// and value bytes without building a tree. Only the framing of the document itself (length
// prefix, terminator) is checked up front; each element is checked as the iterator reaches it,
// so a field can be found in a large document without touching the fields after it. Every length
// and offset is checked against the bytes before it is used; malformed input is an `Error`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bson/error.h"
#include "bson/value.h"

namespace nimbat::bson {

// Levels of documents and arrays allowed, the outermost document being level 1. Deeper input is
// refused on decode and on encode, so recursive walkers over decoded values stay bounded.
inline constexpr int MAX_NESTING_DEPTH = 200;

class RawDocument;

// The bytes of a Binary value as stored (for subtype 2 without its inner length prefix).
struct RawBinary {
  uint8_t subtype = 0;
  std::span<const uint8_t> bytes;
};

struct RawElement {
  Kind kind = Kind::Null;
  std::string_view key;            // checked to be valid UTF-8
  std::span<const uint8_t> value;  // the value's bytes, after the key, framing already checked
  int depth = 1;                   // level of the document holding this element

  // Each typed reader gives nullopt when the element is of another kind.
  std::optional<double> as_double() const;
  std::optional<int32_t> as_int32() const;
  std::optional<int64_t> as_int64() const;
  std::optional<bool> as_bool() const;
  std::optional<ObjectId> as_object_id() const;
  std::optional<DateTime> as_datetime() const;
  std::optional<Timestamp> as_timestamp() const;
  std::optional<Decimal128> as_decimal128() const;
  std::optional<RawBinary> as_binary() const;
  // A nested Document or Array (an array is a document keyed "0", "1", ...).
  std::optional<RawDocument> as_document() const;
  // The text of a String, JavaScript code or Symbol; an error for other kinds or invalid UTF-8.
  Result<std::string_view> as_string() const;

  // Decodes the value, nested documents included.
  Result<Value> to_value() const;
};

class RawIterator {
 public:
  // The next element, nullopt after the last one, or the error that makes the rest unreadable
  // (after an error the iterator stays at its end).
  Result<std::optional<RawElement>> next();

 private:
  friend class RawDocument;
  RawIterator(std::span<const uint8_t> doc, int depth) : doc_(doc), pos_(4), depth_(depth) {}

  std::span<const uint8_t> doc_;
  size_t pos_;
  int depth_;
};

class RawDocument {
 public:
  // The bytes must hold exactly one document.
  static Result<RawDocument> parse(std::span<const uint8_t> bytes);
  // A document at the start of the bytes, which may go on past it (see `size_bytes`).
  static Result<RawDocument> parse_prefix(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t size_bytes() const { return bytes_.size(); }
  bool empty() const { return bytes_.size() == 5; }
  int depth() const { return depth_; }

  RawIterator iter() const { return RawIterator(bytes_, depth_); }
  // The first element with this key; elements before it are checked, those after it are not.
  Result<std::optional<RawElement>> get(std::string_view key) const;

  // Decodes the whole document; `decode` in codec.h is the usual entry point.
  Result<Document> to_document() const;
  // Decodes an array's elements in order, ignoring their keys.
  Result<Array> to_array() const;
  // Checks every element, nested ones included, without building anything.
  Status validate() const;

 private:
  friend struct RawElement;
  RawDocument(std::span<const uint8_t> bytes, int depth) : bytes_(bytes), depth_(depth) {}

  std::span<const uint8_t> bytes_;
  int depth_ = 1;
};

}  // namespace nimbat::bson
