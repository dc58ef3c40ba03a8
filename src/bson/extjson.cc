// Extended JSON reader: the JSON grammar building BSON values directly, turning type wrapper
// objects into the values they stand for as each object closes.
#include "bson/extjson.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "bson/base64.h"
#include "bson/json.h"
#include "bson/json_reader.h"
#include "bson/raw.h"
#include "bson/utf8.h"

namespace nimbat::bson {
namespace {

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

// Builds BSON values as the reader finds them. A plain integer is Int32 when it fits, else Int64;
// the reader hands over integers beyond the signed 64-bit range as unsigned, and those become a
// Double like any larger one. A wrapper object turns into the value it stands for as it closes.
struct ExtJsonBuilder {
  using Value = bson::Value;
  using Object = Document;
  using Array = bson::Array;
  using Error = bson::Error;

  static Error syntax_error(std::string_view what, size_t offset) {
    return bad(std::string(what) + " at offset " + std::to_string(offset)).error();
  }
  static std::unexpected<Error> too_deep(size_t offset) {
    return error(ErrorKind::TooDeep, "Extended JSON: nesting deeper than " +
                                         std::to_string(MAX_NESTING_DEPTH) + " levels at offset " +
                                         std::to_string(offset));
  }
  // Objects may reach three levels past the BSON limit, as long as they turn out to be wrappers
  // (which `close` sees).
  static Status open_object(int depth, size_t offset) {
    if (depth > JSON_MAX_DEPTH) return too_deep(offset);
    return {};
  }
  static Status open_array(int depth, size_t offset) {
    if (depth > MAX_NESTING_DEPTH) return too_deep(offset);
    return {};
  }
  static void add(Document& doc, std::string key, Value v) {
    doc.append(std::move(key), std::move(v));
  }
  static void add(Array& arr, Value v) { arr.push_back(std::move(v)); }
  static Result<Value> close(Document&& doc, int depth, size_t offset) {
    auto wrapped = NB_TRY(unwrap(doc));
    if (wrapped) return std::move(*wrapped);
    if (depth > MAX_NESTING_DEPTH) return too_deep(offset);
    return Value(std::move(doc));
  }
  static Value close(Array&& arr) { return Value(std::move(arr)); }
  static Value make(std::nullptr_t) { return Value(Null{}); }
  static Value make(bool b) { return Value(b); }
  static Value make(std::string s) { return Value(std::move(s)); }
  static Value make(int64_t i) {
    if (i >= INT32_MIN && i <= INT32_MAX) return Value(static_cast<int32_t>(i));
    return Value(i);
  }
  static Value make(uint64_t u) { return Value(static_cast<double>(u)); }
  static Value make(double d) { return Value(d); }
};

Result<Value> parse(std::string_view text, bool require_object) {
  const size_t bad_at = utf8_error_offset(text);
  if (bad_at != text.size()) {
    return error(ErrorKind::InvalidUtf8,
                 "Extended JSON: invalid UTF-8 at offset " + std::to_string(bad_at));
  }
  if (require_object) {
    const size_t start = std::min(text.find_first_not_of(" \t\n\r"), text.size());
    if (start == text.size() || text[start] != '{') {
      return bad("expected an object at offset " + std::to_string(start));
    }
  }
  ExtJsonBuilder builder;
  return JsonReader(text, builder).read();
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
