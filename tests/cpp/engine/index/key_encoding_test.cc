/*
 * Checks the byte form of index keys: how it sorts, how it decodes, and how an `_id` is attached
 * to make a row key. Seeded random values are encoded through index_key_from_document and
 * index_row_key, then compared with a plain field-by-field ordering or decoded and matched with
 * the input. Tables of chosen values cover the places where random ones seldom land, such as
 * integers beyond the exact range of a double, cut prefix rows and number bytes of an earlier
 * form. The helpers treat a list of optional values as the fields of a key pattern by position,
 * with an empty entry for a missing field.
 */
#include "engine/index/key_encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>

#include "bson/debug.h"
#include "engine/index/key_format.h"
#include "engine/index/value_gen.h"
#include "engine/query/json.h"
#include "engine/values/document_keys.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::ValueGen;

// Value i of a list belongs to FIELDS[i]. The patterns in key_specs() name their fields in this
// same order, and the comparison and decoding checks rely on it; a pattern with a fourth field
// would need a fourth name here.
const char* FIELDS[] = {"a", "b", "c"};

// Key patterns with every direction form: Int32 -1 and Int64 -1 are descending, Double
// -1.0 is ascending.
std::vector<Document> key_specs() {
  return {doc(R"({"a": 1})"), doc(R"({"a": -1})"), doc(R"({"a": 1, "b": {"$numberLong": "-1"}})"),
          doc(R"({"a": -1, "b": 1, "c": -1.0})")};
}

// An empty entry leaves the field out altogether, which is not the same as storing a null.
Document make_doc(const std::vector<std::optional<Value>>& values, const Value* id = nullptr) {
  Document d;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]) d.append(FIELDS[i], *values[i]);
  }
  if (id) d.append("_id", *id);
  return d;
}

// String comparison may return a number of any size, so it is reduced to -1, 0 or 1 before it is
// matched with the expected order.
int sign(int v) { return (v > 0) - (v < 0); }

// The expected order, worked out without encoding anything. The first field that differs decides,
// and its result is negated for a descending field: with {a: 1, b: -1} and equal a, b = 1 against
// b = 2 gives -1, turned to 1. A missing field goes in as a null pointer. The caller compares the
// result exactly, so cmp_bson_values has to answer -1, 0 or 1.
int oracle_compare(const std::vector<std::optional<Value>>& a,
                   const std::vector<std::optional<Value>>& b, const Document& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    int c = cmp_bson_values(a[i] ? &*a[i] : nullptr, b[i] ? &*b[i] : nullptr);
    if (is_descending_direction(keys.at(i).value)) c = -c;
    if (c) return c;
  }
  return 0;
}

// Besides failure messages, this text goes into the origin that tells row keys apart, so a missing
// value has a mark of its own.
std::string show(const std::vector<std::optional<Value>>& values) {
  std::string s;
  for (const auto& v : values) s += (v ? bson::debug_string(*v) : std::string("<missing>")) + " ";
  return s;
}

