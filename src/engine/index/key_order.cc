#include "engine/index/key_order.h"

#include "bson/raw.h"
#include "engine/index/number_order.h"
#include "engine/values/numbers.h"

namespace nimbat::engine::key_order {

namespace {

void append_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void append_string_body(std::string_view text, std::string& out) {
  for (char c : text) {
    out += c;
    if (c == '\0') out += '\xFF';
  }
  out += '\0';
  out += '\x01';
}

Result<void, std::string> append_at_depth(const bson::Value& v, std::string& out, int depth) {
  if (depth > bson::MAX_NESTING_DEPTH) {
    return fail("index key value nests deeper than " + std::to_string(bson::MAX_NESTING_DEPTH) +
                " levels");
  }
  uint8_t tag = tag_of(v);
  out += static_cast<char>(tag);
  switch (tag) {
    case TAG_NUMBER:
      append_binary_number(*number_as_double(v), out);
      break;
    case TAG_STRING:
      append_string_body(v.as<std::string>(), out);
      break;
    case TAG_DOCUMENT:
      for (const auto& f : v.as<bson::Document>()) {
        out += static_cast<char>(ITEM_MARK);
        append_string_body(f.key, out);
        NB_TRY(append_at_depth(f.value, out, depth + 1));
      }
      out += static_cast<char>(END_MARK);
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
      append_be64(out, static_cast<uint64_t>(v.as<bson::DateTime>().millis) ^ (uint64_t{1} << 63));
      break;
    case TAG_DECIMAL:
      append_decimal(decimal_of(v.as<bson::Decimal128>()), out);
      break;
    default:
      break;
  }
  return {};
}

std::optional<size_t> string_body_length(const MaskedBytes& b, size_t pos) {
  for (size_t i = pos; i + 1 < b.size(); ++i) {
    if (b[i] != 0) continue;
    if (b[i + 1] == 0x01) return i + 2 - pos;
    if (b[i + 1] != 0xFF) return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

std::optional<size_t> length_at_depth(const MaskedBytes& b, size_t pos, int depth) {
  if (pos >= b.size() || depth > bson::MAX_NESTING_DEPTH) return std::nullopt;
  uint8_t tag = b[pos];
  size_t fixed = 0;
  switch (tag) {
    case TAG_MISSING:
    case TAG_NULL:
    case TAG_FALSE:
    case TAG_TRUE:
    case TAG_OTHER:
      return 1;
    case TAG_NUMBER:
    case TAG_DATETIME:
      fixed = 9;
      break;
    case TAG_OBJECT_ID:
      fixed = 13;
      break;
    case TAG_STRING: {
      auto n = string_body_length(b, pos + 1);
      if (!n) return std::nullopt;
      return 1 + *n;
    }
    case TAG_DECIMAL: {
      auto n = decimal_length(b.bytes.substr(pos + 1), b.mask);
      if (!n) return std::nullopt;
      return 1 + *n;
    }
    case TAG_DOCUMENT:
    case TAG_ARRAY: {
      size_t p = pos + 1;
      while (true) {
        if (p >= b.size()) return std::nullopt;
        if (b[p] == END_MARK) return p + 1 - pos;
        if (b[p] != ITEM_MARK) return std::nullopt;
        ++p;
        if (tag == TAG_DOCUMENT) {
          auto name = string_body_length(b, p);
          if (!name) return std::nullopt;
          p += *name;
        }
        auto element = length_at_depth(b, p, depth + 1);
        if (!element) return std::nullopt;
        p += *element;
      }
    }
    default:
      return std::nullopt;
  }
  if (b.size() - pos < fixed) return std::nullopt;
  return fixed;
}

}  // namespace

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
    default:
      return TAG_OTHER;
  }
}

Result<void, std::string> append_value(const bson::Value& value, std::string& out) {
  return append_at_depth(value, out, 1);
}

void append_string(std::string_view text, std::string& out) {
  out += static_cast<char>(TAG_STRING);
  append_string_body(text, out);
}

std::optional<size_t> value_length(const MaskedBytes& b, size_t pos) {
  return length_at_depth(b, pos, 1);
}

std::string read_string(const MaskedBytes& b, size_t pos, size_t length) {
  std::string text;
  size_t end = pos + length - 2;  // before the 00 01 terminator
  for (size_t i = pos + 1; i < end; ++i) {
    text += static_cast<char>(b[i]);
    if (b[i] == 0) ++i;  // skip the FF of an escaped NUL
  }
  return text;
}

uint64_t read_be64(const MaskedBytes& b, size_t pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[pos + i];
  return v;
}

}  // namespace nimbat::engine::key_order
