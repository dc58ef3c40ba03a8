#include "engine/values/value_compare.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace nimbat::engine {

namespace {

using bson::Kind;
using bson::Value;

// Values built in memory (not decoded, so not depth-checked) can nest without bound; past this
// depth two values compare equal instead of recursing further.
constexpr int MAX_COMPARE_DEPTH = 512;

int sign(int v) { return (v > 0) - (v < 0); }

int cmp_bytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  if (int c = n ? std::memcmp(a.data(), b.data(), n) : 0) return sign(c);
  return (a.size() > b.size()) - (a.size() < b.size());
}

// ---- exact decimal values, for comparisons that involve a Decimal128 ----

// value = sign × 0.d1d2...dn × 10^point, digits without leading or trailing zeros (empty for 0).
struct ExactNumber {
  enum Class { NaN, NegInf, Finite, PosInf } cls = Finite;
  bool negative = false;
  std::string digits;
  int point = 0;
};

void set_digits(ExactNumber& n, std::string digits, int point) {
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    n.digits.clear();
    n.point = 0;
    n.negative = false;
    return;
  }
  point -= static_cast<int>(lead);
  digits.erase(0, lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  n.digits = std::move(digits);
  n.point = point;
}

ExactNumber exact_from_int(int64_t v) {
  ExactNumber n;
  n.negative = v < 0;
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(mag);
  int len = static_cast<int>(digits.size());
  set_digits(n, std::move(digits), len);
  return n;
}

ExactNumber exact_from_double(double d) {
  ExactNumber n;
  if (std::isnan(d)) {
    n.cls = ExactNumber::NaN;
    return n;
  }
  if (std::isinf(d)) {
    n.cls = d < 0 ? ExactNumber::NegInf : ExactNumber::PosInf;
    return n;
  }
  n.negative = std::signbit(d);
  // Every finite double has an exact decimal expansion of at most 767 significant digits.
  char buf[800];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific, 767);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  set_digits(n, std::move(digits), exponent + 1);
  return n;
}

// Decimal128 in its BID encoding: 16 little-endian bytes.
ExactNumber exact_from_decimal(const bson::Decimal128& d) {
  ExactNumber n;
  uint64_t lo = 0, hi = 0;
  for (int i = 7; i >= 0; --i) lo = (lo << 8) | d.bytes[i];
  for (int i = 15; i >= 8; --i) hi = (hi << 8) | d.bytes[i];
  bool negative = (hi >> 63) != 0;
  unsigned combination = (hi >> 58) & 0x1F;
  if (combination == 0x1F) {
    n.cls = ExactNumber::NaN;
    return n;
  }
  if (combination == 0x1E) {
    n.cls = negative ? ExactNumber::NegInf : ExactNumber::PosInf;
    return n;
  }
  constexpr int EXPONENT_BIAS = 6176;
  if (((hi >> 61) & 3) == 3) return n;  // coefficient above 10^34 - 1: non-canonical zero
  int exponent = static_cast<int>((hi >> 49) & 0x3FFF) - EXPONENT_BIAS;
  unsigned __int128 coefficient =
      (static_cast<unsigned __int128>(hi & 0x1FFFFFFFFFFFFULL) << 64) | lo;
  unsigned __int128 limit = 1;
  for (int i = 0; i < 34; ++i) limit *= 10;
  if (coefficient >= limit) return n;
  std::string digits;
  while (coefficient) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(coefficient % 10)));
    coefficient /= 10;
  }
  n.negative = negative;
  int len = static_cast<int>(digits.size());
  set_digits(n, std::move(digits), exponent + len);
  return n;
}

ExactNumber exact_number(const Value& v) {
  if (const auto* d = v.get_if<double>()) return exact_from_double(*d);
  if (const auto* i = v.get_if<int32_t>()) return exact_from_int(*i);
  if (const auto* l = v.get_if<int64_t>()) return exact_from_int(*l);
  return exact_from_decimal(v.as<bson::Decimal128>());
}

int cmp_exact(const ExactNumber& a, const ExactNumber& b) {
  bool an = a.cls == ExactNumber::NaN, bn = b.cls == ExactNumber::NaN;
  if (an || bn) return bn - an;  // NaN equals NaN and sorts below every other number
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  if (a.cls != ExactNumber::Finite) return 0;
  auto bucket = [](const ExactNumber& n) { return n.digits.empty() ? 0 : (n.negative ? -1 : 1); };
  int ba = bucket(a), bb = bucket(b);
  if (ba != bb) return ba < bb ? -1 : 1;
  if (ba == 0) return 0;
  int magnitude = a.point != b.point ? (a.point < b.point ? -1 : 1) : cmp_bytes(a.digits, b.digits);
  return ba < 0 ? -magnitude : magnitude;
}

// The double nearest to a number's exact value (for a Decimal128, correctly rounded from its
// digits), so that numbers equal under this order share it.
double nearest_double(const Value& v) {
  if (const auto* d = v.get_if<double>()) return *d;
  if (const auto* i = v.get_if<int32_t>()) return *i;
  if (const auto* l = v.get_if<int64_t>()) return static_cast<double>(*l);
  ExactNumber n = exact_from_decimal(v.as<bson::Decimal128>());
  switch (n.cls) {
    case ExactNumber::NaN:
      return std::nan("");
    case ExactNumber::NegInf:
      return -HUGE_VAL;
    case ExactNumber::PosInf:
      return HUGE_VAL;
    case ExactNumber::Finite:
      break;
  }
  if (n.digits.empty()) return 0.0;
  std::string text = (n.negative ? "-0." : "0.") + n.digits + "e" + std::to_string(n.point);
  return std::strtod(text.c_str(), nullptr);
}

