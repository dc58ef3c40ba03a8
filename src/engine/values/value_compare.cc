/*
 * Compares two BSON values for the query matcher and answers membership questions under that same
 * order. compare ranks the kinds first and, on a tie, hands over to a comparison for that rank;
 * documents, arrays and code scopes lead back into compare with a growing depth. ValueSet uses
 * bucket_key to narrow a probe to a few candidates, and the comparison then confirms them, so the
 * two must agree: values that compare equal need the same key. encoded_equal is a separate,
 * stricter walk that tells kinds and the bits of doubles apart.
 */
#include "engine/values/value_compare.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/values/decimal_number.h"
#include "engine/values/numbers.h"
#include "engine/values/value_contents.h"

namespace nimbat::engine {

namespace {

using bson::Kind;
using bson::Value;

// Values built in memory (not decoded, so not depth-checked) can nest without bound; past this
// depth two values compare equal instead of recursing further.
constexpr int MAX_COMPARE_DEPTH = 512;

using contents::compare_bytes;

// The double nearest to a number's exact value (for a Decimal128, correctly rounded from its
// digits): numbers equal under this order share it, so it buckets them (it does not compare them).
double nearest_double(const Value& v) {
  if (auto d = number_as_double(v)) return *d;
  return engine::nearest_double(v.as<bson::Decimal128>());
}

int cmp_numbers(const Value& a, const Value& b) {
  // One Decimal128 is enough to take both sides to decimal form, since compare_binary_numbers
  // accepts only Double, Int32 and Int64.
  if (a.is<bson::Decimal128>() || b.is<bson::Decimal128>()) {
    return compare_decimal_numbers(decimal_of_number(a), decimal_of_number(b));
  }
  return compare_binary_numbers(a, b);
}

int compare(const Value& a, const Value& b, int depth);

int cmp_documents(const bson::Document& a, const bson::Document& b, int depth) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The name is decided before the value, field by field: {a: 9} sorts below {b: 1}, and {a: 1,
    // b: 2} differs from {b: 2, a: 1}. The sizes count only once all shared positions are equal.
    if (int c = compare_bytes(a.at(i).key, b.at(i).key)) return c;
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

// The text of a value of the String rank: a String and a Symbol compare by their texts.
std::string_view string_class_text(const Value& v) {
  if (const auto* s = v.as_string()) return *s;
  return v.as<bson::Symbol>().value;
}

int cmp_code(const Value& a, const Value& b, int depth) {
  // Code without a scope first, then by code text, then by scope.
  const auto* sa = a.get_if<bson::JavaScriptCodeWithScope>();
  const auto* sb = b.get_if<bson::JavaScriptCodeWithScope>();
  // Exactly one side has a scope here, and the one without it sorts first whatever the two texts
  // are. After this line both sides are of the same kind, which the as<> calls below rely on.
  if ((sa == nullptr) != (sb == nullptr)) return sa == nullptr ? -1 : 1;
  if (sa == nullptr) {
    return compare_bytes(a.as<bson::JavaScriptCode>().code, b.as<bson::JavaScriptCode>().code);
  }
  if (int c = compare_bytes(sa->code, sb->code)) return c;
  if (depth >= MAX_COMPARE_DEPTH) return 0;
  return cmp_documents(sa->scope, sb->scope, depth);
}

int compare(const Value& a, const Value& b, int depth) {
  int oa = query_type_order(a.kind()), ob = query_type_order(b.kind());
  if (oa != ob) return oa < ob ? -1 : 1;
  // Only a's kind is switched on, but b may be another kind of the same rank: the number, string
  // and code branches go through helpers that take mixed kinds. Every other rank that reads
  // contents holds a single kind, so as<> fits both sides. A kind added to such a rank in
  // query_type_order needs a helper here too.
  switch (a.kind()) {
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Decimal128:
      return cmp_numbers(a, b);
    case Kind::String:
    case Kind::Symbol:
      return compare_bytes(string_class_text(a), string_class_text(b));
    case Kind::Document:
      // The top value is at depth 0 and each document or array adds one, so this bounds the
      // recursion. Kinds were already compared above, so at the limit a document still differs
      // from an array.
      if (depth >= MAX_COMPARE_DEPTH) return 0;
      return cmp_documents(a.as<bson::Document>(), b.as<bson::Document>(), depth);
    case Kind::Array:
      if (depth >= MAX_COMPARE_DEPTH) return 0;
      return cmp_arrays(a.as<bson::Array>(), b.as<bson::Array>(), depth);
    case Kind::Binary:
      return contents::compare_binary(a.as<bson::Binary>(), b.as<bson::Binary>());
    case Kind::ObjectId:
      return contents::compare_object_id(a.as<bson::ObjectId>(), b.as<bson::ObjectId>());
    case Kind::Boolean:
      return int(a.as<bool>()) - int(b.as<bool>());
    case Kind::DateTime: {
      int64_t x = a.as<bson::DateTime>().millis, y = b.as<bson::DateTime>().millis;
      // Two comparisons rather than x - y, because the difference of two Int64 values can
      // overflow.
      return (x > y) - (x < y);
    }
    case Kind::Timestamp:
      return contents::compare_timestamp(a.as<bson::Timestamp>(), b.as<bson::Timestamp>());
    case Kind::RegularExpression:
      return contents::compare_regex(a.as<bson::Regex>(), b.as<bson::Regex>());
    case Kind::JavaScriptCode:
    case Kind::JavaScriptCodeWithScope:
      return cmp_code(a, b, depth + 1);
    case Kind::DbPointer:
      return contents::compare_db_pointer(a.as<bson::DbPointer>(), b.as<bson::DbPointer>());
    case Kind::Null:
    case Kind::Undefined:
    case Kind::MinKey:
    case Kind::MaxKey:
      // Each of these ranks holds one value (Null and Undefined are one value in two kinds).
      return 0;
  }
  return 0;
}

// Appends a text that cannot run into what follows it.
void append_field(std::string& key, std::string_view text) {
  // The length goes first: without it, a regex with pattern "ab" and options "c" and one with "a"
  // and "bc" would both give the key "rabc".
  const auto n = static_cast<uint64_t>(text.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(text);
}

// A key shared by every pair of values that compare equal, or nullopt for kinds whose equality
// cannot be bucketed (documents, arrays, symbols).
std::optional<std::string> bucket_key(const Value& v) {
  switch (v.kind()) {
    case Kind::Double:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Decimal128: {
      // Exact equality implies the same nearest double, but not the reverse: the Int64 values 2^53
      // and 2^53 + 1 both land on 2^53 and share a bucket. ValueSet::contains tells them apart by
      // comparing.
      double d = nearest_double(v);
      // All NaNs are equal whatever their bits, so they need one fixed key. Its four characters
      // cannot match the nine-byte keys of the other numbers.
      if (std::isnan(d)) return std::string("nNaN");
      if (d == 0) d = 0.0;  // -0 and +0 are equal
      // The letter stays in byte 0 and the eight bytes of the double overwrite the rest. Each rank
      // starts its keys with its own letter, which keeps a number out of a date's bucket.
      std::string key(9, 'n');
      std::memcpy(key.data() + 1, &d, sizeof d);
      return key;
    }
    case Kind::String:
    case Kind::Symbol:
      return "s" + std::string(string_class_text(v));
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
    case Kind::Binary: {
      const auto& b = v.as<bson::Binary>();
      std::string key = "x" + std::string(1, static_cast<char>(b.subtype));
      key.append(b.bytes.begin(), b.bytes.end());
      return key;
    }
    case Kind::Timestamp: {
      const auto& t = v.as<bson::Timestamp>();
      std::string key(9, 't');
      // The time fills the upper 32 bits and the increment the lower: time 1 with increment 2
      // packs to 4294967298.
      const uint64_t packed = (uint64_t{t.time} << 32) | t.increment;
      std::memcpy(key.data() + 1, &packed, sizeof packed);
      return key;
    }
    case Kind::RegularExpression: {
      std::string key = "r";
      append_field(key, v.as<bson::Regex>().pattern);
      append_field(key, v.as<bson::Regex>().options);
      return key;
    }
    case Kind::JavaScriptCode:
      return "c" + v.as<bson::JavaScriptCode>().code;
    case Kind::DbPointer: {
      const auto& p = v.as<bson::DbPointer>();
      std::string key = "p";
      append_field(key, p.ns);
      // The ObjectId has a fixed length and comes last, so it needs no length of its own.
      key.append(p.id.bytes.begin(), p.id.bytes.end());
      return key;
    }
    case Kind::Null:
    case Kind::Undefined:
    case Kind::MinKey:
    case Kind::MaxKey:
      // Built from the rank, not the kind, so that Null and Undefined, which compare equal, share
      // "k0".
      return "k" + std::to_string(query_type_order(v.kind()));
    case Kind::Document:
    case Kind::Array:
    case Kind::JavaScriptCodeWithScope:
      // Their equality looks into nested values of several kinds.
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Kinds that return the same number are compared by value with each other; compare settles all
// other pairs by this number alone. bucket_key also uses it for the kinds that hold one value.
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

// Buckets hold positions in values_, not copies. A repeated value is kept: it adds a second
// position to its bucket and counts in size().
ValueSet::ValueSet(std::vector<Value> values) : values_(std::move(values)) {
  for (size_t i = 0; i < values_.size(); ++i) {
    if (auto key = bucket_key(values_[i])) {
      buckets_[*key].push_back(i);
    } else {
      unhashed_.push_back(i);
    }
  }
}

bool ValueSet::contains(const Value& v) const {
  auto key = bucket_key(v);
  // A probe without a key is compared with the whole list; the first equal element ends the
  // search, and an empty list gives false.
  if (!key) {
    for (const Value& candidate : values_) {
      if (query_values_equal(v, candidate)) return true;
    }
    return false;
  }
  if (auto it = buckets_.find(*key); it != buckets_.end()) {
    // A shared key only makes an element a candidate, so each one still goes through the exact
    // comparison.
    for (size_t i : it->second) {
      if (query_values_equal(v, values_[i])) return true;
    }
  }
  for (size_t i : unhashed_) {
    if (query_values_equal(v, values_[i])) return true;
  }
  return false;
}

namespace {

constexpr int MAX_ENCODED_DEPTH = 512;

bool encoded_equal_at(const bson::Value& a, const bson::Value& b, int depth) {
  // Int32 5 and Int64 5 stop here, although compare_query_values calls them equal. The as<> calls
  // on b below depend on this check.
  if (a.kind() != b.kind()) return false;
  if (depth > MAX_ENCODED_DEPTH) return true;
  if (const auto* x = a.get_if<double>()) {
    // Comparing bits separates 0.0 from -0.0 and lets a NaN equal another with the same bits,
    // neither of which == on doubles would do.
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(b.as<double>());
  }
  if (const auto* x = a.as_array()) {
    const auto& y = b.as<bson::Array>();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (!encoded_equal_at((*x)[i], y[i], depth + 1)) return false;
    }
    return true;
  }
  if (const auto* x = a.as_document()) {
    const auto& y = b.as<bson::Document>();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (x->at(i).key != y.at(i).key ||
          !encoded_equal_at(x->at(i).value, y.at(i).value, depth + 1)) {
        return false;
      }
    }
    return true;
  }
  // The scope goes back through this function as a document, so doubles inside it are also
  // compared bit for bit.
  if (const auto* x = a.get_if<bson::JavaScriptCodeWithScope>()) {
    const auto& y = b.as<bson::JavaScriptCodeWithScope>();
    return x->code == y.code &&
           encoded_equal_at(bson::Value(x->scope), bson::Value(y.scope), depth + 1);
  }
  return a == b;
}

}  // namespace

bool encoded_equal(const bson::Value& a, const bson::Value& b) { return encoded_equal_at(a, b, 0); }

}  // namespace nimbat::engine