// Same kind and same value, doubles bit for bit.
bool same_value(const Value& a, const Value& b) {
  // Kinds are compared first, so Int32 5 and Int64 5 differ here although they are equal as keys.
  if (a.kind() != b.kind()) return false;
  if (a.is<double>()) {
    // Ordinary equality would take 0.0 for -0.0 and would never match a NaN with itself; comparing
    // the bits avoids both.
    return std::bit_cast<uint64_t>(a.as<double>()) == std::bit_cast<uint64_t>(b.as<double>());
  }
  // Documents and arrays are walked by hand so that doubles nested inside them get the bit
  // comparison too. Field order counts.
  if (const auto* da = a.as_document()) {
    const auto& db = b.as<Document>();
    if (da->size() != db.size()) return false;
    for (size_t i = 0; i < da->size(); ++i) {
      if (da->at(i).key != db.at(i).key || !same_value(da->at(i).value, db.at(i).value)) {
        return false;
      }
    }
    return true;
  }
  if (const auto* aa = a.as_array()) {
    const auto& ab = b.as<bson::Array>();
    if (aa->size() != ab.size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!same_value((*aa)[i], ab[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<std::optional<Value>> random_values(ValueGen& gen, size_t n) {
  std::vector<std::optional<Value>> values;
  for (size_t i = 0; i < n; ++i) values.push_back(gen.maybe_value());
  return values;
}

TEST(KeyEncodingProperty, ByteOrderIsTheSortOrder) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    ValueGen gen(seed);
    for (const Document& keys : key_specs()) {
      for (int i = 0; i < 1000; ++i) {
        auto a = random_values(gen, keys.size());
        auto b = random_values(gen, keys.size());
        // Equal leading fields often, so later fields decide.
        if (gen.pick(2) == 0) b[0] = a[0];
        auto ka = index_key_from_document(make_doc(a), keys, nullptr);
        auto kb = index_key_from_document(make_doc(b), keys, nullptr);
        ASSERT_TRUE(ka && kb);
        // Strings compare by unsigned byte, so bytes from 0x80 up sort above the lower ones. Equal
        // values must give 0, which means identical bytes and not merely neighbouring ones.
        int got = sign(ka->bytes.compare(kb->bytes));
        ASSERT_EQ(got, oracle_compare(a, b, keys))
            << "seed " << seed << " keys " << bson::debug_string(keys) << "\n a: " << show(a)
            << "\n b: " << show(b);
      }
    }
  }
}

TEST(KeyEncoding, NumbersEqualAcrossKindsShareTheirPart) {
  // Each group holds one number in several kinds, or NaN with either sign. The first entry serves
  // as the reference for the rest, and the groups are tried in both directions.
  const std::vector<std::vector<Value>> groups = {
      {Value(5), Value(int64_t{5}), Value(5.0)},
      {Value(0), Value(int64_t{0}), Value(0.0), Value(-0.0)},
      {Value(-2147483648), Value(int64_t{-2147483648LL}), Value(-2147483648.0)},
      {Value(std::nan("")), Value(-std::nan(""))},
  };
  for (bool descending : {false, true}) {
    for (const auto& group : groups) {
      auto first = encode_key_part(&group[0], descending, nullptr);
      for (const auto& v : group) {
        auto part = encode_key_part(&v, descending, nullptr);
        EXPECT_EQ(*part, *first) << bson::debug_string(v);
      }
    }
  }
  // Sign and kind no longer break the order: -1 < 1 and -1.5 < 0.5 < Int64 1.
  auto bytes = [](const Value& v) { return *encode_key_part(&v, false, nullptr); };
  EXPECT_LT(bytes(Value(-1)), bytes(Value(1)));
  EXPECT_LT(bytes(Value(-1.5)), bytes(Value(0.5)));
  EXPECT_LT(bytes(Value(0.5)), bytes(Value(int64_t{1})));
  // Null and false must not fall together on the same bytes.
  EXPECT_NE(bytes(Value(bson::Null{})), bytes(Value(false)));
}

TEST(KeyEncodingProperty, RowKeysAreDistinctAndDecodeExactly) {
  std::map<std::string, std::string> seen;  // row key -> what it was built from
  for (uint32_t seed = 11; seed <= 13; ++seed) {
    ValueGen gen(seed);
    for (const Document& keys : key_specs()) {
      for (int i = 0; i < 800; ++i) {
        auto values = random_values(gen, keys.size());
        Value id = gen.id();
        auto key = index_key_from_document(make_doc(values), keys, nullptr);
        ASSERT_TRUE(key);
        auto row = index_row_key(*key, id);
        ASSERT_TRUE(row);

        auto decoded = decode_index_key(*row, keys);
        ASSERT_TRUE(decoded) << decoded.error().to_string() << " " << show(values);
        for (size_t f = 0; f < keys.size(); ++f) {
          const Value* got = decoded->values.get(FIELDS[f]);
          // A missing field has to decode as missing and a stored null as null, so presence is
          // compared before the value.
          ASSERT_EQ(got != nullptr, values[f].has_value()) << show(values);
          if (got) {
            EXPECT_TRUE(same_value(*got, *values[f]))
                << bson::debug_string(*got) << " vs " << bson::debug_string(*values[f]);
          }
        }
        EXPECT_TRUE(same_value(decoded->id, id)) << bson::debug_string(decoded->id);
        EXPECT_EQ(decoded->id_text, id_value_to_key_string(id));
        // A lookup that knows the key but not the `_id` searches by this prefix, so every row
        // built from the key has to begin with it.
        EXPECT_TRUE(row->starts_with(index_row_prefix(*key)));
        auto split = split_row_key(*row, keys);
        ASSERT_TRUE(split);
        // Splitting gives back the raw key bytes without decoding the values, and must agree with
        // full decoding on where the `_id` text starts.
        EXPECT_EQ(split->key, key->bytes);
        EXPECT_EQ(split->id_text, decoded->id_text);

        std::string origin = bson::debug_string(keys) + show(values) + bson::debug_string(id);
        // The map lives through all seeds and patterns, so a row key that turns up twice is
        // noticed even when the two came from different patterns. The origin includes the pattern,
        // the values and the `_id`.
        auto [it, inserted] = seen.emplace(*row, origin);
        if (!inserted) {
          // Only the same key and `_id` may give the same row key (Double bits aside, which the
          // debug text shows the same for -0.0 and 0.0 only when they were equal inputs).
          EXPECT_EQ(it->second, origin);
        }
      }
    }
  }
}

TEST(KeyEncoding, KeyTextAndIdTextNoLongerRunTogether) {
  Document keys = doc(R"({"a": 1})");
  auto row = [&](const char* a, const char* id) {
    return *index_row_key(
        *index_key_from_document(doc(std::string(R"({"a": ")") + a + "\"}"), keys, nullptr),
        Value(id));
  };
  // Joined without a boundary, both pairs would read "xyz" and two documents would share one row
  // key.
  EXPECT_NE(row("x", "yz"), row("xy", "z"));
  // An Int32 whose bytes would hold the old part separator (254 is 00 00 00 FE) decodes.
  auto key = index_key_from_document(doc(R"({"a": 254})"), keys, nullptr);
  auto decoded = decode_index_key(*index_row_key(*key, Value("id")), keys);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->values.get("a"), Value(254));
}

TEST(KeyEncoding, DescendingPartsAreInverted) {
  Value five(5);
  auto asc = *encode_key_part(&five, false, nullptr);
  auto desc = *encode_key_part(&five, true, nullptr);
  ASSERT_EQ(asc.size(), desc.size());
  // Flipping all bits of a byte reverses its order, which is how one byte comparison serves both
  // directions. The length stays the same. The cast is needed because ~ yields an int.
  for (size_t i = 0; i < asc.size(); ++i) EXPECT_EQ(asc[i], static_cast<char>(~desc[i]));
}

TEST(KeyEncoding, PrefixKeyTakesLeadingFilterFields) {
  Document keys = doc(R"({"a": 1, "b": 1, "c": 1, "x.y": -1})");
  auto part = [](const Value& v, bool desc) { return *encode_key_part(&v, desc, nullptr); };
  // The filter has no b, so the prefix ends after a; c = 3 cannot be used, since rows with the
  // same a are sorted by b first.
  EXPECT_EQ(*index_prefix_key(keys, doc(R"({"a": 1, "c": 3})"), nullptr), part(Value(1), false));
  // Without the first key field there is no prefix at all, and the result is empty rather than an
  // error.
  EXPECT_EQ(*index_prefix_key(keys, doc(R"({"b": 2})"), nullptr), "");
  // Parts follow the order of the key pattern, not the order in which the filter names the fields.
  EXPECT_EQ(*index_prefix_key(keys, doc(R"({"c": 1, "b": "s", "a": 1})"), nullptr),
            part(Value(1), false) + part(Value("s"), false) + part(Value(1), false));
  auto full =
      index_key_from_document(doc(R"({"a": 1, "b": 2, "c": 3, "x": {"y": 4}})"), keys, nullptr);
  // The filter names the path "x.y" as one field while the document nests y inside x. Both must
  // give the same bytes, or a lookup would miss the stored row.
  EXPECT_EQ(*index_prefix_key(keys, doc(R"({"a": 1, "b": 2, "c": 3, "x.y": 4})"), nullptr),
            full->bytes);
}

// Numbers near the ends of what a double holds exactly, in ascending order; each group holds one
// value in every kind that holds it. Every group has its own bytes, ordered as the values are, in
// either direction, and decodes to the stored kind and value.
TEST(KeyEncoding, EveryNumberHasItsOwnPlace) {
  const int64_t two_53 = int64_t{1} << 53, two_62 = int64_t{1} << 62;
  // From 2^53 on, a double cannot hold every integer: 2^53 + 1 has no double and stands alone,
  // while 2^53 + 2 has one. Between 2^62 and 2^63 doubles lie 1024 apart, so 2^62 + 1 and 2^62 +
  // 512 round down to 2^62 and 2^62 + 1023 rounds up to 2^62 + 1024. INT64_MAX would round to
  // 2^63, yet it must sort below that double.
  const std::vector<std::vector<Value>> ascending = {
      {Value(std::nan(""))},
      {Value(-HUGE_VAL)},
      {Value(-9223372036854775808.0), Value(int64_t{INT64_MIN})},
      {Value(int64_t{INT64_MIN + 1})},
      {Value(int64_t{-two_53 - 1})},
      {Value(-9007199254740992.0), Value(int64_t{-two_53})},
      {Value(-0.5)},
      {Value(0), Value(-0.0), Value(int64_t{0})},
      {Value(0.1)},
      {Value(int64_t{two_53 - 1}), Value(9007199254740991.0)},
      {Value(int64_t{two_53}), Value(9007199254740992.0)},
      {Value(int64_t{two_53 + 1})},
      {Value(int64_t{two_53 + 2}), Value(9007199254740994.0)},
      {Value(int64_t{two_53 + 3})},
      {Value(4611686018427387904.0), Value(int64_t{two_62})},
      {Value(int64_t{two_62 + 1})},
      {Value(int64_t{two_62 + 512})},
      {Value(int64_t{two_62 + 1023})},
      {Value(int64_t{two_62 + 1024})},
      {Value(int64_t{INT64_MAX - 1})},
      {Value(int64_t{INT64_MAX})},
      {Value(9223372036854775808.0)},
      {Value(1e300)},
      {Value(HUGE_VAL)},
  };
  const Document asc = doc(R"({"a": 1})"), desc = doc(R"({"a": -1})");
  for (const Document& keys : {asc, desc}) {
    const bool descending = &keys == &desc;
    std::string previous;
    for (const auto& group : ascending) {
      const std::string first = *encode_key_part(&group[0], descending, nullptr);
      if (!previous.empty()) {
        EXPECT_EQ(first.compare(previous) < 0, descending) << bson::debug_string(group[0]);
      }
      previous = first;
      for (const Value& v : group) {
        EXPECT_EQ(*encode_key_part(&v, descending, nullptr), first) << bson::debug_string(v);
        // The value also goes through a full row key and back, because equal bytes within a group
        // must not lose the stored kind.
        Document d;
        d.append("a", v);
        const auto decoded = decode_index_key(
            *index_row_key(*index_key_from_document(d, keys, nullptr), Value(1)), keys);
        ASSERT_TRUE(decoded) << bson::debug_string(v);
        EXPECT_TRUE(same_value(*decoded->values.get("a"), v)) << bson::debug_string(v);
      }
    }
  }
}

TEST(KeyEncoding, CorruptRowKeysAreErrorsNotCrashes) {
  ValueGen gen(99);
  Document keys = doc(R"({"a": 1, "b": -1})");
  for (int i = 0; i < 2000; ++i) {
    auto values = random_values(gen, 2);
    std::string row =
        *index_row_key(*index_key_from_document(make_doc(values), keys, nullptr), gen.id());
    switch (gen.pick(3)) {
      case 0:
        // Cuts the row short, possibly to nothing.
        row.resize(gen.pick(static_cast<int>(row.size())));
        break;
      case 1:
        // One is added so that the mask is not zero, which would leave the byte as it was.
        row[gen.pick(static_cast<int>(row.size()))] ^= static_cast<char>(1 + gen.pick(255));
        break;
      default:
        row.insert(gen.pick(static_cast<int>(row.size())), 1, static_cast<char>(gen.pick(256)));
    }
    auto decoded = decode_index_key(row, keys);  // either outcome, never a crash
    // Damage may happen to give another readable row, so success is accepted. A failure has to be
    // reported as a deserialization error.
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind(), EngineError::Kind::Deserialization);
    }
    (void)split_row_key(row, keys);
    (void)earlier_row_key_changed(row, keys);
  }
  EXPECT_FALSE(decode_index_key("", keys));
  EXPECT_FALSE(decode_index_key(std::string(300, '\x30'), doc(R"({"a": 1})")));
}

