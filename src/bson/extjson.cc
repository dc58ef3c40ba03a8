// Extended JSON reader: a strict JSON parser that builds BSON values directly, turning type
// wrapper objects into the values they stand for as each object closes.
#include "bson/extjson.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "bson/base64.h"
#include "bson/raw.h"
#include "bson/utf8.h"

namespace nimbat::bson {
namespace {

// Wrapper objects add up to three JSON levels below the deepest BSON level
// ({"$dbPointer": {"$id": {"$oid": ...}}}).
constexpr int MAX_JSON_DEPTH = MAX_NESTING_DEPTH + 3;

std::unexpected<Error> bad(std::string message) {
  return error(ErrorKind::ExtJson, "Extended JSON: " + std::move(message));
}

constexpr std::string_view KEYWORDS[] = {
    "$oid",    "$symbol", "$numberInt", "$numberLong", "$numberDouble",      "$numberDecimal",
    "$binary", "$code",   "$scope",     "$timestamp",  "$regularExpression", "$dbPointer",
    "$date",   "$minKey", "$maxKey",    "$undefined"};

bool is_keyword(std::string_view key) {
  return std::find(std::begin(KEYWORDS), std::end(KEYWORDS), key) != std::end(KEYWORDS);
}

template <class Int>
std::optional<Int> parse_integer_text(std::string_view s) {
  // Canonical integers: an optional minus sign and decimal digits, nothing else.
  if (s.empty() || s[0] == '+') return std::nullopt;
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double_text(std::string_view s) {
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would also take "inf" and "nan"; only digits, sign, point and exponent are valid.
  if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string_view::npos) {
    return std::nullopt;
  }
  double v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM|+HHMM|-HHMM), as relaxed Extended JSON writes.
std::optional<int64_t> parse_iso_date(std::string_view s) {
  size_t i = 0;
  auto num = [&](size_t width, int& out) {
    if (i + width > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < width; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day) || !lit('T') ||
      !num(2, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  int millis = 0;
  if (lit('.')) {
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 3) millis = millis * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 3; ++k) millis *= 10;
  }
  int offset_minutes = 0;
  if (!lit('Z')) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!num(2, oh)) return std::nullopt;
    lit(':');
    if (!num(2, om)) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  }
  if (i != s.size()) return std::nullopt;
  const int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return secs * 1000 + millis;
}

const std::string* text_member(const Document& d, std::string_view key) {
  const Value* v = d.get(key);
  return v ? v->as_string() : nullptr;
}

// Exactly these keys, in any order.
bool has_exactly(const Document& d, std::string_view a, std::string_view b) {
  return d.size() == 2 && d.contains(a) && d.contains(b);
}

