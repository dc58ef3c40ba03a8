/*
 * Sorts BSON values, tests them for equality and hashes them for that equality. cmp_values orders
 * by rank and then by contents, passing the kinds of the last rank to cmp_last_rank. equals is a
 * different relation: it separates Int32 5 from Double 5.0, which sort as equal, and ignores the
 * field order of documents, which the sort does not. equality_hash has to follow equals, so a
 * change to what one of them ignores needs the same change in the other. Decimal128 has its own
 * comparison and a text form that serves as hash input.
 */
#include "engine/values/value_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/values/decimal_number.h"
#include "engine/values/numbers.h"
#include "engine/values/value_contents.h"

namespace nimbat::engine {

namespace {

using bson::Kind;
using bson::Value;

// Values built in memory (not decoded) can nest without bound; below this depth two values
// compare equal instead of recursing further.
constexpr int MAX_COMPARE_DEPTH = 512;

// Ranks indexed by kind number (0x00..0x13); kinds past the table rank 9.
constexpr int RANK_TABLE_SIZE = 0x14;
constexpr int RANK_OTHER = 9;
// Kinds without a case share rank 9 and are told apart in cmp_last_rank. A kind given a rank of
// its own here also needs a case in cmp_values, whose default branch expects the last rank.
constexpr int rank_of(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return 1;
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64:
      return 2;
    case Kind::String:
      return 3;
    case Kind::Document:
      return 4;
    case Kind::Array:
      return 5;
    case Kind::Boolean:
      return 6;
    case Kind::ObjectId:
      return 7;
    case Kind::DateTime:
      return 8;
    default:
      return RANK_OTHER;
  }
}
struct RankTable {
  int ranks[RANK_TABLE_SIZE];
  constexpr RankTable() : ranks() {
    // Runs at compile time for the constexpr RANKS. Numbers in the range that name no kind fall to
    // the default of rank_of and get rank 9.
    for (int i = 0; i < RANK_TABLE_SIZE; ++i) ranks[i] = rank_of(static_cast<Kind>(i));
  }
};
constexpr RankTable RANKS;

int rank(Kind kind) {
  // The number is read as unsigned, so a kind with a negative number would land past the table, at
  // rank 9, and not before its start.
  auto k = static_cast<uint8_t>(kind);
  return k < RANK_TABLE_SIZE ? RANKS.ranks[k] : RANK_OTHER;
}

int cmp_values(const Value* a, const Value* b, int depth);
int cmp_last_rank(const Value& a, const Value& b, int depth);

int cmp_documents(const bson::Document& a, const bson::Document& b, int depth) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& fa = a.at(i);
    const auto& fb = b.at(i);
    if (int c = contents::compare_bytes(fa.key, fb.key)) return c;
    // Depth grows by one for each level of nesting, here and in cmp_arrays; cmp_values checks it
    // before it enters another document or array.
    if (int c = cmp_values(&fa.value, &fb.value, depth + 1)) return c;
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

int cmp_arrays(const bson::Array& a, const bson::Array& b, int depth) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = cmp_values(&a[i], &b[i], depth + 1)) return c;
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

int cmp_values(const Value* a, const Value* b, int depth) {
  // A null pointer stands for an absent value and sorts below every present one, Null included:
  // absent against Null gives 0 - 1 = -1. Two absent values are equal.
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  int ra = rank(a->kind()), rb = rank(b->kind());
  if (ra != rb) return ra < rb ? -1 : 1;
  // Ranks 1 and 3 to 8 hold one kind each, so equal ranks make the as<> calls valid on both sides.
  switch (ra) {
    case 1:
      return 0;
    case 2:
      // Decimal128 has rank 9, so what arrives here meets the precondition of
      // compare_binary_numbers. It also means that a Decimal128 sorts after every date and not
      // among the other numbers.
      return compare_binary_numbers(*a, *b);
    case 3:
      return contents::compare_bytes(a->as<std::string>(), b->as<std::string>());
    case 4:
      if (depth >= MAX_COMPARE_DEPTH) return 0;
      return cmp_documents(a->as<bson::Document>(), b->as<bson::Document>(), depth);
    case 5:
      if (depth >= MAX_COMPARE_DEPTH) return 0;
      return cmp_arrays(a->as<bson::Array>(), b->as<bson::Array>(), depth);
    case 6:
      return int(a->as<bool>()) - int(b->as<bool>());
    case 7:
      return contents::compare_object_id(a->as<bson::ObjectId>(), b->as<bson::ObjectId>());
    case 8: {
      int64_t ma = a->as<bson::DateTime>().millis, mb = b->as<bson::DateTime>().millis;
      return (ma > mb) - (ma < mb);
    }
    default:
      return cmp_last_rank(*a, *b, depth);
  }
}

