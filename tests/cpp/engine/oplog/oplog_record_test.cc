// The writer's direct record encoding against the record made through the JSON form of the
// values: same bytes, same refusals, for documents of every kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "bson/codec.h"
#include "bson/raw.h"
#include "engine/oplog/json_bridge.h"
#include "engine/oplog/oplog_entry.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;

// The record as it was made before the direct encoding: JSON form, back to BSON, encoded.
bson::Result<std::vector<uint8_t>> record_through_json(const OplogRecordParts& parts) {
  // Builds the expected record by the long route: values go to JSON, the entry becomes a document,
  // and that is encoded. doc_id is dereferenced unconditionally, so every caller must set it,
  // while a null payload, changed_fields or node_id leaves the entry's field unset.
  OplogEntry entry;
  entry.ts = parts.ts;
  entry.ns = std::string(parts.ns);
  entry.op = std::string(parts.op);
  entry.doc_id = bson_to_json(*parts.doc_id);
  if (parts.payload) entry.payload = bson_to_json(*parts.payload);
  if (parts.changed_fields) entry.changed_fields = *parts.changed_fields;
  if (parts.node_id) entry.node_id = *parts.node_id;
  return bson::encode(oplog_entry_to_document(entry));
}

// Folds success and refusal into one string so that a single EXPECT_EQ compares either the record
// bytes or the error message. Two encoders that refuse the same input with different messages
// therefore count as different.
std::string outcome(const bson::Result<std::vector<uint8_t>>& r) {
  if (!r) return "error: " + r.error().message;
  return std::string(r->begin(), r->end());
}

