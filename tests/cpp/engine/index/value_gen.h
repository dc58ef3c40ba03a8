// Random BSON values for the key-encoding property tests: every kind, both signs, and small pools
// of numbers, strings and decimals so that values equal across kinds (Int32 5, Int64 5, 5.0) and
// strings sharing prefixes come up often.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bson/value.h"

namespace nimbat::engine::testing {

// Every draw advances the one random engine, so a value depends on the seed and on all draws
// before it. Adding, removing or reordering a draw changes what a test sees from that point on.
class ValueGen {
 public:
  explicit ValueGen(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, so `n` must be at least 1. Callers also use it for odds: pick(4) == 0
  // holds one time in four.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // nullopt stands for a missing field.
  std::optional<bson::Value> maybe_value() {
    // One field in ten is missing; the others start at depth 0 and so may be nested.
    if (pick(10) == 0) return std::nullopt;
    return value(0);
  }

  // Documents and arrays are cases 14 and 15, which can be drawn only below depth 2. A container
  // at depth 0 may hold one at depth 1, whose members at depth 2 come from the first 14 cases, so
  // the recursion ends. Repeated case labels act as weights: numbers have three, strings two.
  bson::Value value(int depth) {
    switch (pick(depth < 2 ? 16 : 14)) {
      case 0:
      case 1:
      case 2:
        return number();
      case 3:
      case 4:
        return bson::Value(string());
      case 5:
        return bson::Value(bson::Null{});
      case 6:
        return bson::Value(pick(2) == 0);
      case 7: {
        bson::ObjectId oid;
        // The fill is chosen once per id: all 0x00, all 0xFF, or a mix of the bytes 0 to 2. The
        // first two give the lowest and highest ids and come up repeatedly.
        int fill = pick(3);
        for (auto& b : oid.bytes)
          b = fill == 0 ? 0 : fill == 1 ? 0xFF : static_cast<uint8_t>(pick(3));
        return bson::Value(oid);
      }
      case 8: {
        // Holds both ends of the Int64 range and the values around zero, where an order-preserving
        // encoding of signed numbers is most easily wrong.
        static const int64_t MILLIS[] = {0,
                                         -1,
                                         1,
                                         std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max(),
                                         1700000000000};
        return bson::Value(bson::DateTime{MILLIS[pick(6)]});
      }
      case 9:
      case 10:
        return decimal();
      case 11:
      case 12:
        return other();
      case 13:
        return bson::Value(bson::Undefined{});
      case 14: {
        bson::Document d;
        static const char* KEYS[] = {"a", "b", "", "ab"};
        // Adds zero to three members. Keys are drawn with repetition, so a document may hold the
        // same key twice, and the empty string is one of them.
        for (int i = pick(4); i > 0; --i) d.append(KEYS[pick(4)], value(depth + 1));
        return bson::Value(std::move(d));
      }
      default: {
        bson::Array a;
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return bson::Value(std::move(a));
      }
    }
  }

  bson::Value number() {
    // Whole numbers in this table may come out as Int32, Int64 or Double below, which is how equal
    // values of different kinds arise.
    static const double BASES[] = {0.0,
                                   -0.0,
                                   1,
                                   -1,
                                   5,
                                   -5,
                                   2.5,
                                   -2.5,
                                   0.1,
                                   1e300,
                                   -1e-300,
                                   5e-324,
                                   9007199254740992.0,  // 2^53
                                   -9007199254740992.0,
                                   2147483647.0,
                                   -2147483648.0,
                                   1e18,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   std::nan("")};
    // One index covers three tables: 0 to 19 for BASES, 20 to 30 for BIG and 31 to 34 for EDGES.
    // The limits here and the offsets below must change together with the table sizes.
    int which = pick(35);
    if (which >= 20) {
      // Int64 values past 2^53 that round to a double they are not, beside the ones a double
      // holds (2^53, 2^62 + 1024, the extremes); and doubles at the ends of the Int64 range.
      static const int64_t BIG[] = {9007199254740993LL,
                                    9007199254740992LL,
                                    9007199254740995LL,
                                    -9007199254740993LL,
                                    4611686018427388416LL,  // 2^62 + 512: halfway, rounds down
                                    4611686018427388928LL,  // 2^62 + 1024, a double
                                    4611686018427389440LL,  // 2^62 + 1536: halfway, rounds up
                                    std::numeric_limits<int64_t>::max(),
                                    std::numeric_limits<int64_t>::max() - 1,
                                    std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::min() + 1};
      // 2^63 is one past the largest Int64, and the next entry, 2^63 - 1024, is the nearest double
      // below it. The other two are the smallest Int64 and 2^62, the double that 2^62 + 512 rounds
      // down to.
      static const double EDGES[] = {9223372036854775808.0, 9223372036854774784.0,
                                     -9223372036854775808.0, 4611686018427387904.0};
      if (which >= 31) return bson::Value(EDGES[which - 31]);
      return bson::Value(BIG[which - 20]);
    }
    double d = BASES[which];
    int kind = pick(3);
    // The checks come before the cast because converting a double that does not fit is undefined
    // in C++. For 5 the three kinds give Int32 5, Int64 5 and 5.0, while 2.5 stays a Double
    // whichever kind is drawn. The bound is on the magnitude, so -2147483648 is never made an
    // Int32. The cast turns -0.0 into plain 0.
    if (kind == 0 && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 2147483647.0) {
      return bson::Value(static_cast<int32_t>(d));
    }
    // 9.2e18 lies just under 2^63, about 9.223e18, so whatever passes fits an Int64.
    if (kind == 1 && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return bson::Value(static_cast<int64_t>(d));
    }
    return bson::Value(d);
  }

  std::string string() {
    static const char* POOL[] = {"", "a", "ab", "abc", "b", "A", "\xC3\xA9", "\xC3\x89", "zz", "5"};
    // Two thirds come from the pool, which holds case pairs, shared prefixes and a string that
    // looks like a number.
    if (pick(3) > 0) return POOL[pick(10)];
    std::string s;
    // NUL and 0x01 are included since an encoding that marks the end of a string with a low byte
    // must keep them apart from that mark. They are appended as single characters, so a NUL does
    // not end the string.
    static const char ALPHABET[] = {'a', 'b', '\0', '\x01'};
    for (int i = pick(4); i > 0; --i) s += ALPHABET[pick(4)];
    return s;
  }

  bson::Value decimal() {
    // Contains equal numbers with different digits, such as "5" and "5.00" or "1E+3" and "1000",
    // along with both zeros, NaN, the infinities and magnitudes at the far ends of the Decimal128
    // range.
    static const char* POOL[] = {"5",
                                 "5.00",
                                 "-5",
                                 "0",
                                 "-0",
                                 "0.1",
                                 "1E+3",
                                 "1000",
                                 "-1.5E-10",
                                 "NaN",
                                 "Infinity",
                                 "-Infinity",
                                 "12345678901234567890123456789012.34",
                                 "9.999999999999999999999999999999999E+6144",
                                 "-1E-6176"};
    // The result is dereferenced directly, so each pool entry must parse, and the bound of 15 must
    // match the pool's length.
    return bson::Value(*bson::Decimal128::from_string(POOL[pick(15)]));
  }

  // The kinds of the sort order's last rank but decimals, with values that differ in one part
  // of their contents only (length, subtype, increment, options, scope ...).
  bson::Value other() {
    static const std::vector<uint8_t> UUID(16, 0xA5);
    bson::ObjectId high;
    high.bytes.fill(0xFF);
    // Cases 0 to 20 are listed and the default stands for 21. Several kinds come both with fixed
    // contents, so that equal values recur, and with a drawn string.
    switch (pick(22)) {
      case 0:
        return bson::Value(bson::Binary{0, {1, 2}});
      case 1:
        return bson::Value(bson::Binary{4, {}});
      case 2:
        return bson::Value(bson::Binary{0, {}});
      case 3:
        return bson::Value(bson::Binary{5, {1, 2}});
      case 4:
        return bson::Value(bson::Binary{4, UUID});
      case 5:
        return bson::Value(bson::Regex{"a.*", "i"});
      case 6:
        return bson::Value(bson::Regex{"a.*", ""});
      case 7:
        return bson::Value(bson::Timestamp{1, 2});
      case 8:
        return bson::Value(bson::Timestamp{1, 3});
      case 9:
        return bson::Value(bson::Timestamp{0xFFFFFFFF, 0});
      case 10:
        return bson::Value(bson::MinKey{});
      case 11:
        return bson::Value(bson::MaxKey{});
      case 12:
        return bson::Value(bson::Symbol{"a"});
      case 13:
        return bson::Value(bson::Symbol{string()});
      case 14:
        return bson::Value(bson::JavaScriptCode{"f()"});
      case 15:
        return bson::Value(bson::JavaScriptCode{string()});
      case 16:
        return bson::Value(bson::JavaScriptCodeWithScope{"f()", {}});
      case 17:
        // The scope holds a drawn number, so two scopes may differ in the kind of the number only,
        // or hold NaN.
        return bson::Value(bson::JavaScriptCodeWithScope{"f()", bson::Document{{"x", number()}}});
      case 18:
        return bson::Value(bson::Undefined{});
      case 19:
        return bson::Value(bson::DbPointer{"db.c", bson::ObjectId{}});
      case 20:
        return bson::Value(bson::DbPointer{"db.c", high});
      default:
        return bson::Value(bson::DbPointer{string(), bson::ObjectId{}});
    }
  }

  // An `_id` of a kind documents carry.
  bson::Value id() {
    // Ids come from small ranges so that they repeat, also across kinds: 7 may appear as Int32,
    // Int64 or the string "7". The Double case adds 0.5 and so is never a whole number.
    switch (pick(7)) {
      case 0:
        return bson::Value(pick(50));
      case 1:
        return bson::Value(static_cast<int64_t>(pick(50)));
      case 2:
        return bson::Value(std::to_string(pick(50)));
      case 3: {
        bson::ObjectId oid;
        // Only the last byte varies, so comparing these ids byte by byte orders them by the drawn
        // number.
        oid.bytes[11] = static_cast<uint8_t>(pick(50));
        return bson::Value(oid);
      }
      case 4:
        return bson::Value(pick(50) + 0.5);
      case 5:
        return bson::Value(bson::Document{{"k", pick(50)}});
      default:
        return decimal();
    }
  }

 private:
  std::mt19937 rng_;
};

}  // namespace nimbat::engine::testing