// The place of a kind inside the last rank: Decimal128 first, then the matcher's type order.
int last_rank_position(Kind kind) {
  switch (kind) {
    case Kind::Decimal128:
      return 0;
    case Kind::MinKey:
      return 1;
    case Kind::Undefined:
      return 2;
    case Kind::Symbol:
      return 3;
    case Kind::Binary:
      return 4;
    case Kind::Timestamp:
      return 5;
    case Kind::RegularExpression:
      return 6;
    case Kind::JavaScriptCode:
      return 7;
    case Kind::JavaScriptCodeWithScope:
      return 8;
    case Kind::DbPointer:
      return 9;
    default:  // MaxKey
      return 10;
  }
}

int cmp_last_rank(const Value& a, const Value& b, int depth) {
  const int pa = last_rank_position(a.kind()), pb = last_rank_position(b.kind());
  // Past this line both values are of one kind, so switching on a's kind is enough. A String
  // against a Symbol never gets here: their ranks, 3 and 9, already differ.
  if (pa != pb) return pa < pb ? -1 : 1;
  switch (a.kind()) {
    case Kind::Decimal128:
      return cmp_decimal128(a.as<bson::Decimal128>(), b.as<bson::Decimal128>());
    case Kind::Symbol:
      return contents::compare_bytes(a.as<bson::Symbol>().value, b.as<bson::Symbol>().value);
    case Kind::Binary:
      return contents::compare_binary(a.as<bson::Binary>(), b.as<bson::Binary>());
    case Kind::Timestamp:
      return contents::compare_timestamp(a.as<bson::Timestamp>(), b.as<bson::Timestamp>());
    case Kind::RegularExpression:
      return contents::compare_regex(a.as<bson::Regex>(), b.as<bson::Regex>());
    case Kind::JavaScriptCode:
      return contents::compare_bytes(a.as<bson::JavaScriptCode>().code,
                                     b.as<bson::JavaScriptCode>().code);
    case Kind::JavaScriptCodeWithScope: {
      const auto& x = a.as<bson::JavaScriptCodeWithScope>();
      const auto& y = b.as<bson::JavaScriptCodeWithScope>();
      // The text is compared before the depth check, so code nested at the limit is still ordered
      // by its text; only the scopes count as equal there.
      if (int c = contents::compare_bytes(x.code, y.code)) return c;
      if (depth >= MAX_COMPARE_DEPTH) return 0;
      return cmp_documents(x.scope, y.scope, depth + 1);
    }
    case Kind::DbPointer:
      return contents::compare_db_pointer(a.as<bson::DbPointer>(), b.as<bson::DbPointer>());
    default:  // MinKey, Undefined, MaxKey: one value each
      return 0;
  }
}