// Random values of every kind, with the shapes the JSON form treats specially: small and large
// Int64, NaNs with other bits, documents keyed "$oid" or by a wrapper key (well-formed or not),
// keys and strings the encoder refuses.
class Generator {
 public:
  // The seed fixes the whole sequence of draws, so in the same build a failing seed from the trace
  // rebuilds the same values. Adding or reordering a draw changes what every seed produces.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Value value(int depth) {
    // Kinds 18 to 21 are the ones that recurse: two for documents, two for arrays. Past depth 4
    // only 0 to 17 can be drawn, which is what ends the recursion.
    const int kinds = depth > 4 ? 18 : 22;
    switch (pick(kinds)) {
      case 0: {
        static const double specials[] = {0.0,
                                          -0.0,
                                          1.5,
                                          -1e300,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::bit_cast<double>(uint64_t{0xfff8000000000123})};
        return Value(specials[pick(8)]);
      }
      case 1:
        return Value(text());
      case 2:
        return Value(static_cast<int32_t>(rng_()));
      case 3: {
        // Values on both sides of the Int32 range. 2147483647 and -2147483648 still fit and come
        // back from JSON as Int32, while 2147483648 and -2147483649 must stay Int64.
        static const int64_t specials[] = {0,
                                           -1,
                                           2147483647,
                                           2147483648LL,
                                           -2147483648LL,
                                           -2147483649LL,
                                           std::numeric_limits<int64_t>::max()};
        return Value(specials[pick(7)]);
      }
      case 4:
        return Value(pick(2) == 0);
      case 5:
        return Value(bson::Null{});
      case 6: {
        bson::ObjectId id;
        for (auto& b : id.bytes) b = static_cast<uint8_t>(rng_());
        return Value(id);
      }
      case 7:
        // Multiplying a 32-bit draw by 1000 and taking off 2^40 gives milliseconds from about
        // -1.1e12 to 3.2e12, so dates before 1970 occur as well as later ones.
        return Value(bson::DateTime{static_cast<int64_t>(rng_()) * 1000 - (1LL << 40)});
      case 8:
        // Subtype 2 is favoured, at 1/3 + 2/3 * 1/6 = 4/9 of the draws, because BSON gives that
        // subtype a second, inner length that the others lack.
        return Value(
            bson::Binary{static_cast<uint8_t>(pick(3) == 0 ? 2 : pick(6)), {1, 2, 0, 255}});
      case 9:
        // One pattern in four holds the byte 0xff, which is never valid UTF-8, so refusals are
        // compared inside a regex too.
        return Value(bson::Regex{pick(4) == 0 ? std::string("a\xff") : "^a.b", "im"});
      case 10:
        return Value(bson::Timestamp{static_cast<uint32_t>(rng_()), 7});
      case 11: {
        bson::Decimal128 d;
        for (auto& b : d.bytes) b = static_cast<uint8_t>(rng_());
        return Value(d);
      }
      case 12:
        return Value(bson::JavaScriptCode{"f()"});
      case 13:
        return Value(bson::Symbol{text()});
      case 14:
        return Value(bson::Undefined{});
      case 15:
        return Value(pick(2) ? Value(bson::MinKey{}) : Value(bson::MaxKey{}));
      case 16:
        return Value(bson::DbPointer{"d.c", bson::ObjectId{}});
      case 17:
        return Value(bson::JavaScriptCodeWithScope{"g()", Document{{"x", Value(int64_t{3})}}});
      case 18:
      case 19:
        return Value(document(depth + 1));
      default: {
        bson::Array items;
        for (int n = pick(4); n > 0; --n) items.push_back(value(depth + 1));
        return Value(std::move(items));
      }
    }
  }

  Document document(int depth) {
    Document doc;
    // Shapes 0 to 2 put a special key first, and the loop below then adds up to four ordinary
    // fields. A wrapper key is thus seen both alone, where it can be read as a typed value, and
    // with company.
    const int shape = pick(12);
    if (shape == 0) {
      // Shaped like an ObjectId or a typed value, well-formed or not.
      static const char* hex[] = {"0123456789abcdef01234567", "0123456789ABCDEF01234567", "xyz"};
      doc.append("$oid", pick(3) ? Value(hex[pick(3)]) : value(depth));
    } else if (shape == 1) {
      static const char* keys[] = {"$date", "$numberDouble", "$binary", "$minKey", "$code"};
      // In extended JSON the string "NaN" is well formed under $numberDouble but not under $date,
      // so the same draw covers a wrapper that converts and one that does not.
      doc.append(keys[pick(5)], pick(2) ? Value("NaN") : value(depth));
    } else if (shape == 2) {
      doc.append("$numberLong", Value("5"));
    }
    // Keys come from a short list with repetition, so the same key may be appended twice to one
    // document.
    for (int n = pick(5); n > 0; --n) doc.append(key(), value(depth));
    return doc;
  }

 private:
  // Gives 0 to n - 1, so n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string text() {
    static const char* texts[] = {"", "plain", "quote\"back\\slash\n", "caf\xc3\xa9", "bad\xff"};
    // The invalid string is the fifth entry and needs both draws to fall right: 1/10 * 1/5, or one
    // text in fifty. It is kept rare because a single refused string fails the whole record and
    // hides the rest of it from the byte comparison.
    return texts[pick(pick(10) == 0 ? 5 : 4)];
  }
  std::string key() {
    static const char* keys[] = {"a", "b", "_id", "$x", "k.y", "\xc3\xa9"};
    // The explicit length 7 keeps the embedded NUL, which a plain literal would cut at "nul". BSON
    // keys end at the first NUL, so such a key cannot be encoded.
    if (pick(60) == 0) return std::string("nul\0key", 7);
    return keys[pick(6)];
  }

  std::mt19937 rng_;
};

// A document nested `levels` deep (the outermost counting as one).
Document nested(int levels) {
  // nested(3) gives {d: {d: {leaf: 1}}}. The Int64 leaf comes back as Int32, so these documents
  // need converting at their deepest level and cannot be copied through unchanged.
  Document doc{{"leaf", Value(int64_t{1})}};
  for (int i = 1; i < levels; ++i) doc = Document{{"d", Value(std::move(doc))}};
  return doc;
}

