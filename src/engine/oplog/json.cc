/*
 * Reads JSON text into a tree of JsonValue and writes such a tree back as compact text. Reading
 * first checks the whole text for valid UTF-8, then runs a recursive-descent parser whose methods
 * share one cursor over the bytes; each method starts on the first byte of its construct and
 * leaves the cursor just past it. Failures come back as a message with a byte offset rather than
 * as exceptions. Writing visits the variant in each value and appends to a single output string
 * shared by the whole recursion.
 */
#include "engine/oplog/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "bson/number_text.h"
#include "bson/utf8.h"

namespace nimbat::engine {

// Gives an integer one representation whichever type it came in: whatever fits int64_t is stored
// signed, so 42 passed as unsigned equals 42 passed as signed. Only values from
// 9223372036854775808 up stay uint64_t, and code that visits the variant can rely on that.
JsonValue::JsonValue(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    v_ = static_cast<int64_t>(u);
  } else {
    v_ = u;
  }
}

// Integers above 2^53 in magnitude may be rounded: 9007199254740993 becomes 9007199254740992.
// Strings, booleans, null and containers give nullopt.
std::optional<double> JsonValue::as_double() const {
  if (const int64_t* i = get_if<int64_t>()) return static_cast<double>(*i);
  if (const uint64_t* u = get_if<uint64_t>()) return static_cast<double>(*u);
  if (const double* d = get_if<double>()) return *d;
  return std::nullopt;
}

// A linear scan in stored order, so with duplicate keys the first one wins. The pointer refers
// into this value and must not outlive it; null means either no such member or not an object.
const JsonValue* JsonValue::member(std::string_view key) const {
  const JsonObject* obj = get_if<JsonObject>();
  if (obj == nullptr) return nullptr;
  for (const JsonMember& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The stored alternative counts as well as the number: integer 1 and double 1.0 are not equal.
bool JsonValue::operator==(const JsonValue& other) const { return v_ == other.v_; }

namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<JsonValue, std::string> whole() {
    ws();
    // The outermost value is level 1, and each container passes depth + 1 to its children.
    JsonValue v = NB_TRY(value(1));
    ws();
    if (i_ != s_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  // The offset is wherever the cursor stands, so a check that should point at the offending byte
  // has to fail before advancing.
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(std::string(what) + " at offset " + std::to_string(i_));
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // Moves the cursor only on a full match. What follows the word is left to the caller: "truex"
  // matches here and is then refused because of the x.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Result<JsonValue, std::string> value(int depth) {
    if (i_ >= s_.size()) return fail("unexpected end of text");
    switch (s_[i_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return JsonValue(NB_TRY(string()));
      case 't':
        if (literal("true")) return JsonValue(true);
        break;
      case 'f':
        if (literal("false")) return JsonValue(false);
        break;
      case 'n':
        if (literal("null")) return JsonValue(nullptr);
        break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number();
    }
    return fail("unexpected character");
  }

  Result<JsonValue, std::string> object(int depth) {
    // Checked on containers only, since they alone recurse; this bounds the stack used for hostile
    // or broken nesting.
    if (depth > JSON_MAX_DEPTH) return fail("nesting too deep");
    ++i_;  // '{'
    JsonObject members;
    ws();
    if (at('}')) {
      ++i_;
      return JsonValue(std::move(members));
    }
    // Each turn needs a member, so after a comma a closing brace is an error and {"a":1,} is
    // refused. Duplicate names are all kept, in text order.
    while (true) {
      ws();
      if (!at('"')) return fail("expected a member name");
      std::string key = NB_TRY(string());
      ws();
      if (!at(':')) return fail("expected ':'");
      ++i_;
      ws();
      JsonValue v = NB_TRY(value(depth + 1));
      members.push_back(JsonMember{std::move(key), std::move(v)});
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at('}')) {
        ++i_;
        return JsonValue(std::move(members));
      }
      return fail("expected ',' or '}'");
    }
  }

  Result<JsonValue, std::string> array(int depth) {
    if (depth > JSON_MAX_DEPTH) return fail("nesting too deep");
    ++i_;  // '['
    JsonArray items;
    ws();
    if (at(']')) {
      ++i_;
      return JsonValue(std::move(items));
    }
    // In [1,] the turn after the comma hands the bracket to value(), which refuses it.
    while (true) {
      ws();
      items.push_back(NB_TRY(value(depth + 1)));
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at(']')) {
        ++i_;
        return JsonValue(std::move(items));
      }
      return fail("expected ',' or ']'");
    }
  }

  // Reads exactly four hex digits of either case and advances only once all are valid, so an error
  // points at the first digit.
  Result<uint32_t, std::string> hex4() {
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

  // The caller has already ruled out lone surrogates, and a combined pair is at most 0x10FFFF, so
  // four bytes suffice. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
  // 0xA9.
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

  Result<std::string, std::string> string() {
    ++i_;  // '"'
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fail("unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // Without the cast, bytes of multi-byte characters would be negative where char is signed
      // and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return fail("unterminated string");
      // Steps past the escape letter at once, so hex4() finds the cursor on its first digit.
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

  // Walks the JSON grammar by hand first, because from_chars alone would accept forms JSON
  // forbids, such as leading zeros. A fraction or exponent makes the value a double, even for 1.0
  // or 1e2.
  Result<JsonValue, std::string> number() {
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
    // int_start lies after the sign, so -01 is refused like 01, while 0 and 0.5 pass.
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
    const std::string_view text = s_.substr(start, i_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral) {
      if (negative) {
        int64_t v;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) return JsonValue(v);
      } else {
        // Parsing unsigned covers the range up to 18446744073709551615; the JsonValue constructor
        // then stores smaller values as signed.
        uint64_t v;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) return JsonValue(v);
      }
    }
    // Integers beyond 64 bits fall through to a double, as other JSON readers do.
    double d;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(d))) {
      return fail("number out of range");
    }
    if (ec != std::errc() || end != last) return fail("invalid number");
    return JsonValue(d);
  }

  // Only a view: the text must outlive the parser. The cursor never passes the end, which keeps
  // substr() in literal() from throwing.
  std::string_view s_;
  size_t i_ = 0;
};