bool equals(const Value& a, const Value& b, int depth) {
  // Equality never crosses kinds, so Int32 5 and Int64 5 differ. equality_hash matches this by
  // starting from the kind.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Double: {
      double x = a.as<double>(), y = b.as<double>();
      // == already makes 0.0 equal to -0.0; NaN needs its own test because it is not equal to
      // itself.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Kind::Decimal128:
      return cmp_decimal128(a.as<bson::Decimal128>(), b.as<bson::Decimal128>()) == 0;
    case Kind::Array: {
      if (depth >= MAX_COMPARE_DEPTH) return true;
      const auto& x = a.as<bson::Array>();
      const auto& y = b.as<bson::Array>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!equals(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case Kind::Document: {
      if (depth >= MAX_COMPARE_DEPTH) return true;
      const auto& x = a.as<bson::Document>();
      const auto& y = b.as<bson::Document>();
      if (x.size() != y.size()) return false;
      // Fields are looked up by name, so {a: 1, b: 2} equals {b: 2, a: 1}. The size check before
      // the loop is what rejects a y with extra fields, since only x's fields are visited.
      for (const auto& f : x) {
        const Value* other = y.get(f.key);
        if (!other || !equals(f.value, *other, depth + 1)) return false;
      }
      return true;
    }
    case Kind::JavaScriptCodeWithScope: {
      const auto& x = a.as<bson::JavaScriptCodeWithScope>();
      const auto& y = b.as<bson::JavaScriptCodeWithScope>();
      return x.code == y.code && equals(Value(x.scope), Value(y.scope), depth + 1);
    }
    default:
      return a == b;
  }
}

// ---- hashing for bson_equals ----

// The splitmix64 finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

// The constant makes a v of 0 change the seed as well. The order of calls matters: combining 1 and
// then 2 is not the same as 2 and then 1, which suits arrays, while documents need the sum below.
uint64_t combine(uint64_t seed, uint64_t v) { return mix(seed ^ (v + 0x9e3779b97f4a7c15ULL)); }

// std::hash promises the same result only within one run of the program, so hashes built on it
// must not be stored or sent elsewhere.
uint64_t bytes_hash(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

template <size_t N>
uint64_t bytes_hash(const std::array<uint8_t, N>& bytes) {
  return bytes_hash(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

bool has_repeated_name(const bson::Document& doc) {
  std::vector<std::string_view> names;
  names.reserve(doc.size());
  for (const auto& f : doc) names.emplace_back(f.key);
  // Sorting brings equal names side by side, so one pass over neighbours finds a repeat. The views
  // point into doc's own keys, which outlive this call.
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Follows `equals` case by case: what it compares goes into the hash, what it ignores (a
// document's field order, the sign of a zero, the payload of a NaN, a decimal's trailing zeros)
// does not.
std::optional<uint64_t> equality_hash(const Value& v, int depth) {
  // mix turns 0 into 0, so the 1 added keeps a kind numbered 0 from starting at 0. Kinds that hold
  // a single value return this hash as it is.
  const uint64_t h = mix(static_cast<uint64_t>(v.kind()) + 1);
  switch (v.kind()) {
    case Kind::Double: {
      double d = v.as<double>();
      if (std::isnan(d)) return h;
      // -0.0 passes this test too and is replaced by +0.0, whose bits are then hashed; equals
      // treats the two as one value.
      if (d == 0) d = 0.0;
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      return combine(h, bits);
    }
    case Kind::Int32:
      return combine(h, static_cast<uint64_t>(v.as<int32_t>()));
    case Kind::Int64:
      return combine(h, static_cast<uint64_t>(v.as<int64_t>()));
    case Kind::Decimal128:
      // The text, not the stored bytes, is hashed, because one decimal value can have several
      // encodings that cmp_decimal128 calls equal.
      return combine(h, bytes_hash(decimal128_value_text(v.as<bson::Decimal128>())));
    case Kind::String:
      return combine(h, bytes_hash(v.as<std::string>()));
    case Kind::Symbol:
      return combine(h, bytes_hash(v.as<bson::Symbol>().value));
    case Kind::JavaScriptCode:
      return combine(h, bytes_hash(v.as<bson::JavaScriptCode>().code));
    case Kind::Binary: {
      const auto& b = v.as<bson::Binary>();
      const std::string_view bytes(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
      return combine(combine(h, b.subtype), bytes_hash(bytes));
    }
    case Kind::RegularExpression: {
      const auto& r = v.as<bson::Regex>();
      return combine(combine(h, bytes_hash(r.pattern)), bytes_hash(r.options));
    }
    case Kind::ObjectId:
      return combine(h, bytes_hash(v.as<bson::ObjectId>().bytes));
    case Kind::DbPointer: {
      const auto& p = v.as<bson::DbPointer>();
      return combine(combine(h, bytes_hash(p.ns)), bytes_hash(p.id.bytes));
    }
    case Kind::Boolean:
      return combine(h, v.as<bool>() ? 1 : 0);
    case Kind::DateTime:
      return combine(h, static_cast<uint64_t>(v.as<bson::DateTime>().millis));
    case Kind::Timestamp: {
      const auto& t = v.as<bson::Timestamp>();
      return combine(h, (uint64_t{t.time} << 32) | t.increment);
    }
    case Kind::Null:
    case Kind::Undefined:
    case Kind::MinKey:
    case Kind::MaxKey:
      return h;
    case Kind::Array: {
      // At this depth equals calls any two arrays equal without looking inside, so a hash of the
      // contents could differ for equal values. Having no hash avoids that, and one such element
      // leaves the whole outer value without a hash.
      if (depth >= MAX_COMPARE_DEPTH) return std::nullopt;
      uint64_t all = combine(h, v.as<bson::Array>().size());
      for (const Value& e : v.as<bson::Array>()) {
        const auto e_hash = equality_hash(e, depth + 1);
        if (!e_hash) return std::nullopt;
        all = combine(all, *e_hash);
      }
      return all;
    }
    case Kind::Document: {
      const auto& doc = v.as<bson::Document>();
      // equals finds fields by name, so with a repeated name the pairs it compares are not the
      // fields a sum would count. Such a document gets no hash.
      if (depth >= MAX_COMPARE_DEPTH || has_repeated_name(doc)) return std::nullopt;
      // A sum, so that the fields' order does not count.
      uint64_t fields = 0;
      for (const auto& f : doc) {
        const auto f_hash = equality_hash(f.value, depth + 1);
        if (!f_hash) return std::nullopt;
        // Name and value are joined before they are added, so {a: 1, b: 2} and {a: 2, b: 1} give
        // different terms. The unsigned sum wraps around, which keeps it independent of order.
        fields += combine(bytes_hash(f.key), *f_hash);
      }
      return combine(combine(h, doc.size()), fields);
    }
    case Kind::JavaScriptCodeWithScope:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- Decimal128 ----

int digit_count(unsigned __int128 v) {
  // Zero has no digits by this count; cmp_decimal128 settles zeros before it asks for magnitudes.
  int n = 0;
  while (v) {
    v /= 10;
    ++n;
  }
  return n;
}

int cmp_magnitudes(const Decimal128Fields& a, const Decimal128Fields& b) {
  int da = digit_count(a.coefficient), db = digit_count(b.coefficient);
  // Exponent plus digit count gives the power of ten just above the value: 9E1 gives 2 and 100E0
  // gives 3, so 90 is smaller without any scaling. This holds only for coefficients other than
  // zero.
  int adjusted_a = a.exponent + da, adjusted_b = b.exponent + db;
  if (adjusted_a != adjusted_b) return adjusted_a < adjusted_b ? -1 : 1;
  // Same magnitude: bring both coefficients to the same digit count (at most 34 digits, which
  // fits in 128 bits) and compare.
  unsigned __int128 ca = a.coefficient, cb = b.coefficient;
  // At most one of the two loops runs. For 15E-1 against 2E0 both sums are 1, cb grows from 2 to
  // 20, and 15 < 20 gives -1.
  for (int i = da; i < db; ++i) ca *= 10;
  for (int i = db; i < da; ++i) cb *= 10;
  return (ca > cb) - (ca < cb);
}

}  // namespace

int cmp_decimal128(const bson::Decimal128& x, const bson::Decimal128& y) {
  Decimal128Fields a = decimal128_fields(x), b = decimal128_fields(y);
  bool an = a.cls == Decimal128Fields::NaN, bn = b.cls == Decimal128Fields::NaN;
  // As with doubles, NaN equals NaN and sorts below everything else, -infinity included.
  if (an || bn) return bn - an;
  // Map every value to (signed class, magnitude): -inf < negatives < zero < positives < +inf.
  auto bucket = [](const Decimal128Fields& p) {
    if (p.cls == Decimal128Fields::Infinite) return p.negative ? -2 : 2;
    if (p.coefficient == 0) return 0;
    return p.negative ? -1 : 1;
  };
  int ba = bucket(a), bb = bucket(b);
  if (ba != bb) return ba < bb ? -1 : 1;
  if (ba == 1) return cmp_magnitudes(a, b);
  // Among negatives the larger magnitude is the smaller value: for -3 against -2 the magnitudes
  // give 1, and the result is -1.
  if (ba == -1) return -cmp_magnitudes(a, b);
  // What is left is two zeros, equal whatever their signs and exponents, or two infinities of the
  // same sign.
  return 0;
}

// Values that cmp_decimal128 calls equal must give the same text, because equality_hash hashes it;
// this is why a zero of either sign is plain "0".
std::string decimal128_value_text(const bson::Decimal128& d) {
  const DecimalNumber n = decimal_of(d);
  switch (n.cls) {
    case DecimalNumber::NaN:
      return "NaN";
    case DecimalNumber::NegInfinity:
      return "-Infinity";
    case DecimalNumber::PosInfinity:
      return "Infinity";
    case DecimalNumber::Zero:
      return "0";
    case DecimalNumber::Negative:
    case DecimalNumber::Positive:
      break;
  }
  // value = 0.<digits> x 10^exponent, so the last digit's exponent is exponent - digits.
  const int last_exponent = n.exponent - static_cast<int>(n.digits.size());
  // For 1.25 the digits are "125" and the exponent is 1, so the last digit's exponent is 1 - 3 =
  // -2 and the text is "125E-2".
  return (n.cls == DecimalNumber::Negative ? "-" : "") + n.digits + "E" +
         std::to_string(last_exponent);
}

int cmp_bson_values(const bson::Value* a, const bson::Value* b) { return cmp_values(a, b, 0); }

bool bson_equals(const bson::Value& a, const bson::Value& b) { return equals(a, b, 0); }

// nullopt means that the value has no usable hash, not that it equals nothing: a caller has to
// fall back on bson_equals for it.
std::optional<uint64_t> bson_equality_hash(const bson::Value& v) { return equality_hash(v, 0); }

}  // namespace nimbat::engine