int cmp_doubles(double a, double b) {
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return bn - an;
  return (a > b) - (a < b);
}

int cmp_numbers(const Value& a, const Value& b) {
  if (a.is<bson::Decimal128>() || b.is<bson::Decimal128>()) {
    return cmp_exact(exact_number(a), exact_number(b));
  }
  if (!a.is<double>() && !b.is<double>()) {
    int64_t x = a.is<int32_t>() ? a.as<int32_t>() : a.as<int64_t>();
    int64_t y = b.is<int32_t>() ? b.as<int32_t>() : b.as<int64_t>();
    return (x > y) - (x < y);
  }
  return cmp_doubles(nearest_double(a), nearest_double(b));
}

int compare(const Value& a, const Value& b, int depth);

int cmp_documents(const bson::Document& a, const bson::Document& b, int depth) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = cmp_bytes(a.at(i).key, b.at(i).key)) return c;
    if (int c = compare(a.at(i).value, b.at(i).value, depth + 1)) return c;
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

int cmp_arrays(const bson::Array& a, const bson::Array& b, int depth) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compare(a[i], b[i], depth + 1)) return c;
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

int compare(const Value& a, const Value& b, int depth) {
  int oa = query_type_order(a.kind()), ob = query_type_order(b.kind());
  if (oa != ob) return oa < ob ? -1 : 1;
  switch (a.kind()) {
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Decimal128:
      return cmp_numbers(a, b);
    case Kind::String:
      if (const auto* s = b.as_string()) return cmp_bytes(a.as<std::string>(), *s);
      return 0;
    case Kind::Document:
      if (depth >= MAX_COMPARE_DEPTH) return 0;
      return cmp_documents(a.as<bson::Document>(), b.as<bson::Document>(), depth);
    case Kind::Array:
      if (depth >= MAX_COMPARE_DEPTH) return 0;
      return cmp_arrays(a.as<bson::Array>(), b.as<bson::Array>(), depth);
    case Kind::Boolean:
      return int(a.as<bool>()) - int(b.as<bool>());
    case Kind::ObjectId: {
      const auto& x = a.as<bson::ObjectId>().bytes;
      const auto& y = b.as<bson::ObjectId>().bytes;
      return sign(std::memcmp(x.data(), y.data(), x.size()));
    }
    case Kind::DateTime: {
      int64_t x = a.as<bson::DateTime>().millis, y = b.as<bson::DateTime>().millis;
      return (x > y) - (x < y);
    }
    default:
      return 0;
  }
}

// A key shared by every pair of values that compare equal, or nullopt for kinds whose equality
// cannot be bucketed (documents, arrays, symbols).
std::optional<std::string> bucket_key(const Value& v) {
  switch (v.kind()) {
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Decimal128: {
      double d = nearest_double(v);
      if (std::isnan(d)) return std::string("nNaN");
      if (d == 0) d = 0.0;  // -0 and +0 are equal
      std::string key(9, 'n');
      std::memcpy(key.data() + 1, &d, sizeof d);
      return key;
    }
    case Kind::String:
      return "s" + v.as<std::string>();
    case Kind::ObjectId: {
      const auto& b = v.as<bson::ObjectId>().bytes;
      return "o" + std::string(b.begin(), b.end());
    }
    case Kind::Boolean:
      return std::string(v.as<bool>() ? "b1" : "b0");
    case Kind::DateTime: {
      std::string key(9, 'd');
      int64_t m = v.as<bson::DateTime>().millis;
      std::memcpy(key.data() + 1, &m, sizeof m);
      return key;
    }
    case Kind::Document:
    case Kind::Array:
    case Kind::Symbol:
      return std::nullopt;
    default:
      // Every other kind is equal to everything of its type-order rank.
      return "t" + std::to_string(query_type_order(v.kind()));
  }
}

}  // namespace

int query_type_order(Kind kind) {
  switch (kind) {
    case Kind::MinKey:
      return -128;
    case Kind::Null:
    case Kind::Undefined:
      return 0;
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Decimal128:
      return 1;
    case Kind::String:
    case Kind::Symbol:
      return 2;
    case Kind::Document:
      return 3;
    case Kind::Array:
      return 4;
    case Kind::Binary:
      return 5;
    case Kind::ObjectId:
      return 6;
    case Kind::Boolean:
      return 7;
    case Kind::DateTime:
      return 8;
    case Kind::Timestamp:
      return 9;
    case Kind::RegularExpression:
      return 10;
    case Kind::JavaScriptCode:
    case Kind::JavaScriptCodeWithScope:
      return 11;
    case Kind::DbPointer:
      return 12;
    case Kind::MaxKey:
      return 127;
  }
  return 127;
}

int compare_query_values(const Value& a, const Value& b) { return compare(a, b, 0); }

ValueSet::ValueSet(std::vector<Value> values) : values_(std::move(values)) {
  for (size_t i = 0; i < values_.size(); ++i) {
    if (query_type_order(values_[i].kind()) == 2) has_string_class_ = true;
    if (auto key = bucket_key(values_[i])) {
      buckets_[*key].push_back(i);
    } else {
      unhashed_.push_back(i);
    }
  }
}

bool ValueSet::contains(const Value& v) const {
  auto key = bucket_key(v);
  if (!key) {
    if (v.is<bson::Symbol>()) return has_string_class_;
    for (const Value& candidate : values_) {
      if (query_values_equal(v, candidate)) return true;
    }
    return false;
  }
  if (auto it = buckets_.find(*key); it != buckets_.end()) {
    for (size_t i : it->second) {
      if (query_values_equal(v, values_[i])) return true;
    }
  }
  for (size_t i : unhashed_) {
    if (query_values_equal(v, values_[i])) return true;
  }
  return false;
}

}  // namespace nimbat::engine