// Whether a value holds a binary number at any depth.
bool holds_number(const Value& v) {
  // Int32, Int64 and double count here. The test for the earlier key form uses this to predict
  // which rows are reported as changed.
  if (v.is<double>() || v.is<int32_t>() || v.is<int64_t>()) return true;
  auto any_field = [](const Document& d) {
    for (const auto& f : d) {
      if (holds_number(f.value)) return true;
    }
    return false;
  };
  if (const auto* d = v.as_document()) return any_field(*d);
  // The scope of such code is a document of its own, so a number inside it counts as well.
  if (const auto* c = v.get_if<bson::JavaScriptCodeWithScope>()) return any_field(c->scope);
  if (const auto* a = v.as_array()) {
    for (const auto& e : *a) {
      if (holds_number(e)) return true;
    }
  }
  return false;
}

TEST(KeyFormat, FindsChangedKeysOfTheEarlierFormAtAnyDepthInEitherDirection) {
  const Document keys = doc(R"({"a": 1, "b": -1})");
  const Value x("x"), y("y");
  // Parts of the current form without numbers, one for the ascending field and one for the
  // descending. The cases put them beside the bytes under test to make whole rows.
  const std::string a = *encode_key_part(&x, false, nullptr);
  const std::string b = *encode_key_part(&y, true, nullptr);
  const std::string tail = std::string(1, ROW_ID_SEPARATOR) + "id";
  // The earlier form of the number 1: its double's 8 bytes alone.
  const std::string one = std::string("\x20\xBF\xF0\x00\x00\x00\x00\x00\x00", 9);
  // A descending field stores the inverted bytes, so 20 BF F0 00 becomes DF 40 0F FF.
  std::string one_descending = one;
  for (char& c : one_descending) c = static_cast<char>(~c);
  // 0xA7 is the inverse of 0x58. The same key byte is therefore recognised as 0x58 in field a and
  // as 0xA7 in the descending field b, while a plain 0x58 in b must not count. Literals with zero
  // bytes are given with their length, since otherwise the string would end at the first zero.
  const struct {
    std::string row;
    bool changed;
  } cases[] = {
      {a + b + tail, false},
      {"\x58" + b + tail, true},
      {a + "\xA7" + tail, true},
      {std::string("\x30\x02x\x00\x01\x58\x01", 7) + b + tail, true},
      {a + "\xCB\xFD\xA7\xFE" + tail, true},  // inside an array of a descending field
      {a + "\x58" + tail, false},             // read inverted, this byte is no such key
      {a + b.substr(0, 3), false},            // a prefix row's cut key
      {"\x58", true},
      {one + b + tail, true},
      {a + one_descending + tail, true},
      {std::string("\x30\x02x\x00\x01", 5) + one + "\x01" + b + tail, true},
      {one.substr(0, 4), true},  // a prefix row cut inside the number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(earlier_row_key_changed(c.row, keys), c.changed) << ::testing::PrintToString(c.row);
  }
  // Rows of the current form answer true exactly when they hold a number: an index without
  // numbers keeps its bytes and is not rebuilt.
  ValueGen gen(7);
  for (int i = 0; i < 500; ++i) {
    const auto values = random_values(gen, 2);
    auto row = index_row_key(*index_key_from_document(make_doc(values), keys, nullptr), gen.id());
    ASSERT_TRUE(row);
    // The expected answer comes from the two key fields alone. A number in the `_id` plays no part
    // in it, and neither does a missing field.
    const bool numbers =
        (values[0] && holds_number(*values[0])) || (values[1] && holds_number(*values[1]));
    EXPECT_EQ(earlier_row_key_changed(*row, keys), numbers) << show(values);
  }
}