// Checks one set of inputs in up to three ways: encoded directly, encoded with the payload's bytes
// supplied, and decoded back to an entry. A null payload makes the record a delete.
void expect_same_record(const Value& doc_id, const Document* payload, bool with_bytes,
                        const std::vector<std::string>* changed, const std::string* node_id) {
  OplogRecordParts parts;
  parts.ts = 1700000000.25;
  parts.ns = "db.coll";
  parts.op = payload ? "insert" : "delete";
  parts.doc_id = &doc_id;
  parts.payload = payload;
  parts.changed_fields = changed;
  parts.node_id = node_id;
  const auto expected = record_through_json(parts);
  EXPECT_EQ(outcome(encode_oplog_record(parts)), outcome(expected));

  // With the caller's own encoding of the payload, when it has one.
  if (with_bytes && payload) {
    // If the payload alone cannot be encoded there are no bytes to supply, and the refusal has
    // already been compared above.
    if (auto encoded = bson::encode(*payload)) {
      parts.payload_bytes = *encoded;
      EXPECT_EQ(outcome(encode_oplog_record(parts)), outcome(expected));
    }
  }

  // When nothing needs converting the record reads back as the entry made from the JSON form,
  // which the writer relies on to publish change events from the record.
  if (expected && survives_json_round_trip(doc_id) &&
      (!payload || survives_json_round_trip(*payload))) {
    OplogEntry entry;
    entry.ts = parts.ts;
    entry.ns = "db.coll";
    entry.op = std::string(parts.op);
    entry.doc_id = bson_to_json(doc_id);
    if (payload) entry.payload = bson_to_json(*payload);
    if (changed) entry.changed_fields = *changed;
    if (node_id) entry.node_id = *node_id;
    // Decoding the expected bytes is enough, since the direct encoding was compared with them
    // above. The ASSERT that follows leaves only this helper, so callers that must stop have to
    // look at HasFailure themselves.
    auto back = decode_oplog_entry(*expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, entry);
  }
}

TEST(OplogRecord, DirectEncodingMatchesTheJsonFormOnRandomDocuments) {
  const std::vector<std::string> changed{"a", "b"};
  const std::string node = "node-1";
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    const Value doc_id = gen.value(1);
    const Document payload = gen.document(1);
    // The two remainders cover the four combinations of optional fields within six seeds: seed 1
    // has both, 2 only the node, 3 only the changed fields, 6 neither.
    expect_same_record(doc_id, &payload, true, seed % 2 ? &changed : nullptr,
                       seed % 3 ? &node : nullptr);
    expect_same_record(doc_id, nullptr, false, nullptr, nullptr);
    // The converter alone, on a value that is not a document.
    EXPECT_EQ(json_round_trip(doc_id), json_to_bson(bson_to_json(doc_id)));
    // Ends at the first bad seed, so that one defect does not print a failure for each of the
    // seeds left.
    ASSERT_FALSE(HasFailure());
  }
}

TEST(OplogRecord, DirectEncodingMatchesTheJsonFormAtTheNestingLimit) {
  // The payload sits inside the record's own document, so one of MAX_NESTING_DEPTH - 1 levels
  // already makes a record of MAX_NESTING_DEPTH. The range therefore starts below the limit and
  // ends beyond it, and both encoders must change from accepting to refusing at the same level.
  for (int levels : {bson::MAX_NESTING_DEPTH - 2, bson::MAX_NESTING_DEPTH - 1,
                     bson::MAX_NESTING_DEPTH, bson::MAX_NESTING_DEPTH + 1}) {
    SCOPED_TRACE(levels);
    const Document deep = nested(levels);
    expect_same_record(Value(int32_t{1}), &deep, true, nullptr, nullptr);
    expect_same_record(Value(deep), nullptr, false, nullptr, nullptr);
  }
}

TEST(OplogRecord, PlainDocumentsAreStoredAsTheyAre) {
  // Each value here keeps its type in JSON: 2^40 is too large for an Int32, and 2.5 cannot be
  // taken for an integer.
  const Document plain{{"_id", Value(int32_t{1})},
                       {"n", Value(int64_t{1} << 40)},
                       {"tags", Value(bson::Array{Value("a"), Value(2.5)})}};
  EXPECT_TRUE(survives_json_round_trip(plain));
  // One document for each reason a value changes on the way through JSON. The last shows that a
  // plain string under "$oid" counts even when it is nested, since it would read back as an
  // ObjectId.
  const Document cases[] = {
      Document{{"n", Value(int64_t{1})}},                                // read back Int32
      Document{{"x", Value(std::numeric_limits<double>::quiet_NaN())}},  // canonical NaN
      Document{{"when", Value(bson::DateTime{0})}},                      // typed wrapper
      Document{{"sub", Value(Document{{"$oid", Value("0123456789abcdef01234567")}})}},
  };
  for (const Document& doc : cases) EXPECT_FALSE(survives_json_round_trip(doc));
}

}  // namespace
}  // namespace nimbat::engine
