// String, conversion, metadata and size operators.
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "bson/codec.h"
#include "engine/expr/expr_internal.h"
#include "engine/expr/value_text.h"

namespace nimbat::engine::expr {

namespace {

using bson::Value;

// A byte that continues a multi-byte UTF-8 sequence.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Moves a byte offset down to the start of the character it falls in.
size_t char_boundary_at_or_below(std::string_view s, size_t offset) {
  // An offset equal to the size is already a boundary, and the size test keeps the loop from
  // reading past the end. In "héllo" (bytes h, C3, A9, l, l, o) offset 2 lands on A9 and moves
  // down to 1.
  while (offset > 0 && offset < s.size() &&
         is_continuation(static_cast<unsigned char>(s[offset]))) {
    --offset;
  }
  return offset;
}

// A numeric offset truncated toward zero; negative values and NaN give 0, huge ones saturate.
uint64_t unsigned_offset(const Value& v) {
  if (!is_numeric(v)) return 0;
  double d = to_double(v);
  if (std::isnan(d) || d <= 0) return 0;
  // The limit is 2^64, the first double a uint64_t cannot hold; casting it or anything larger
  // would be undefined behaviour. Below it, 2.9 becomes 2.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Full Unicode case mapping (one character may become several) with the root locale. Invalid
// UTF-8 is mapped as ICU does, to U+FFFD.
ExprResult map_case(const Value& arg, const bson::Document& doc, CaseFn fn) {
  Value v = NB_TRY(eval_expression(arg, doc));
  const auto* s = v.as_string();
  if (!s) return null_value();
  // ICU takes lengths as int32_t. Refusing input above a third of that range leaves room for
  // output up to three times as long.
  if (s->size() > static_cast<size_t>(INT32_MAX / 3)) return null_value();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return null_value();
  // The first buffer allows for 16 bytes of growth. When that is too little, ICU reports an
  // overflow together with the length it needs, and the second attempt runs with a buffer of just
  // that size.
  std::string out(s->size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when handed a failing status, so the overflow of the first
    // attempt has to be cleared before the second.
    status = U_ZERO_ERROR;
    int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), s->data(),
                   static_cast<int32_t>(s->size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // The needed length is held against the bound before the larger buffer is allocated.
      NB_CHECK(SizeTally(SizeTally::Holds::Elements).add_bytes(static_cast<size_t>(n)));
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return null_value();
    // Without this cut the unused zero bytes of the buffer would become part of the string.
    out.resize(static_cast<size_t>(n));
    return Value(std::move(out));
  }
  return null_value();
}

std::string_view type_name(const Value& v) {
  switch (v.kind()) {
    case bson::Kind::Double:
      return "double";
    case bson::Kind::String:
      return "string";
    case bson::Kind::Array:
      return "array";
    case bson::Kind::Document:
      return "object";
    case bson::Kind::Boolean:
      return "bool";
    case bson::Kind::Null:
      return "null";
    case bson::Kind::RegularExpression:
      return "regex";
    case bson::Kind::Int32:
      return "int";
    case bson::Kind::Int64:
      return "long";
    case bson::Kind::ObjectId:
      return "objectId";
    case bson::Kind::DateTime:
      return "date";
    default:
      return "unknown";
  }
}

// An optional sign, then one or more ASCII digits.
bool is_integer_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Integer text (see above) within the Int32 range.
std::optional<int32_t> parse_int32(std::string_view s) {
  if (!is_integer_text(s)) return std::nullopt;
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // 2^31 itself is let through because "-2147483648" reaches it before the sign is applied; the
    // range test below then refuses "2147483648". Stopping at the first larger total also keeps a
    // long run of digits from overflowing int64_t.
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// A value that has no Int32 of the same value fails the conversion: wrapping or clamping it
// would hand back an unrelated number as if it were the converted one.
QueryError int32_overflow(std::string_view shown) {
  return QueryError::other("Conversion would overflow target type in $toInt: " +
                           std::string(shown));
}

// Truncates toward zero: 2147483647.9 gives 2147483647 and -2147483648.5 gives -2147483648, while
// 2147483648.0 fails. NaN has its own message; the infinities fail the range test and are reported
// as overflow.
ExprResult double_to_int32(double d) {
  if (std::isnan(d)) {
    return fail(QueryError::other("Attempt to convert NaN value to integer type in $toInt"));
  }
  // Both limits are exact doubles, and truncation keeps everything strictly between them.
  if (!(d > -2147483649.0 && d < 2147483648.0)) return fail(int32_overflow(number_text(d)));
  return Value(static_cast<int32_t>(d));
}

// Only `a` is lowered, so `b` must already be in lower case. The cast matters because tolower is
// undefined for negative char values other than EOF, which bytes above 0x7F may be.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// An optional sign, then digits with an optional fraction and exponent ("1", "1.", ".5",
// "2.5e-3"), or inf, infinity or nan in any letter case. No blanks.
std::optional<double> parse_double(std::string_view s) {
  // The sign is taken off here and applied at the end, since from_chars refuses a leading "+". A
  // second sign, as in "+-5", then stands where a digit is needed and fails.
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(body, "nan")) return std::nan("");
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The shape is checked by hand before from_chars converts, because from_chars reports success
  // for a usable prefix: "12abc" would give 12.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, "." and "" fail.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // "2e" and "2e+" are refused here.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest double (infinity or zero), as strtod
    // gives.
    std::string copy(body);
    // from_chars leaves `v` untouched when the number is out of range, so strtod supplies it:
    // 1e400 gives infinity, 1e-400 gives zero. The copy adds the terminating NUL that a
    // string_view does not promise.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

// One argument that is not a string makes the whole result Null, while an empty argument list
// gives "". Each length is tallied before its text is appended, so the result never grows past the
// bound.
ExprResult op_concat(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  SizeTally tally(SizeTally::Holds::Elements);
  std::string out;
  for (const auto& v : args) {
    const auto* s = v.as_string();
    if (!s) return null_value();
    NB_CHECK(tally.add_bytes(s->size()));
    out += *s;
  }
  return Value(std::move(out));
}

// Byte offsets; an offset inside a multi-byte character moves down to that character's start so
// the result is always whole characters.
ExprResult op_substr(const Value& arg, const bson::Document& doc) {
  auto args = NB_TRY(eval_arguments(arg, doc));
  if (args.size() != 3) return null_value();
  const auto* s = args[0].as_string();
  if (!s) return Value(std::string());
  uint64_t start = unsigned_offset(args[1]);
  if (start >= s->size()) return Value(std::string());
  uint64_t end = s->size();
  // A length that is negative or not numeric leaves `end` at the end of the string. NaN passes
  // this test, and unsigned_offset then makes it a length of 0.
  if (is_numeric(args[2]) && !(to_double(args[2]) < 0)) {
    uint64_t length = unsigned_offset(args[2]);
    // The length is compared with what is left instead of being added first, since start + length
    // could wrap for a saturated length.
    end = length > s->size() - start ? s->size() : start + length;
  }
  // With "héllo", start 2 and length 2 give end 4. The start moves down to 1, 4 is already a
  // boundary, and the result is the three bytes of "él".
  size_t from = char_boundary_at_or_below(*s, start);
  size_t to = char_boundary_at_or_below(*s, end);
  // Both offsets can come down to the same character: start 1 and length 1 in "héllo" both end at
  // 1.
  if (to <= from) return Value(std::string());
  return Value(s->substr(from, to - from));
}

ExprResult op_to_upper(const Value& arg, const bson::Document& doc) {
  return map_case(arg, doc, &ucasemap_utf8ToUpper);
}

ExprResult op_to_lower(const Value& arg, const bson::Document& doc) {
  return map_case(arg, doc, &ucasemap_utf8ToLower);
}

ExprResult op_type(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  return Value(type_name(v));
}

ExprResult op_to_string(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  switch (v.kind()) {
    case bson::Kind::Double:
      return Value(number_text(v.as<double>()));
    case bson::Kind::String:
      return v;
    case bson::Kind::Boolean:
      return Value(v.as<bool>() ? "true" : "false");
    case bson::Kind::Int32:
      return Value(std::to_string(v.as<int32_t>()));
    case bson::Kind::Int64:
      return Value(std::to_string(v.as<int64_t>()));
    case bson::Kind::ObjectId:
      return Value(v.as<bson::ObjectId>().to_hex());
    default:
      return null_value();
  }
}

ExprResult op_to_int(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  switch (v.kind()) {
    case bson::Kind::Double:
      return double_to_int32(v.as<double>());
    case bson::Kind::String: {
      const auto& text = v.as<std::string>();
      if (auto parsed = parse_int32(text)) return Value(*parsed);
      // parse_int32 gives no value both for text that is not an integer and for an integer out of
      // range. Asking is_integer_text again tells them apart: "12a" and "1.5" give Null,
      // "3000000000" is an error.
      if (is_integer_text(text)) return fail(int32_overflow("\"" + text + "\""));
      return null_value();
    }
    case bson::Kind::Boolean:
      return Value(v.as<bool>() ? 1 : 0);
    case bson::Kind::Int32:
      return v;
    case bson::Kind::Int64: {
      int64_t i = v.as<int64_t>();
      if (i < INT32_MIN || i > INT32_MAX) return fail(int32_overflow(std::to_string(i)));
      return Value(static_cast<int32_t>(i));
    }
    default:
      return null_value();
  }
}

ExprResult op_to_double(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  switch (v.kind()) {
    case bson::Kind::Double:
    case bson::Kind::Int32:
    case bson::Kind::Int64:
      return Value(to_double(v));
    case bson::Kind::String: {
      auto parsed = parse_double(v.as<std::string>());
      return parsed ? Value(*parsed) : null_value();
    }
    case bson::Kind::Boolean:
      return Value(v.as<bool>() ? 1.0 : 0.0);
    default:
      return null_value();
  }
}

// Strings are judged by being empty or not, never by their text: "false" gives true.
ExprResult op_to_bool(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  return Value(is_truthy(v));
}

// The keyword is read from the argument as written, without evaluating it, and selects a field of
// the document; a document without that field gives Null. meta_problem holds its own list of these
// keywords, so a keyword added here has to be added there too.
ExprResult op_meta(const Value& arg, const bson::Document& doc) {
  const auto* keyword = arg.as_string();
  if (!keyword) return null_value();
  std::string_view field;
  if (*keyword == "textScore") {
    field = "_textScore";
  } else if (*keyword == "searchScore" || *keyword == "vectorSearchScore") {
    field = "_vectorScore";
  } else if (*keyword == "geoNearDistance" || *keyword == "indexKey") {
    field = "dist";
  } else {
    return fail(QueryError::invalid_operator("Unknown $meta keyword: " + *keyword));
  }
  const Value* v = doc.get(field);
  return v ? *v : null_value();
}

// Measures by encoding the whole document, so the cost grows with its size. Anything but a
// document gives Null; a failed encoding or a size past the Int32 range gives 0.
ExprResult op_bson_size(const Value& arg, const bson::Document& doc) {
  Value v = NB_TRY(eval_expression(arg, doc));
  const auto* d = v.as_document();
  if (!d) return null_value();
  auto bytes = bson::encode(*d);
  if (!bytes || bytes->size() > static_cast<size_t>(INT32_MAX)) return Value(0);
  return Value(static_cast<int32_t>(bytes->size()));
}

}  // namespace nimbat::engine::expr