std::optional<uint32_t> uint32_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  int64_t n;
  if (const int32_t* i = v->get_if<int32_t>()) {
    n = *i;
  } else if (const int64_t* l = v->get_if<int64_t>()) {
    n = *l;
  } else {
    return std::nullopt;
  }
  if (n < 0 || n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The value a wrapper object stands for; nullopt when the object carries no wrapper key.
Result<std::optional<Value>> unwrap(const Document& d) {
  const auto it =
      std::find_if(d.begin(), d.end(), [](const Element& e) { return is_keyword(e.key); });
  if (it == d.end()) return std::nullopt;
  const std::string key = it->key;

  if (key == "$code" || key == "$scope") {
    const std::string* code = text_member(d, "$code");
    if (code == nullptr) return bad("$code must be a string");
    if (d.size() == 1) return Value(JavaScriptCode{*code});
    const Value* scope = d.get("$scope");
    if (d.size() != 2 || scope == nullptr) return bad("unexpected keys beside $code");
    const Document* scope_doc = scope->as_document();
    if (scope_doc == nullptr) return bad("$scope must be an object");
    return Value(JavaScriptCodeWithScope{*code, *scope_doc});
  }
  if (d.size() != 1) return bad("unexpected keys beside " + key);
  const Value& v = it->value;
  const std::string* text = v.as_string();

  if (key == "$oid") {
    if (text)
      if (auto id = ObjectId::from_hex(*text)) return Value(*id);
    return bad("$oid must be a string of 24 hexadecimal digits");
  }
  if (key == "$symbol") {
    if (!text) return bad("$symbol must be a string");
    return Value(Symbol{*text});
  }
  if (key == "$numberInt") {
    if (text)
      if (auto n = parse_integer_text<int32_t>(*text)) return Value(*n);
    return bad("$numberInt must be a string holding a 32-bit integer");
  }
  if (key == "$numberLong") {
    if (text)
      if (auto n = parse_integer_text<int64_t>(*text)) return Value(*n);
    return bad("$numberLong must be a string holding a 64-bit integer");
  }
  if (key == "$numberDouble") {
    if (text)
      if (auto n = parse_double_text(*text)) return Value(*n);
    return bad("$numberDouble must be a string holding a number, Infinity, -Infinity or NaN");
  }
  if (key == "$numberDecimal") {
    if (text)
      if (auto n = Decimal128::from_string(*text)) return Value(*n);
    return bad("$numberDecimal must be a string holding a decimal128 number");
  }
  if (key == "$binary") {
    const Document* b = v.as_document();
    if (b == nullptr || !has_exactly(*b, "base64", "subType")) {
      return bad("$binary must be an object with base64 and subType");
    }
    const std::string* data = text_member(*b, "base64");
    const std::string* sub = text_member(*b, "subType");
    if (data == nullptr || sub == nullptr) return bad("$binary base64 and subType must be strings");
    unsigned subtype = 0;
    auto [end, ec] = std::from_chars(sub->data(), sub->data() + sub->size(), subtype, 16);
    if (sub->empty() || sub->size() > 2 || ec != std::errc() || end != sub->data() + sub->size()) {
      return bad("$binary subType must be one or two hexadecimal digits");
    }
    auto bytes = base64_decode(*data);
    if (!bytes) return bad("$binary base64 is not valid base64");
    return Value(Binary{static_cast<uint8_t>(subtype), std::move(*bytes)});
  }
  if (key == "$timestamp") {
    const Document* t = v.as_document();
    std::optional<uint32_t> time, inc;
    if (t != nullptr && has_exactly(*t, "t", "i")) {
      time = uint32_of(t->get("t"));
      inc = uint32_of(t->get("i"));
    }
    if (!time || !inc) return bad("$timestamp must be an object with unsigned 32-bit t and i");
    return Value(Timestamp{*time, *inc});
  }
  if (key == "$regularExpression") {
    const Document* r = v.as_document();
    const std::string* pattern = r ? text_member(*r, "pattern") : nullptr;
    const std::string* options = r ? text_member(*r, "options") : nullptr;
    if (!r || !has_exactly(*r, "pattern", "options") || !pattern || !options) {
      return bad("$regularExpression must be an object with string pattern and options");
    }
    std::string sorted = *options;
    std::sort(sorted.begin(), sorted.end());
    return Value(Regex{*pattern, std::move(sorted)});
  }
  if (key == "$dbPointer") {
    const Document* p = v.as_document();
    const std::string* ns = p ? text_member(*p, "$ref") : nullptr;
    const Value* id = p ? p->get("$id") : nullptr;
    if (!p || !has_exactly(*p, "$ref", "$id") || !ns || !id || !id->is<ObjectId>()) {
      return bad("$dbPointer must be an object with a string $ref and an ObjectId $id");
    }
    return Value(DbPointer{*ns, id->as<ObjectId>()});
  }
  if (key == "$date") {
    if (const int64_t* ms = v.get_if<int64_t>()) return Value(DateTime{*ms});
    if (const int32_t* ms = v.get_if<int32_t>()) return Value(DateTime{*ms});
    if (text)
      if (auto ms = parse_iso_date(*text)) return Value(DateTime{*ms});
    return bad("$date must hold {\"$numberLong\": ...}, an integer or an ISO-8601 date");
  }
  if (key == "$minKey" || key == "$maxKey") {
    const int32_t* one = v.get_if<int32_t>();
    if (one == nullptr || *one != 1) return bad(key + " must be 1");
    return key == "$minKey" ? Value(MinKey{}) : Value(MaxKey{});
  }
  // $undefined
  if (!v.is<bool>() || !v.as<bool>()) return bad("$undefined must be true");
  return Value(Undefined{});
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> document_or_value(bool require_object) {
    ws();
    if (require_object && (i_ >= s_.size() || s_[i_] != '{')) return fail("expected an object");
    Value v = NB_TRY(value(1));
    ws();
    if (i_ != s_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  std::unexpected<Error> fail(const std::string& what) {
    return bad(what + " at offset " + std::to_string(i_));
  }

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

  Result<Value> value(int depth) {
    if (i_ >= s_.size()) return fail("unexpected end of text");
    switch (s_[i_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return Value(NB_TRY(string()));
      case 't':
        if (literal("true")) return Value(true);
        break;
      case 'f':
        if (literal("false")) return Value(false);
        break;
      case 'n':
        if (literal("null")) return Value(Null{});
        break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number();
    }
    return fail("unexpected character");
  }

  Result<Value> object(int depth) {
    if (depth > MAX_JSON_DEPTH) return too_deep();
    ++i_;  // '{'
    Document doc;
    ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
    } else {
      while (true) {
        ws();
        if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a key");
        std::string key = NB_TRY(string());
        ws();
        if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
        ++i_;
        ws();
        Value v = NB_TRY(value(depth + 1));
        doc.append(std::move(key), std::move(v));
        ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          break;
        }
        return fail("expected ',' or '}'");
      }
    }
    auto wrapped = NB_TRY(unwrap(doc));
    if (wrapped) return std::move(*wrapped);
    if (depth > MAX_NESTING_DEPTH) return too_deep();
    return Value(std::move(doc));
  }

  Result<Value> array(int depth) {
    if (depth > MAX_NESTING_DEPTH) return too_deep();
    ++i_;  // '['
    Array arr;
    ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Value(std::move(arr));
    }
    while (true) {
      ws();
      arr.push_back(NB_TRY(value(depth + 1)));
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return Value(std::move(arr));
      }
      return fail("expected ',' or ']'");
    }
  }

  std::unexpected<Error> too_deep() {
    return error(ErrorKind::TooDeep, "Extended JSON: nesting deeper than " +
                                         std::to_string(MAX_NESTING_DEPTH) + " levels at offset " +
                                         std::to_string(i_));
  }

  Result<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return fail("truncated \\u escape");
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
    if (ec != std::errc() || end != s_.data() + i_ + 4) return fail("invalid \\u escape");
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

  Result<std::string> string() {
    ++i_;  // '"'
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fail("unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        const size_t run = s_.find_first_of("\"\\", i_);
        const size_t end = run == std::string_view::npos ? s_.size() : run;
        std::string_view chunk = s_.substr(i_, end - i_);
        for (size_t k = 0; k < chunk.size(); ++k) {
          if (static_cast<unsigned char>(chunk[k]) < 0x20) {
            i_ += k;
            return fail("control character in a string");
          }
        }
        out.append(chunk);
        i_ = end;
        continue;
      }
      if (++i_ >= s_.size()) return fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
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

  Result<Value> number() {
    const size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const size_t int_start = i_;
    const size_t n = digits();
    if (n == 0) return fail("invalid number");
    if (n > 1 && s_[int_start] == '0') return fail("invalid number (leading zero)");
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (integral) {
      int64_t v;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc()) {
        if (v >= INT32_MIN && v <= INT32_MAX) return Value(static_cast<int32_t>(v));
        return Value(v);
      }
    }
    double d;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) return fail("number out of range");
    if (ec != std::errc()) return fail("invalid number");
    return Value(d);
  }

  std::string_view s_;
  size_t i_ = 0;
};

Result<Value> parse(std::string_view text, bool require_object) {
  const size_t bad_at = utf8_error_offset(text);
  if (bad_at != text.size()) {
    return error(ErrorKind::InvalidUtf8,
                 "Extended JSON: invalid UTF-8 at offset " + std::to_string(bad_at));
  }
  return Parser(text).document_or_value(require_object);
}

}  // namespace

Result<Document> parse_extjson(std::string_view text) {
  Value v = NB_TRY(parse(text, true));
  if (!v.is<Document>())
    return bad("expected an object, got a " + std::string(kind_name(v.kind())));
  return std::move(v.as<Document>());
}

Result<Value> parse_extjson_value(std::string_view text) { return parse(text, false); }

}  // namespace nimbat::bson