// Bytes from 0x80 up are copied unchanged, so the output is valid UTF-8 only if the input is.
void write_string(std::string_view s, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += HEX[u >> 4];
          out += HEX[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_value(const JsonValue& v, std::string& out) {
  struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const {
      // JSON has no NaN or infinity, so these become null and read back as null, not as a double.
      out += std::isfinite(d) ? bson::json_double_text(d) : std::string("null");
    }
    void operator()(const std::string& s) const { write_string(s, out); }
    void operator()(const JsonArray& a) const {
      out += '[';
      for (size_t k = 0; k < a.size(); ++k) {
        if (k) out += ',';
        write_value(a[k], out);
      }
      out += ']';
    }
    void operator()(const JsonObject& o) const {
      out += '{';
      for (size_t k = 0; k < o.size(); ++k) {
        if (k) out += ',';
        write_string(o[k].key, out);
        out += ':';
        write_value(o[k].value, out);
      }
      out += '}';
    }
  };
  std::visit(Writer{out}, v.variant());
}

}  // namespace

Result<JsonValue, std::string> parse_json(std::string_view text) {
  // The offset equals the text size when every byte is valid. Checking up front lets string() copy
  // raw bytes without looking at them again.
  const size_t bad_at = bson::utf8_error_offset(text);
  if (bad_at != text.size()) {
    return std::unexpected("invalid UTF-8 at offset " + std::to_string(bad_at));
  }
  return Parser(text).whole();
}

// Adds no whitespace and keeps members in stored order, duplicates included.
std::string to_json_text(const JsonValue& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace nimbat::engine