TEST(KeyEncoding, ValuesTooDeepForBsonAreRefused) {
  Value v(1);
  // Wraps the number in 260 arrays, one inside the other. The refusal has to come while the key is
  // being built, before there is a row to store, and as a serialization error rather than the
  // deserialization error of a damaged row.
  for (int i = 0; i < 260; ++i) v = Value(bson::Array{v});
  Document d;
  d.append("a", v);
  auto key = index_key_from_document(d, doc(R"({"a": 1})"), nullptr);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), EngineError::Kind::Serialization);
}

TEST(KeyEncoding, PrefixRowsAndTruncation) {
  Document keys = doc(R"({"name": 1})");
  std::string long_name(40, 'n');
  Document d;
  d.append("name", long_name);
  auto key = index_key_from_document(d, keys, nullptr);
  // Makes sure that the 32-byte case below really cuts something.
  ASSERT_GT(key->bytes.size(), 32u);
  struct Case {
    uint64_t length;
    // A length of 0 keeps none of the key, leaving just the separator and the `_id` text; a length
    // beyond the key keeps all of it without padding.
    size_t kept;
  } cases[] = {{32, 32}, {4, 4}, {0, 0}, {1000, key->bytes.size()}};
  for (const auto& c : cases) {
    std::string row = prefix_row_key(key->bytes, c.length, "id1");
    // The separator is added as a character, because "\0" as a string literal would add nothing.
    EXPECT_EQ(row, key->bytes.substr(0, c.kept) + '\0' + "id1") << c.length;
    EXPECT_EQ(truncate_key(key->bytes, c.length), key->bytes.substr(0, c.kept));
  }
  // A probe cut shorter than the stored cut still finds the row.
  std::string stored = prefix_row_key(key->bytes, 32, "id1");
  // This holds in one direction. A probe longer than the stored cut would run into the zero byte
  // after the 32 kept bytes and match nothing.
  EXPECT_TRUE(stored.starts_with(truncate_key(key->bytes, 16)));
}

}  // namespace
}  // namespace nimbat::engine
