// The JSON grammar, written once for every reader in this library that builds values from JSON
// text (plain JSON values and Extended JSON). Internal to the BSON library.
//
// Strict RFC 8259 JSON: no comments, no trailing commas, no NaN or Infinity literals, no leading
// zeros, only the JSON escapes, surrogate escapes in pairs, whitespace around the value and
// nothing after it. The caller checks beforehand that the text is well-formed UTF-8 (each with
// its own error), so the reader passes raw bytes through untouched.
//
// What gets built is a builder's business. It sees each value as it completes, in text order, and
// may refuse any of them; the first refusal, or the first fault in the text, ends the read:
//   using Value, Object, Array, Error;
//   Error syntax_error(std::string_view what, size_t offset);
//   Status<Error> open_object(int depth, size_t offset);  // the outermost value is at depth 1
//   Status<Error> open_array(int depth, size_t offset);   // offset: the opening bracket
//   void add(Object&, std::string key, Value);
//   void add(Array&, Value);
//   Result<Value, Error> close(Object&&, int depth, size_t offset);  // offset: just past the '}'
//   Value close(Array&&);
//   Value make(T) for T in nullptr_t, bool, std::string, int64_t, uint64_t, double.
// An integer is given as int64_t when it fits, else as uint64_t when it fits, else (like any
// number with a fraction or an exponent) as a double.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace nimbat::bson {

template <class Builder>
class JsonReader {
 public:
  using Value = typename Builder::Value;
  using Error = typename Builder::Error;

  JsonReader(std::string_view text, Builder& builder) : s_(text), b_(builder) {}

  // The one value the whole text holds.
  nimbat::Result<Value, Error> read() {
    ws();
    Value v = NB_TRY(value(1));
    ws();
    if (i_ != s_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  std::unexpected<Error> fail(std::string_view what) const {
    return std::unexpected(b_.syntax_error(what, i_));
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  nimbat::Result<Value, Error> value(int depth) {
    if (i_ >= s_.size()) return fail("unexpected end of text");
    switch (s_[i_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return b_.make(NB_TRY(string()));
      case 't':
        if (literal("true")) return b_.make(true);
        break;
      case 'f':
        if (literal("false")) return b_.make(false);
        break;
      case 'n':
        if (literal("null")) return b_.make(nullptr);
        break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number();
    }
    return fail("unexpected character");
  }

  nimbat::Result<Value, Error> object(int depth) {
    NB_CHECK(b_.open_object(depth, i_));
    ++i_;  // '{'
    typename Builder::Object members;
    ws();
    if (at('}')) {
      ++i_;
      return b_.close(std::move(members), depth, i_);
    }
    while (true) {
      ws();
      if (!at('"')) return fail("expected a key");
      std::string key = NB_TRY(string());
      ws();
      if (!at(':')) return fail("expected ':'");
      ++i_;
      ws();
      Value v = NB_TRY(value(depth + 1));
      b_.add(members, std::move(key), std::move(v));
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at('}')) {
        ++i_;
        return b_.close(std::move(members), depth, i_);
      }
      return fail("expected ',' or '}'");
    }
  }

  nimbat::Result<Value, Error> array(int depth) {
    NB_CHECK(b_.open_array(depth, i_));
    ++i_;  // '['
    typename Builder::Array items;
    ws();
    if (at(']')) {
      ++i_;
      return b_.close(std::move(items));
    }
    while (true) {
      ws();
      Value v = NB_TRY(value(depth + 1));
      b_.add(items, std::move(v));
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at(']')) {
        ++i_;
        return b_.close(std::move(items));
      }
      return fail("expected ',' or ']'");
    }
  }

  nimbat::Result<uint32_t, Error> hex4() {
    if (i_ + 4 > s_.size()) return fail("truncated \\u escape");
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fail("invalid \\u escape");
      }
      v = v << 4 | digit;
    }
    i_ += 4;
    return v;
  }

  static void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  nimbat::Result<std::string, Error> string() {
    ++i_;  // '"'
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fail("unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') {
        // A run of plain bytes up to the next quote or backslash, copied at once.
        const size_t from = i_;
        const size_t end = std::min(s_.find_first_of("\"\\", i_), s_.size());
        for (; i_ < end; ++i_) {
          if (static_cast<unsigned char>(s_[i_]) < 0x20) {
            return fail("control character in a string");
          }
        }
        out.append(s_.substr(from, end - from));
        continue;
      }
      if (++i_ >= s_.size()) return fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = NB_TRY(hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return fail("unpaired surrogate in \\u escape");
            const uint32_t low = NB_TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate in \\u escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  nimbat::Result<Value, Error> number() {
    const size_t start = i_;
    bool integral = true;
    const bool negative = at('-');
    if (negative) ++i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const size_t int_start = i_;
    const size_t n = digits();
    if (n == 0) return fail("invalid number");
    if (n > 1 && s_[int_start] == '0') return fail("invalid number (leading zero)");
    if (at('.')) {
      integral = false;
      ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    if (at('e') || at('E')) {
      integral = false;
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
      int64_t v;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return b_.make(v);
      uint64_t u;
      if (!negative) {
        auto [uend, uec] = std::from_chars(first, last, u);
        if (uec == std::errc() && uend == last) return b_.make(u);
      }
    }
    // Integers beyond 64 bits fall through to a double, as other JSON readers do.
    double d;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(d))) {
      return fail("number out of range");
    }
    if (ec != std::errc() || end != last) return fail("invalid number");
    return b_.make(d);
  }

  std::string_view s_;
  Builder& b_;
  size_t i_ = 0;
};

}  // namespace nimbat::bson
