// The stages that read collections ($lookup, $graphLookup, $unionWith, $geoNear, $vectorSearch),
// the DatabaseContext they read through, and the write stages, over a real tarn file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "engine/aggregation/collection_sources.h"
#include "engine/aggregation/join_stages.h"
#include "engine/aggregation/out_merge.h"
#include "engine/aggregation/pipeline.h"
#include "engine/collection/delete_path.h"
#include "engine/expr/test_values.h"
#include "engine/planner/find.h"
#include "engine/planner/planner_fixture.h"

namespace nimbat::engine {
namespace {

using bson::Array;
using bson::Document;
using bson::Value;
using testing::doc;
using testing::id_texts;
using testing::make_index;
using testing::of_type;

// Builds the inputs and expected outputs of these tests from one JSON array. The elements have to
// be documents, and their order is kept, which the ordered comparisons further down rely on.
std::vector<Document> parse_docs(std::string_view json_array) {
  std::vector<Document> out;
  // Held in a named value because the loop walks an array that belongs to it. A temporary here
  // would be gone before the first element is read.
  const Value array = testing::val(json_array);
  for (const auto& v : array.as<Array>()) out.push_back(v.as<Document>());
  return out;
}

// Forwards to a DatabaseContext and records how the join stages read.
class CountingResolver final : public CollectionResolver {
 public:
  // Keeps a reference, so the wrapped resolver has to outlive this object. The tests pass the
  // fixture's context_, which lives as long as the test does.
  explicit CountingResolver(CollectionResolver& inner) : inner_(inner) {}

  // Counts the call before forwarding it, so a read that fails or finds nothing still counts as
  // one read of the whole collection.
  Result<std::vector<Document>, QueryError> resolve(std::string_view c,
                                                    const Document* filter) override {
    ++whole_reads;
    return inner_.resolve(c, filter);
  }
  // The answer has three forms: an error, an empty optional meaning that no index can serve the
  // request, and the documents found. After an empty optional the join has to fall back on
  // resolve.
  Result<std::optional<std::vector<Document>>, QueryError> resolve_equal(
      std::string_view c, std::string_view field, std::span<const Value> values) override {
    // Answering "no index" without asking the inner resolver pushes the join onto its
    // whole-collection path. The same pipeline over the same data can then be run both ways and
    // compared.
    if (!probe) return std::nullopt;
    auto r = inner_.resolve_equal(c, field, values);
    // Both layers are tested, since a successful call may still hold no answer. Counting that case
    // would report an index read where the join in fact had to scan.
    if (r && *r) ++index_reads;
    return r;
  }

  bool probe = true;  // false: answer as a resolver without indexes does
  int whole_reads = 0;
  int index_reads = 0;

 private:
  CollectionResolver& inner_;
};

// Fixture over one database: fill stores the data, aggregate runs a pipeline on it, and all reads
// a collection back for comparison. The stages and the direct calls on context_ see the same
// stored documents.
class CollectionStagesTest : public testing::PlannerDbTest {
 protected:
  // Adds to what the collection already holds and does not clear it first. A test that reuses a
  // name, as the merge test does, must delete the old documents itself.
  Collection fill(std::string_view name, std::vector<Document> docs,
                  const std::vector<IndexSpec>& indexes = {}) {
    Collection c = open(name);
    if (!docs.empty()) insert(c, std::move(docs));
    // Indexes are made after the insert, so building them has to pick up documents that are
    // already stored.
    for (const auto& spec : indexes) create_index(c, spec);
    return c;
  }
  // The same for documents given as JSON text. Tests use the other overload where JSON is awkward,
  // as for generated documents or values such as NaN.
  Collection fill(std::string_view name, std::string_view json,
                  const std::vector<IndexSpec>& indexes = {}) {
    return fill(name, parse_docs(json), indexes);
  }

  // As aggregate_engine runs it: the collection's find with `filter` is the input, the context
  // serves as resolver and source, and the source stages get the filter.
  Result<std::vector<Document>, QueryError> aggregate(
      std::string_view name, std::string_view pipeline, const char* filter = nullptr,
      CollectionResolver* resolver = nullptr, std::optional<uint64_t> memory_limit = std::nullopt) {
    // Lives until the function returns because source_filter below points to it. The stream is
    // drained inside this function, so the pointer stays valid while the stages run.
    const Document find_filter = filter ? doc(filter) : Document();
    auto cursor = open_find_iterator(open(name), find_filter);
    // An EXPECT and not an ASSERT, since a fatal gtest assertion returns void and cannot stand in
    // a function that returns a value.
    EXPECT_TRUE(cursor) << cursor.error();
    PipelineOptions options;
    // Only the resolver can be replaced; the source remains context_. A wrapper such as
    // CountingResolver therefore sees the reads the joins make, but neither the input's own find
    // nor what the source stages ask for.
    options.resolver = resolver ? resolver : &context_;
    options.source = &context_;
    options.source_collection = std::string(name);
    // Null when the test gave no filter, so that "no filter" and "an empty filter document" stay
    // distinct for the source stages.
    options.source_filter = filter ? &find_filter : nullptr;
    options.memory_limit_bytes = memory_limit;
    const auto stages = parse_docs(pipeline);
    auto out = execute_pipeline(find_cursor_stream(std::move(*cursor)), stages, options);
    // A pipeline can fail while it is being set up, here, or while its stream is drained, below.
    // Both come back as the same kind of result, so a test need not know when a stage notices its
    // error.
    if (!out) return fail(std::move(out.error()));
    return collect_document_stream(std::move(*out));
  }

  // Unwraps a result that should have succeeded. On failure it records the error and returns an
  // empty list, so the calling test goes on and its next comparison fails too instead of reading a
  // missing value.
  std::vector<Document> ok(Result<std::vector<Document>, QueryError> r) {
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<Document>();
  }

  // Reads the stored state through a find with an empty filter, apart from the pipeline code under
  // test. Write tests compare this with the full expected list, so leftover documents show up as
  // well as missing ones.
  std::vector<Document> all(std::string_view name) {
    Collection c = open(name);
    auto docs = find_matching_documents(c, Document());
    EXPECT_TRUE(docs) << docs.error();
    return docs ? *docs : std::vector<Document>();
  }

  // Base classes are constructed before members, so database_ from the base fixture is already
  // there when this is initialised.
  DatabaseContext context_{database_};
};

// ---- $lookup --------------------------------------------------------------------------------

// Values of many kinds, some equal under the matcher and the index but not as join keys.
std::vector<Value> join_values() {
  bson::Decimal128 one_decimal = *bson::Decimal128::from_string("1");
  // A value's position in this list becomes its _id in the test below. The two long strings differ
  // in their last character alone, so comparing just a prefix would join them wrongly, and the two
  // documents with "a" and "b" differ only in field order.
  return {Value(int32_t{1}),
          Value(int64_t{1}),
          Value(1.0),
          Value(one_decimal),
          Value("1"),
          Value(bson::Symbol{"1"}),
          Value(bson::Null{}),
          Value(bson::Undefined{}),
          Value(0.0),
          Value(-0.0),
          Value(std::numeric_limits<double>::quiet_NaN()),
          Value(Array{Value(int32_t{1}), Value(int32_t{2})}),
          Value(Array{Value(int32_t{1})}),
          Value(Document{{"a", Value(int32_t{1})}, {"b", Value(int32_t{2})}}),
          Value(Document{{"b", Value(int32_t{2})}, {"a", Value(int32_t{1})}}),
          Value(Document{{"$gt", Value(int32_t{0})}}),
          Value(true),
          Value(bson::DateTime{1}),
          Value(bson::Regex{"1", ""}),
          Value(bson::Regex{"1", "i"}),
          Value(bson::MinKey{}),
          Value("a\0b"),
          Value(std::string(2000, 'x')),
          Value(std::string(2000, 'x') + "y")};
}

// Runs one equality join over the same foreign documents with and without an index on "k". The
// results must agree, and the counters prove that the two runs really took different paths.
TEST_F(CollectionStagesTest, LookupThroughAnIndexEqualsTheScanAndKeepsKindsApart) {
  const std::vector<Value> values = join_values();
  std::vector<Document> foreign, local;
  for (size_t i = 0; i < values.size(); ++i) {
    // Two copies of each value show that a join returns all its matches and in which order. The
    // ids are i and 100 + i; they cannot collide while the list stays under 100 values, and 999
    // below lies outside both ranges.
    for (int copy = 0; copy < 2; ++copy) {
      Document f;
      f.append("_id", Value(static_cast<int32_t>(100 * copy + i)));
      f.append("k", values[i]);
      foreign.push_back(std::move(f));
    }
    Document l;
    l.append("_id", Value(static_cast<int32_t>(i)));
    l.append("x", values[i]);
    local.push_back(std::move(l));
  }
  foreign.push_back(doc(R"({"_id": 999})"));  // no "k"
  // Passed by copy, as the same documents are stored again under "indexed". Moving them here would
  // leave the second collection empty.
  fill("scanned", foreign);
  fill("indexed", foreign, {make_index("k_1", R"({"k": 1})")});
  fill("local", local);

  const char* lookup_scanned =
      R"([{"$lookup": {"from": "scanned", "localField": "x", "foreignField": "k", "as": "j"}}])";
  const char* lookup_indexed =
      R"([{"$lookup": {"from": "indexed", "localField": "x", "foreignField": "k", "as": "j"}}])";
  // One counter serves all the runs of this test, so the expected numbers below are running totals
  // and not counts for a single run.
  CountingResolver counting(context_);
  auto by_scan = ok(aggregate("local", lookup_scanned, nullptr, &counting));
  // One read for the whole input: the join fetches the foreign collection once and matches all
  // local documents against it, instead of reading it again for every document.
  EXPECT_EQ(counting.whole_reads, 1);
  EXPECT_EQ(counting.index_reads, 0);
  auto by_index = ok(aggregate("local", lookup_indexed, nullptr, &counting));
  EXPECT_EQ(counting.whole_reads, 1) << "the indexed join read the whole collection";
  // The local values are looked up together in one call, so 24 local documents still add up to a
  // single index read.
  EXPECT_EQ(counting.index_reads, 1);

  ASSERT_EQ(by_scan.size(), values.size());
  // Fatal, because the loop below checks by_index alone. Once the two lists are equal, what it
  // proves holds for the scan as well.
  ASSERT_EQ(by_index, by_scan);
  for (const Document& d : by_index) {
    // Each value joins exactly its own two documents, in `_id` key-text order.
    const int32_t i = d.get("_id")->as<int32_t>();
    std::vector<std::string> expected = {std::to_string(i), std::to_string(100 + i)};
    // The order is that of the ids as text, not as numbers. For i = 5 the pair is "5" and "105",
    // and sorting puts "105" first; for i = 0 it is "0" and then "100".
    std::sort(expected.begin(), expected.end());
    std::vector<Document> joined;
    for (const Value& j : d.get("j")->as<Array>()) joined.push_back(j.as<Document>());
    EXPECT_EQ(id_texts(joined), expected) << bson::debug_string(d);
  }

  // A local document without the field joins the foreign documents without it (not the nulls);
  // the index cannot find those, so the join reads the whole collection, with the same result.
  fill("partly", R"([{"_id": 1, "x": 1}, {"_id": 2}])");
  const char* partly_scanned =
      R"([{"$lookup": {"from": "scanned", "localField": "x", "foreignField": "k", "as": "j"}}])";
  auto scanned = ok(aggregate("partly", partly_scanned, nullptr, &counting));
  auto indexed = ok(aggregate("partly", lookup_indexed, nullptr, &counting));
  EXPECT_EQ(indexed, scanned);
  // Still the total from the first indexed run, which shows that the join over "partly" got no
  // answer from the index, although one of its two documents does have "x".
  EXPECT_EQ(counting.index_reads, 1);
  ASSERT_EQ(indexed.size(), 2u);
  // Only 999 lacks "k". The foreign documents that hold null or undefined there are not joined, so
  // an absent field and a null are different join keys.
  EXPECT_EQ(indexed[1], doc(R"({"_id": 2, "j": [{"_id": 999}]})"));
}

// No index is created on "ids", yet a join on _id is answered without a full read, since rows can
// be found by their _id. Values of nearly equal kinds check that this shortcut does not loosen the
// equality.
TEST_F(CollectionStagesTest, LookupOnIdReadsOnlyTheRowsItNeeds) {
  fill("ids", R"([{"_id": 1, "n": "int"}, {"_id": "one", "n": "text"}, {"_id": 2.5, "n": "double"},
                  {"_id": {"$numberLong": "3"}, "n": "long"}, {"_id": {"a": 1}, "n": "doc"},
                  {"_id": {"$oid": "0123456789abcdef01234567"}, "n": "oid"}])");
  fill("refs",
       R"([{"_id": 1, "r": 1.0}, {"_id": 2, "r": 1}, {"_id": 3, "r": "one"}, {"_id": 4, "r": 3},
                   {"_id": 5, "r": {"$numberLong": "3"}}, {"_id": 6, "r": {"a": 1}}, {"_id": 7, "r": 2.5},
                   {"_id": 8, "r": {"$oid": "0123456789abcdef01234567"}}, {"_id": 9, "r": null}])");
  const char* pipeline = R"([{"$lookup": {"from": "ids", "localField": "r", "foreignField": "_id",
                             "as": "j"}}])";
  CountingResolver probing(context_);
  auto by_key = ok(aggregate("refs", pipeline, nullptr, &probing));
  EXPECT_EQ(probing.index_reads, 1);
  // Zero whole reads matters more than the one index read: it shows that the probe's answer was
  // enough and that no fallback followed it.
  EXPECT_EQ(probing.whole_reads, 0);
  CountingResolver scanning(context_);
  // Turns the probe off for this counter alone, so the same pipeline takes the scanning path and
  // gives a reference result for by_key.
  scanning.probe = false;
  EXPECT_EQ(ok(aggregate("refs", pipeline, nullptr, &scanning)), by_key);
  std::vector<std::string> joined;
  for (const Document& d : by_key) {
    std::string names;
    // Checked before the loop follows the pointer. A join without matches must still set "j" to an
    // empty array, which gives an empty name here.
    ASSERT_TRUE(d.get("j") && d.get("j")->is<Array>());
    for (const Value& j : d.get("j")->as<Array>())
      names += j.as<Document>().get("n")->as<std::string>();
    joined.push_back(names);
  }
  // Traced in the order of "refs": 1.0 finds nothing because the stored _id is an Int32 1, and the
  // Int32 3 finds nothing because the stored one is an Int64. The Int64 3 does find it, and null
  // matches no _id.
  EXPECT_EQ(joined,
            (std::vector<std::string>{"", "int", "text", "", "long", "doc", "double", "oid", ""}));
}

// Covers what equality means for arrays and number kinds, and where the joined array is placed in
// the output document.
TEST_F(CollectionStagesTest, LookupEqualityEdgeCases) {
  fill("f", R"([{"_id": 1, "k": 1.0}, {"_id": 2, "k": 1}, {"_id": 3, "k": [1, 2]}, {"_id": 4}])");
  fill("l",
       R"([{"_id": 1, "x": 1, "j": "old", "z": 0}, {"_id": 2, "x": [1, 2]}, {"_id": 3, "x": 7}])");
  // The value 1 joins neither 1.0 nor the array [1, 2] that contains it, while the array joins as
  // a whole. An existing "j" is overwritten where it stands, so it stays ahead of "z"; without one
  // the field is appended.
  EXPECT_EQ(
      ok(aggregate(
          "l",
          R"([{"$lookup": {"from": "f", "localField": "x", "foreignField": "k", "as": "j"}}])")),
      parse_docs(R"([{"_id": 1, "x": 1, "j": [{"_id": 2, "k": 1}], "z": 0},
                     {"_id": 2, "x": [1, 2], "j": [{"_id": 3, "k": [1, 2]}]},
                     {"_id": 3, "x": 7, "j": []}])"));
  // "as" with a dot is one top-level field name; a missing collection joins nothing.
  EXPECT_EQ(ok(aggregate("l", R"([{"$match": {"_id": 3}}, {"$lookup": {"from": "none",
                "localField": "x", "foreignField": "k", "as": "a.b"}}])")),
            parse_docs(R"([{"_id": 3, "x": 7, "a.b": []}])"));
  // A reserved name is an error, unlike the unknown name "none" above, which joins nothing. The
  // check has to come through the join as well, or a pipeline could read a collection the engine
  // keeps for itself.
  auto refused = aggregate(
      "l",
      R"([{"$lookup": {"from": "__users", "localField": "x", "foreignField": "k", "as": "j"}}])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Invalid collection name: __users");
}

// Checks that values taken from a local document enter the inner pipeline as data. If they were
// pasted in as they are, "$name" would become a field path and {"$gt": 0} an operator.
TEST_F(CollectionStagesTest, PipelineLookupBindsLetValuesAsLiterals) {
  fill("f", R"([{"_id": 1, "k": 5, "s": "$name"}, {"_id": 2, "k": 6, "s": "x"},
                {"_id": 3, "k": {"$gt": 0}}])");
  fill("l", R"([{"_id": 1, "a": 5, "t": "$name", "d": {"$gt": 0}, "sub": {"b": 6}}])");
  // A string beginning with "$" stays a string, a document with "$" keys stays a document, both
  // in expressions and at a field of a filter; "$$v.b" reads inside a document value.
  const char* pipeline = R"([{"$lookup": {"from": "f", "as": "j",
      "let": {"a": "$a", "t": "$t", "d": "$d", "sub": "$sub"},
      "pipeline": [{"$match": {"$or": [{"$expr": {"$eq": ["$k", "$$a"]}},
                                        {"$expr": {"$eq": ["$s", "$$t"]}},
                                        {"k": "$$d"},
                                        {"k": "$$sub.b"}]}},
                   {"$project": {"_id": 1, "t": "$$t", "missing": "$$sub.nope"}}]}}])";
  // Foreign document 1 matches through $$a, 2 through $$sub.b = 6, and 3 through $$d compared as a
  // whole document. A path that leads nowhere, $$sub.nope, yields null, and the projected field
  // stays in the output.
  EXPECT_EQ(ok(aggregate("l", pipeline)),
            parse_docs(R"([{"_id": 1, "a": 5, "t": "$name", "d": {"$gt": 0}, "sub": {"b": 6},
                            "j": [{"_id": 1, "t": "$name", "missing": null},
                                  {"_id": 2, "t": "$name", "missing": null},
                                  {"_id": 3, "t": "$name", "missing": null}]}])"));

  // Without "let" every document gets the one result; an empty pipeline gives every document.
  fill("two", R"([{"_id": 1}, {"_id": 2}])");
  EXPECT_EQ(ok(aggregate("two", R"([{"$lookup": {"from": "f", "as": "j", "pipeline": [
                                     {"$match": {"k": 6}}, {"$project": {"k": 1}}]}}])")),
            parse_docs(R"([{"_id": 1, "j": [{"_id": 2, "k": 6}]},
                           {"_id": 2, "j": [{"_id": 2, "k": 6}]}])"));
  // The limit cuts the outer input to one document but not the collection that is joined. A
  // collection joined with itself is read afresh, so both its documents appear in "j".
  EXPECT_EQ(ok(aggregate("two", R"([{"$limit": 1},
                                    {"$lookup": {"from": "two", "as": "j", "pipeline": []}}])")),
            parse_docs(R"([{"_id": 1, "j": [{"_id": 1}, {"_id": 2}]}])"));
}

// Checks the 16777216-byte bound on the documents joined into one array, for the three forms of
// the stage and for nested joins.
TEST_F(CollectionStagesTest, JoinedArraysStayWithinADocument) {
  // Three documents of 6 MiB: two fit in one joined array, three do not.
  const std::string pad(6 << 20, 'p');
  // Two pads take 12582912 bytes, which is under the bound of 16777216, and three take 18874368,
  // which is over it. Key 1 is given to two documents and key 2 to one, so joining by key stays
  // within the bound.
  std::vector<Document> big;
  for (int i = 0; i < 3; ++i) {
    big.push_back(Document{{"_id", Value(i)}, {"k", Value(i < 2 ? 1 : 2)}, {"pad", Value(pad)}});
  }
  fill("big", std::move(big));
  fill("keys", R"([{"_id": 1, "x": 1}, {"_id": 2, "x": 2}])");
  // Projecting the size keeps the comparison small and shows that the array was built complete,
  // not cut short to fit.
  auto joined = ok(aggregate("keys", R"([{"$lookup": {"from": "big", "localField": "x",
      "foreignField": "k", "as": "j"}}, {"$project": {"n": {"$size": "$j"}}}])"));
  EXPECT_EQ(joined, parse_docs(R"([{"_id": 1, "n": 2}, {"_id": 2, "n": 1}])"));

  // The message names the joined collection, "big", and not the one being aggregated. The error is
  // compared as a whole, so its kind counts as well as its text.
  const QueryError too_big = QueryError::other(
      "Total size of documents in big matching the $lookup stage exceeds 16777216 bytes");
  fill("many", R"([{"_id": 1, "x": 1}, {"_id": 2, "x": 1}, {"_id": 3, "x": 1}])");
  // The three forms are an equality join, a pipeline without "let", whose one result is shared by
  // the input documents, and a pipeline with "let", which depends on each document. The bound has
  // to hold for all of them, with or without matching keys.
  for (const char* pipeline :
       {R"([{"$lookup": {"from": "big", "localField": "no", "foreignField": "no", "as": "j"}}])",
        R"([{"$lookup": {"from": "big", "as": "j", "pipeline": []}}])",
        R"([{"$lookup": {"from": "big", "as": "j", "let": {"v": "$x"}, "pipeline": []}}])"}) {
    // The equality join matches every document through the missing "no".
    auto r = aggregate("many", pipeline);
    ASSERT_FALSE(r) << pipeline;
    EXPECT_EQ(r.error(), too_big) << pipeline;
  }

  // Joins nested in joined pipelines grow by a factor a level: they end at the same bound long
  // before the memory runs out.
  std::string nested = R"({"$lookup": {"from": "many", "as": "j", "pipeline": []}})";
  // Each level embeds three documents that in turn carry the level below, so the size roughly
  // triples. After 24 levels that would be some 282 billion documents, so the bound has to be
  // checked while the inner arrays grow and not on the finished result.
  for (int level = 0; level < 24; ++level) {
    nested = R"({"$lookup": {"from": "many", "as": "j", "pipeline": [)" + nested + "]}}";
  }
  auto r = aggregate("many", "[" + nested + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      QueryError::other(
          "Total size of documents in many matching the $lookup stage exceeds 16777216 bytes"));
}

// Tests the substitution by itself, without a database. The written form of a bound value depends
// on its kind and on whether it lands in an expression or in a filter.
TEST(LetBinding, ValuesKeepTheirMeaningWhereverTheyGo) {
  // Each value could be misread if pasted in as it is: a string that looks like a path, a document
  // with a "$" key, a regex that would match as a pattern, and a string that names another
  // variable.
  const std::vector<std::pair<std::string, Value>> variables = {
      {"n", Value(int32_t{3})},
      {"s", Value("$x")},
      {"d", testing::val(R"({"a": {"b": 1}, "$c": 2})")},
      {"r", Value(bson::Regex{"^a", ""})},
      {"arr", testing::val("[1, 2]")},
      {"nested", Value("$$n")}};
  // The stage before binding and the exact stage expected after it, both as JSON.
  struct Case {
    const char* stage;
    const char* bound;
  };
  // In expressions, strings, documents and arrays are wrapped in $literal, while the number 3 and
  // the null of a missing path go in bare. In a filter, "$x" stays bare and a document or regex at
  // a field gets $eq; entries of $in are plain values. An unknown name such as $$other is left for
  // whoever defines it.
  const std::vector<Case> cases = {
      {R"({"$limit": "$$n"})", R"({"$limit": 3})"},
      {R"({"$project": {"a": "$$s", "b": "$$d.a", "c": "$$d.a.b", "e": "$$d.zz", "f": "$$arr"}})",
       R"({"$project": {"a": {"$literal": "$x"}, "b": {"$literal": {"b": 1}}, "c": 1, "e": null,
                        "f": {"$literal": [1, 2]}}})"},
      // Text inside a bound value is not bound again, nor is anything inside $literal.
      {R"({"$set": {"a": "$$nested", "b": {"$literal": "$$n"}, "c": "$$other"}})",
       R"({"$set": {"a": {"$literal": "$$n"}, "b": {"$literal": "$$n"}, "c": "$$other"}})"},
      {R"({"$match": {"a": "$$d", "b": "$$s", "c": "$$r", "e": {"$in": ["$$n", "$$arr"]},
                      "f": {"$not": {"$gt": "$$n"}}, "$and": [{"g": "$$n"}],
                      "$expr": {"$eq": ["$h", "$$s"]}}})",
       R"({"$match": {"a": {"$eq": {"a": {"b": 1}, "$c": 2}}, "b": "$x",
                      "c": {"$eq": {"$regularExpression": {"pattern": "^a", "options": ""}}},
                      "e": {"$in": [3, [1, 2]]}, "f": {"$not": {"$gt": 3}}, "$and": [{"g": 3}],
                      "$expr": {"$eq": ["$h", {"$literal": "$x"}]}}})"},
      {R"({"$facet": {"x": [{"$limit": "$$n"}]}})", R"({"$facet": {"x": [{"$limit": 3}]}})"},
      {R"({"$lookup": {"from": "f", "as": "j", "let": {"m": "$$n"},
                       "pipeline": [{"$match": {"k": "$$n"}}]}})",
       R"({"$lookup": {"from": "f", "as": "j", "let": {"m": 3},
                       "pipeline": [{"$match": {"k": 3}}]}})"},
  };
  for (const auto& c : cases) {
    const std::vector<Document> stages{doc(c.stage)};
    auto bound = bind_let_variables(stages, variables);
    // Fatal because the next line reads the first element. Binding changes what is inside a stage
    // but neither adds nor drops one.
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0], doc(c.bound)) << c.stage;
  }
}

// ---- $graphLookup and $unionWith -----------------------------------------------------------

TEST_F(CollectionStagesTest, GraphLookupWalksBreadthFirstAndEndsCycles) {
  // From "a" the walk reaches "b", whose array leads to "c" and back to "a"; "c" leads to "a"
  // again. "d" points into the cycle but nothing points to it, so it must not appear in the
  // results.
  fill("g",
       R"([{"_id": "a", "next": "b"}, {"_id": "b", "next": ["c", "a"]}, {"_id": "c", "next": "a"},
                {"_id": "d", "next": "a", "hidden": true}])");
  fill("s", R"([{"_id": 1, "start": "a"}])");
  // The options text is spliced in after "depthField", so a text that isn't empty has to begin
  // with a comma.
  struct Case {
    const char* options;
    const char* ids;  // the walk's results, in order, with their depths
  };
  // A depth of 0 keeps just the start matches and a negative one gives nothing, while the double
  // 1.0 does not act as a bound and the walk runs to its end. Excluding "b" also loses "c", as "c"
  // can be reached through "b" alone: the restriction applies at every step, not to the finished
  // result.
  const std::vector<Case> cases = {
      {"", R"([["a", 0], ["b", 1], ["c", 2]])"},
      {R"(, "maxDepth": 1)", R"([["a", 0], ["b", 1]])"},
      {R"(, "maxDepth": {"$numberLong": "0"})", R"([["a", 0]])"},
      {R"(, "maxDepth": -1)", "[]"},
      {R"(, "maxDepth": 1.0)", R"([["a", 0], ["b", 1], ["c", 2]])"},
      {R"(, "restrictSearchWithMatch": {"_id": {"$ne": "b"}})", R"([["a", 0]])"},
  };
  for (const auto& c : cases) {
    const std::string pipeline =
        std::string(R"([{"$graphLookup": {"from": "g", "startWith": "$start",
        "connectFromField": "next", "connectToField": "_id", "as": "path", "depthField": "depth")") +
        c.options + "}}]";
    auto out = ok(aggregate("s", pipeline));
    ASSERT_EQ(out.size(), 1u);
    Array expected;
    // Named so that the array stays alive while the loop below refers to its elements.
    const Value walked = testing::val(c.ids);
    for (const auto& pair : walked.as<Array>()) {
      const Array& p = pair.as<Array>();
      // The expected documents are looked up in the stored collection and the outer loop follows
      // the listed ids. The comparison thus covers whole documents, their order and their depths.
      for (const auto& g : all("g")) {
        if (g.get("_id")->as<std::string>() != p[0].as<std::string>()) continue;
        Document e = g;
        // The stage writes the depth as an Int64, while small numbers in the JSON above parse as
        // Int32. Without the cast the values would differ in kind.
        e.set("depth", Value(static_cast<int64_t>(p[1].as<int32_t>())));
        expected.emplace_back(std::move(e));
      }
    }
    EXPECT_EQ(*out[0].get("path"), Value(expected)) << c.options;
  }

  // Start values from an array, repeats used once; connectToField arrays link every element.
  fill("tags", R"([{"_id": 1, "t": ["x", "y"], "to": "z"}, {"_id": 2, "t": ["z"]}])");
  // Both "x" and "y" match document 1, which is returned once. Its "to" value "z" then leads to
  // document 2, and the walk ends there because that one has no "to".
  fill("s2", R"([{"_id": 1, "from": ["y", "y", "x"]}])");
  EXPECT_EQ(ok(aggregate("s2", R"([{"$graphLookup": {"from": "tags", "startWith": "$from",
                "connectFromField": "to", "connectToField": "t", "as": "r"}}])")),
            parse_docs(R"([{"_id": 1, "from": ["y", "y", "x"],
                            "r": [{"_id": 1, "t": ["x", "y"], "to": "z"}, {"_id": 2, "t": ["z"]}]}])"));
}

// The input comes first and the other collection's documents follow, with no merging or sorting
// between them.
TEST_F(CollectionStagesTest, UnionWithAppendsTheOtherCollection) {
  fill("a", R"([{"_id": 1}])");
  fill("b", R"([{"_id": 2}, {"_id": 3}])");
  EXPECT_EQ(ok(aggregate("a", R"([{"$unionWith": "b"}])")),
            parse_docs(R"([{"_id": 1}, {"_id": 2}, {"_id": 3}])"));
  // The inner pipeline applies to the added documents only: the limit of 1 drops _id 3 but does
  // not count the input document.
  EXPECT_EQ(ok(aggregate("a", R"([{"$unionWith": {"coll": "b", "pipeline": [{"$limit": 1}]}}])")),
            parse_docs(R"([{"_id": 1}, {"_id": 2}])"));
  // Nothing was stored under "empty", and such a collection adds no documents instead of failing.
  EXPECT_EQ(ok(aggregate("a", R"([{"$unionWith": "empty"}])")), parse_docs(R"([{"_id": 1}])"));
  for (auto [pipeline, error] : std::vector<std::pair<const char*, const char*>>{
           {R"([{"$unionWith": {"pipeline": []}}])", "Missing field: $unionWith.coll required"},
           {R"([{"$unionWith": 5}])", "Invalid stage: $unionWith requires string or document"},
       }) {
    auto r = aggregate("a", pipeline);
    ASSERT_FALSE(r) << pipeline;
    EXPECT_EQ(r.error().to_string(), error);
  }
}

// ---- what the gathering stages hold, and stopping them ------------------------------------------

// Each join multiplies its input far past a budget its input and the collections it reads fit in
// many times over; nested in a $facet, a $lookup or a $unionWith, it counts in the same budget.
// The stage that passes it names itself; without a limit every one of them runs to its end.
TEST_F(CollectionStagesTest, JoinsThatMultiplyTheirInputStopAtTheBudget) {
  // "g" splits the 200 people into two groups of 100. In "chain" each document leads to the next,
  // and the last one points to 200, which does not exist, so the walks end.
  std::vector<Document> people;
  std::vector<Document> chain;
  for (int i = 0; i < 200; ++i) {
    people.push_back(
        Document{{"_id", Value(i)}, {"g", Value(i % 2)}, {"pad", Value("0123456789")}});
    chain.push_back(Document{{"_id", Value(i)}, {"next", Value(i + 1)}});
  }
  fill("people", std::move(people));
  fill("chain", std::move(chain));
  // Each collection is about 8 KB; the joins below build 0.4 to 2 MB.
  constexpr uint64_t LIMIT = 64 * 1024;
  // Output sizes: the self join puts 200 documents into each of 200 arrays, 40000 in all, and the
  // group join makes 200 times 100, or 20000. The walk from document i visits the 199 - i
  // documents after it, 19900 in total.
  const std::string self_join = R"({"$lookup": {"from": "people", "pipeline": [], "as": "all"}})";
  const std::string group_join =
      R"({"$lookup": {"from": "people", "localField": "g", "foreignField": "g", "as": "same"}})";
  const std::string walk = R"({"$graphLookup": {"from": "chain", "startWith": "$next",
      "connectFromField": "next", "connectToField": "_id", "as": "rest"}})";
  // Each entry gives the collection, the pipeline and the stage the error must name. Where joins
  // are nested, a $limit of 1 keeps the outer stage small, so the inner one passes the budget. In
  // the last entry, unwinding the plain string "pad" leaves one document for each person.
  for (auto [collection, pipeline, stage] : std::vector<std::array<std::string, 3>>{
           {"people", "[" + self_join + "]", "$lookup"},
           {"people", "[" + group_join + "]", "$lookup"},
           {"chain", "[" + walk + "]", "$graphLookup"},
           {"people", R"([{"$facet": {"f": [)" + group_join + "]}}]", "$lookup"},
           {"chain",
            R"([{"$limit": 1}, {"$lookup": {"from": "chain", "as": "j", "pipeline": [)" + walk +
                "]}}]",
            "$graphLookup"},
           {"chain",
            R"([{"$limit": 1}, {"$unionWith": {"coll": "people", "pipeline": [)" + self_join +
                "]}}]",
            "$lookup"},
           {"people",
            R"([{"$limit": 1}, {"$lookup": {"from": "people", "as": "j",
               "let": {"g": "$g"}, "pipeline": [{"$unwind": "$pad"}, )" +
                group_join + "]}}]",
            "$lookup"},
       }) {
    auto r = aggregate(collection, pipeline, nullptr, nullptr, LIMIT);
    ASSERT_FALSE(r) << pipeline;
    // The kind is checked before the byte counts, which belong to this kind of error. It also
    // tells the memory budget apart from the joined-array bound, which is reported as a general
    // error.
    EXPECT_EQ(r.error().kind(), QueryError::Kind::MemoryLimitExceeded) << r.error();
    EXPECT_EQ(r.error().text(), stage) << pipeline;
    EXPECT_GT(r.error().required_bytes(), LIMIT);
    EXPECT_EQ(r.error().limit_bytes(), LIMIT);
    // The same pipeline without a limit must succeed, which shows that the failure above came from
    // the budget and not from the pipeline itself.
    EXPECT_TRUE(aggregate(collection, pipeline)) << pipeline;
  }
  // Joins whose output fits run as before under the same limit.
  auto few =
      ok(aggregate("people", "[{\"$limit\": 2}, " + group_join + "]", nullptr, nullptr, LIMIT * 4));
  ASSERT_EQ(few.size(), 2u);
  // The first person has g = 0 and joins all 100 of that group. Two such arrays hold 200
  // documents, which fit in the 256 KiB given here.
  EXPECT_EQ(few[0].get("same")->as<Array>().size(), 100u);
}

// Says stop once the join has read the other collection, as a request killed or out of time then
// would: whatever the join does from there on must ask.
class StopOnceRead final : public CollectionResolver, public Interrupt {
 public:
  // Keeps a reference, so the wrapped resolver must outlive this object.
  explicit StopOnceRead(CollectionResolver& inner) : inner_(inner) {}
  Result<std::vector<Document>, QueryError> resolve(std::string_view c,
                                                    const Document* filter) override {
    // The read itself runs to its end and the flag is raised afterwards. Raising it earlier could
    // stop the join inside the read, and its own loops would go untested.
    auto r = inner_.resolve(c, filter);
    read_ = true;
    return r;
  }
  // Stays true once set, so it does not matter how many times or how late the join asks after the
  // read.
  bool stop_requested() override { return read_; }

 private:
  CollectionResolver& inner_;
  bool read_ = false;
};

// The joins' own loops (a walk, the documents an equality join builds) ask whether to stop, not
// only the streams between stages.
TEST_F(CollectionStagesTest, JoinsStopBetweenTheDocumentsTheyBuild) {
  // All 300 documents share v = 0, so a single local value matches the whole collection. The walk
  // and the equality join then have a long run of documents to build after their one read.
  std::vector<Document> hub;
  for (int i = 0; i < 300; ++i) hub.push_back(Document{{"_id", Value(i)}, {"v", Value(0)}});
  fill("hub", std::move(hub));
  for (const char* pipeline : {
           R"([{"$limit": 1}, {"$graphLookup": {"from": "hub", "startWith": 0,
               "connectFromField": "v", "connectToField": "v", "as": "all"}}])",
           R"([{"$lookup": {"from": "hub", "localField": "v", "foreignField": "v", "as": "all"}}])",
           R"([{"$unionWith": "hub"}])",
       }) {
    // Made anew for each pipeline, because the flag is not reset. A reused object would stop the
    // next pipeline before its join had read anything.
    StopOnceRead stopping(context_);
    // Declared after the object it points to and so destroyed before it; the interrupt is never in
    // force without its target.
    InterruptScope scope(&stopping);
    // The same object serves as resolver and as interrupt. The input comes from the fixture's own
    // find, so reading it does not raise the flag.
    auto r = aggregate("hub", pipeline, nullptr, &stopping);
    ASSERT_FALSE(r) << pipeline;
    EXPECT_EQ(r.error(), QueryError::other(std::string(INTERRUPTED_TEXT))) << pipeline;
  }
}

// ---- $geoNear and $vectorSearch ----------------------------------------------------------------

constexpr const char* EQUATOR =
    R"([{"_id": 0, "loc": [0.0, 0.0], "k": 1}, {"_id": 1, "loc": [1.0, 0.0], "k": 2},
    {"_id": 2, "loc": {"type": "Point", "coordinates": [2.0, 0.0]}, "k": 1}, {"_id": 3, "loc": ["1", 0]},
    {"_id": 4}])";

// Without an index the stage measures its input documents itself. Documents 3 and 4 drop out
// without an error, as one has a string for a coordinate and the other has no location.
TEST_F(CollectionStagesTest, GeoNearInStreamMeasuresEveryDocument) {
  fill("p", EQUATOR);
  auto out = ok(aggregate("p", R"([{"$geoNear": {"near": [0.0, 0.0], "key": "loc",
                                   "distanceField": "m.d", "includeLocs": "at"}}])"));
  ASSERT_EQ(id_texts(out), (std::vector<std::string>{"0", "1", "2"}));
  // The dotted "m.d" creates a nested document, unlike the "as" of $lookup, where a dot is part of
  // the name.
  EXPECT_EQ(out[0].get("m")->as<Document>().get("d")->as<double>(), 0.0);
  // One degree along the equator is about 111195 metres on a sphere with a radius of 6371 km, and
  // two degrees are twice that. The tolerance of 1 metre allows for rounding.
  EXPECT_NEAR(out[1].get("m")->as<Document>().get("d")->as<double>(), 111195, 1);
  EXPECT_NEAR(out[2].get("m")->as<Document>().get("d")->as<double>(), 222390, 1);
  // The copied location keeps its stored form: document 2 holds a GeoJSON point, and that is what
  // "at" must hold, not a bare coordinate pair.
  EXPECT_EQ(*out[2].get("at"), *out[2].get("loc"));

  struct Case {
    const char* options;
    std::vector<std::string> ids;
  };
  // Document 1 lies at about 111194.9 metres, so a lower bound of 111194 just lets it in, and an
  // upper bound of 150000 keeps it while dropping document 2. A limit of 0 returns nothing, a
  // negative one sets no limit, and a query with an unknown operator matches nothing instead of
  // failing.
  const std::vector<Case> cases = {
      {R"("maxDistance": 150000.0)", {"0", "1"}},
      {R"("maxDistance": 150000)", {"0", "1"}},  // an Int32 bound is metres too
      {R"("minDistance": 111194, "distanceMultiplier": 2)", {"1", "2"}},
      {R"("minDistance": 111194.0)", {"1", "2"}},
      {R"("limit": 2)", {"0", "1"}},
      {R"("limit": 0)", {}},
      {R"("limit": -1)", {"0", "1", "2"}},
      {R"("query": {"k": 1})", {"0", "2"}},
      {R"("query": {"k": {"$bad": 1}})", {}},
  };
  for (const auto& c : cases) {
    const std::string pipeline =
        std::string(R"([{"$geoNear": {"near": [0.0, 0.0], "key": "loc", "distanceField": "d", )") +
        c.options + "}}]";
    EXPECT_EQ(id_texts(ok(aggregate("p", pipeline))), c.ids) << c.options;
  }
  // The stage's arguments are checked even though the collection has documents that could be
  // measured. A "near" given as text is refused, while a stored location of that form is merely
  // skipped.
  for (auto [pipeline, error] : std::vector<std::pair<const char*, const char*>>{
           {R"([{"$geoNear": {"key": "loc", "distanceField": "d"}}])",
            "Missing field: $geoNear.near required"},
           {R"([{"$geoNear": {"near": ["0", 0], "distanceField": "d"}}])",
            "Invalid stage: $geoNear.near must be a GeoJSON Point or [lon, lat]"},
           {R"([{"$geoNear": {"near": [0.0, 0.0]}}])",
            "Missing field: $geoNear.distanceField required"},
       }) {
    auto r = aggregate("p", pipeline);
    ASSERT_FALSE(r) << pipeline;
    EXPECT_EQ(r.error().to_string(), error);
  }
}

TEST_F(CollectionStagesTest, GeoNearThroughAnIndexAppliesTheFilterAndBothBounds) {
  std::vector<Document> indexable;
  // The temporary list lives as long as the loop over it, so its documents can be moved out of it.
  for (Document& d : parse_docs(EQUATOR)) {
    if (d.get("_id")->as<int32_t>() != 3)
      indexable.push_back(std::move(d));  // ["1", 0] is no point
  }
  // With a sparse index a document without the indexed field gets no entry, so it can stay in the
  // collection.
  IndexOptions sparse;
  sparse.sparse = true;  // _id 4 has no location
  fill("p", indexable, {make_index("loc_2dsphere", R"({"loc": "2dsphere"})", sparse)});
  // The index answers (the default distance field is "dist"); the find's filter and minDistance
  // hold there as they do in the stream.
  auto out = ok(aggregate("p", R"([{"$geoNear": {"near": [0.0, 0.0], "key": "loc",
                                   "minDistance": 1.0, "distanceMultiplier": 0.001}}])",
                          R"({"k": 1})"));
  // The find's filter k = 1 leaves documents 0 and 2, and the lower bound of 1 metre removes 0,
  // which lies exactly at the centre.
  ASSERT_EQ(id_texts(out), std::vector<std::string>{"2"});
  // The multiplier turns about 222390 metres into 222.390, so the tolerance shrinks with it, to a
  // thousandth.
  EXPECT_NEAR(out[0].get("dist")->as<double>(), 222.390, 0.001);

  auto bounded = ok(aggregate("p", R"([{"$geoNear": {"near": [0.0, 0.0], "key": "loc",
        "distanceField": "d", "maxDistance": 150000.0, "query": {"k": {"$gt": 0}}, "limit": 5}}])"));
  // The upper bound removes document 2 at about 222390 metres. The query holds for all the
  // documents and the limit of 5 is more than there are, so neither hides an error in the bound.
  EXPECT_EQ(id_texts(bounded), (std::vector<std::string>{"0", "1"}));

  // Another key has no index: the input is measured instead.
  fill("q", R"([{"_id": 1, "loc": [0.0, 0.0], "other": [0.0, 1.0]}])",
       {make_index("loc_2dsphere", R"({"loc": "2dsphere"})")});
  // Calls the context directly, since through the pipeline an indexed answer and a measured one
  // could look the same. The only index is on "loc", so it must not answer for "other".
  auto near =
      context_.near_search("q", "other", std::nullopt, std::nullopt, std::nullopt, 0, 0, nullptr);
  ASSERT_TRUE(near);
  // Success with an empty optional means "no index for this", which tells the stage to measure its
  // input. An error here would end the pipeline instead.
  EXPECT_FALSE(*near);
}

TEST_F(CollectionStagesTest, VectorSearchFromTheIndexOrTheStream) {
  const char* vectors =
      R"([{"_id": 1, "v": [1.0, 0.0], "t": "x"}, {"_id": 2, "v": [0.9, 0.1], "t": "y"},
      {"_id": 3, "v": [0.0, 1.0], "t": "x"}, {"_id": 4, "v": [0.7, 0.3], "t": "x"}])";
  // The dimensions have to agree with the two-element vectors stored below. emplace creates the
  // options, so it must come before the line that sets the method.
  IndexOptions flat = of_type(IndexType::VectorSearch);
  flat.vector_options.emplace().dimensions = 2;
  flat.vector_options->indexing_method = "flat";
  fill("plain", vectors);
  fill("indexed", vectors, {make_index("v_vec", R"({"v": 1})", flat)});

  auto no_index =
      context_.vector_search("plain", "v", {1.0f, 0.0f}, 3, 10, "cosine", nullptr, false);
  ASSERT_TRUE(no_index);
  // As with the geo search, the absence of a suitable index is an empty answer and not an error,
  // and the stage then scores the input stream.
  EXPECT_FALSE(*no_index);
  auto served =
      context_.vector_search("indexed", "v", {1.0f, 0.0f}, 3, 10, "cosine", nullptr, false);
  ASSERT_TRUE(served && *served);
  // Three of the four stored vectors come back, so the requested count holds inside the search and
  // not only in the stage above it.
  EXPECT_EQ((*served)->size(), 3u);

  const char* stage = R"([{"$vectorSearch": {"path": "v", "queryVector": [1, 0], "limit": 2,
                          "filter": {"t": "x"}, "exact": true, "scoreField": "s"}}])";
  for (const char* name : {"plain", "indexed"}) {
    SCOPED_TRACE(name);
    // The stage's filter and the find's filter both hold, from the index or the stream.
    auto out = ok(aggregate(name, stage, R"({"_id": {"$ne": 1}})"));
    // The stage's filter keeps 1, 3 and 4, and the find's filter removes 1, the best match.
    // Document 4 leans towards [1, 0] and 3 is at right angles to it, so 4 comes first. Were the
    // filters applied after the limit, fewer than two documents could remain.
    ASSERT_EQ(id_texts(out), (std::vector<std::string>{"4", "3"}));
    EXPECT_GT(out[0].get("s")->as<double>(), out[1].get("s")->as<double>());
  }
  // A missing path is reported although the query vector also has the wrong length for the stored
  // ones.
  auto missing = aggregate("plain", R"([{"$vectorSearch": {"queryVector": [1]}}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Missing field: $vectorSearch.path required");
}

// ---- the other source operations ---------------------------------------------------------------

TEST_F(CollectionStagesTest, SortWithLimitUsesAnIndexUnderTheFindFilter) {
  std::vector<Document> docs;
  for (int i = 0; i < 10; ++i) {
    Document d;
    d.append("_id", Value(int32_t{i}));
    d.append("a", Value(int32_t{i % 3}));
    // 7 and 10 share no factor, so the ten values of v are all different, and the order is fixed
    // without a tie-break.
    d.append("v", Value(int32_t{(7 * i) % 10}));
    docs.push_back(std::move(d));
  }
  fill("plain", docs);
  fill("indexed", docs, {make_index("v_1", R"({"v": 1})")});
  const Document sort = doc(R"({"v": -1})");
  // There is no index on v here, so the context declines, and the pipeline has to sort for itself.
  auto none = context_.find_sorted("plain", sort, 2, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const Document filter = doc(R"({"a": 2})");
  auto served = context_.find_sorted("indexed", sort, 2, &filter);
  ASSERT_TRUE(served && *served);
  // Without the filter the two highest would be documents 7 and 4, with v 9 and 8. The limit
  // therefore has to count matching documents, not index entries.
  EXPECT_EQ(id_texts(**served), (std::vector<std::string>{"8", "5"}));  // v 6 and 5 of a = 2
  // The pipeline must give the same answer whether or not the index can serve the sort, so an
  // index changes the cost and not the result.
  for (const char* name : {"plain", "indexed"}) {
    EXPECT_EQ(
        id_texts(ok(aggregate(name, R"([{"$sort": {"v": -1}}, {"$limit": 2}])", R"({"a": 2})"))),
        (std::vector<std::string>{"8", "5"}))
        << name;
  }
}

TEST_F(CollectionStagesTest, ResolveAndTextSearch) {
  // An unknown collection resolves to no documents, which is why a join or union with a missing
  // collection is not an error.
  auto empty = context_.resolve("fresh", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Reading a collection that is not there makes none.
  auto names = collection_names(database_);
  ASSERT_TRUE(names);
  EXPECT_EQ(std::find(names->begin(), names->end(), "fresh"), names->end());

  fill("t", R"([{"_id": 1, "s": "red apple", "n": 1}, {"_id": 2, "s": "green apple", "n": 2},
               {"_id": 3, "s": "red pear", "n": 1}])",
       {make_index("s_text", R"({"s": "text"})")});
  // The filter carries a $text of its own that asks for "pear". The search takes its words from
  // the argument instead: document 1, "red apple", is found, which that $text would have ruled
  // out, while n = 1 still removes document 2.
  const Document filter = doc(R"({"n": 1, "$text": {"$search": "pear"}})");
  auto found = context_.text_search("t", "apple", &filter);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(id_texts(**found), std::vector<std::string>{"1"});
  // A collection that does not exist has no text index, so this is the "cannot serve" answer and
  // not an empty list of matches.
  auto none = context_.text_search("fresh", "apple", nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// ---- $out and $merge -------------------------------------------------------------------------

TEST(OutputStage, OnlyATrailingWriteStageIsSplitOff) {
  // The write stage is separated from the others because it runs after them, on their finished
  // results, and needs a database to write to.
  auto split = split_output_stage(parse_docs(R"([{"$match": {}}, {"$out": "x"}])"));
  EXPECT_EQ(split.stages, parse_docs(R"([{"$match": {}}])"));
  EXPECT_EQ(split.output, doc(R"({"$out": "x"})"));
  // A write stage in any other place stays among the ordinary stages, and no output is reported.
  split = split_output_stage(parse_docs(R"([{"$merge": {"into": "x"}}, {"$limit": 1}])"));
  EXPECT_EQ(split.stages.size(), 2u);
  EXPECT_FALSE(split.output);
  // An empty pipeline has no last stage to look at and must simply give no output.
  EXPECT_FALSE(split_output_stage({}).output);
}

TEST_F(CollectionStagesTest, OutReplacesTheTargetInOneTransaction) {
  // Document 1 shares its _id with a result and 9 does not. After the stage neither may leave
  // anything behind: 1 is replaced as a whole, not merged, and 9 is gone.
  fill("target", R"([{"_id": 1, "old": true}, {"_id": 9, "old": true}])",
       {make_index("v_1", R"({"v": 1})")});
  const auto results = parse_docs(R"([{"_id": 1, "v": 5}, {"_id": 2, "v": 6}])");
  ASSERT_TRUE(run_out_stage(Value("target"), results, database_));
  EXPECT_EQ(all("target"), results);
  // The index was kept and follows the new documents.
  Collection t = open("target");
  auto by_index = find_matching_documents(t, doc(R"({"v": 6})"));
  ASSERT_TRUE(by_index);
  EXPECT_EQ(id_texts(*by_index), std::vector<std::string>{"2"});

  // Colliding `_id`s fail the stage and leave the target as it was.
  auto collided = run_out_stage(testing::val(R"({"coll": "target"})"),
                                parse_docs(R"([{"_id": 7}, {"_id": 7}])"), database_);
  // The second 7 fails after the old documents were to be replaced and the first 7 written.
  // Checking the target afterwards shows that all of this is undone together.
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().kind(), QueryError::Kind::Other);
  EXPECT_EQ(all("target"), results);

  // A target naming a database goes there, never into the aggregating database.
  ASSERT_TRUE(run_out_stage(testing::val(R"({"db": "other", "coll": "target"})"), {}, database_));
  EXPECT_EQ(all("target"), results);
  // The other database's collection is a table with a prefixed name in the same storage. It exists
  // even though the result list was empty, so $out creates its target without any documents to
  // write.
  EXPECT_TRUE(*TarnBackend(database_.storage()).table_exists("__db.other.target"));

  // The arguments are JSON text, so the quoted ones are strings and "5" is a number. Nothing is
  // written for any of them; a name shaped like an index table is refused too, as it could clash
  // with one.
  for (auto [arg, error] : std::vector<std::pair<const char*, const char*>>{
           {"5", "Invalid stage: $out requires string or document"},
           {R"({"coll": 5})", "Missing field: $out target collection required"},
           {R"({"db": "target"})", "Missing field: $out target collection required"},
           {R"({"db": "a.b", "coll": "target"})",
            "Invalid stage: $out target database must be a valid database name"},
           {R"("")", "Missing field: $out target collection required"},
           {R"("c.idx_v_1")", "Invalid collection name: c.idx_v_1"},
       }) {
    auto r = run_out_stage(testing::val(arg), results, database_);
    ASSERT_FALSE(r) << arg;
    EXPECT_EQ(r.error().to_string(), error);
  }
}

// Runs each case against the same two stored documents and checks either the full target
// afterwards or the error together with an unchanged target.
TEST_F(CollectionStagesTest, MergeUpdatesOrInsertsAndFailsWhole) {
  const char* stored = R"([{"_id": 1, "a": 1, "keep": true}, {"_id": 2, "a": 2, "email": "x@y"}])";
  struct Case {
    const char* argument;
    const char* results;
    const char* after;  // the target afterwards, or the error's display text
  };
  // Values to trace: $add takes the stored a = 1 and $$new.a = 10 and gives 11, while "twice"
  // comes from the result's a = 5 and gives 10, so "let" reads the result and not the stored
  // document. In the duplicate key case _id 5 is inserted first, then _id 1 collides with the
  // stored one, and the insert of 5 has to vanish as well.
  const std::vector<Case> cases = {
      // Default: on _id, matched documents get the result's fields set on them ("merge"), others
      // are inserted; a later result sees an earlier one of the same merge.
      {R"({"into": "m"})", R"([{"_id": 1, "a": 10}, {"_id": 3, "a": 3}, {"_id": 3, "b": 4}])",
       R"([{"_id": 1, "a": 10, "keep": true}, {"_id": 2, "a": 2, "email": "x@y"},
           {"_id": 3, "a": 3, "b": 4}])"},
      {R"({"into": {"coll": "m"}, "whenMatched": "keepExisting"})",
       R"([{"_id": 1, "a": 10}, {"_id": 3, "a": 3}])",
       R"([{"_id": 1, "a": 1, "keep": true}, {"_id": 2, "a": 2, "email": "x@y"}, {"_id": 3, "a": 3}])"},
      // Matched on another field, the stored `_id` stays.
      {R"({"into": "m", "on": "email", "whenMatched": "merge"})",
       R"([{"_id": 77, "email": "x@y", "a": 20}])",
       R"([{"_id": 1, "a": 1, "keep": true}, {"_id": 2, "a": 20, "email": "x@y"}])"},
      // "replace" drops what the result lacks; matched on another field, the stored `_id` stays.
      {R"({"into": "m", "whenMatched": "replace"})", R"([{"_id": 1, "b": 10}])",
       R"([{"_id": 1, "b": 10}, {"_id": 2, "a": 2, "email": "x@y"}])"},
      {R"({"into": "m", "on": "email", "whenMatched": "replace"})",
       R"([{"_id": 77, "email": "x@y", "a": 20}])",
       R"([{"_id": 1, "a": 1, "keep": true}, {"_id": 2, "email": "x@y", "a": 20}])"},
      // A pipeline updates the stored document with the result as $$new, or as "let" names it.
      {R"({"into": "m", "whenMatched": [{"$set": {"a": {"$add": ["$a", "$$new.a"]}}}]})",
       R"([{"_id": 1, "a": 10}, {"_id": 3, "a": 3}])",
       R"([{"_id": 1, "a": 11, "keep": true}, {"_id": 2, "a": 2, "email": "x@y"},
           {"_id": 3, "a": 3}])"},
      {R"({"into": "m", "let": {"twice": {"$multiply": ["$a", 2]}},
           "whenMatched": [{"$project": {"a": "$$twice"}}]})",
       R"([{"_id": 2, "a": 5}])", R"([{"_id": 1, "a": 1, "keep": true}, {"_id": 2, "a": 10}])"},
      {R"({"into": "m", "on": "email", "whenMatched": [{"$replaceWith": "$$new"}]})",
       R"([{"_id": 77, "email": "x@y", "z": 1}])",
       R"([{"_id": 1, "a": 1, "keep": true}, {"_id": 2, "email": "x@y", "z": 1}])"},
      // Results that match nothing are inserted, dropped, or fail the whole stage.
      {R"({"into": "m", "whenMatched": "merge", "whenNotMatched": "discard"})",
       R"([{"_id": 1, "a": 10}, {"_id": 3, "a": 3}])",
       R"([{"_id": 1, "a": 10, "keep": true}, {"_id": 2, "a": 2, "email": "x@y"}])"},
      {R"({"into": "m", "whenNotMatched": "fail"})", R"([{"_id": 1, "a": 10}, {"_id": 3}])",
       "$merge: a result document matched no document and whenNotMatched is \"fail\""},
      // An "on" value is matched as a value, never read as operators.
      {R"({"into": "m", "on": "a"})", R"([{"_id": 3, "a": {"$gt": 0}}])",
       R"([{"_id": 1, "a": 1, "keep": true}, {"_id": 2, "a": 2, "email": "x@y"},
           {"_id": 3, "a": {"$gt": 0}}])"},
      // Failures write nothing, also what came before them.
      {R"({"into": "m", "whenMatched": "fail"})", R"([{"_id": 3}, {"_id": 2}])",
       "$merge: document matched whenMatched=fail"},
      {R"({"into": "m", "on": ["email"]})", R"([{"_id": 3, "email": "a@b"}, {"_id": 4}])",
       "$merge: a result document lacks the \"on\" field 'email'"},
      {R"({"into": "m", "on": []})", R"([{"_id": 3}])",
       "Invalid stage: $merge.on must name at least one field"},
      {R"({"into": "m", "on": [5]})", R"([{"_id": 3}])",
       "Invalid stage: $merge.on must be a string or an array of strings"},
      {R"({"into": "m", "on": 5})", R"([{"_id": 1}])",
       "Invalid stage: $merge.on must be a string or an array of strings"},
      // Options it cannot honour are refused before anything is written.
      {R"({"into": "m", "whenMatched": "bogus"})", R"([{"_id": 3}])",
       "Invalid stage: $merge.whenMatched must be \"replace\", \"keepExisting\", \"merge\", "
       "\"fail\" or a pipeline"},
      {R"({"into": "m", "whenMatched": 1})", R"([{"_id": 3}])",
       "Invalid stage: $merge.whenMatched must be \"replace\", \"keepExisting\", \"merge\", "
       "\"fail\" or a pipeline"},
      {R"({"into": "m", "whenMatched": [{"$group": {"_id": null}}]})", R"([{"_id": 3}])",
       "Invalid stage: $merge.whenMatched pipeline may only hold $addFields, $set, $project, "
       "$unset, $replaceRoot and $replaceWith stages"},
      {R"({"into": "m", "whenNotMatched": "skip"})", R"([{"_id": 3}])",
       "Invalid stage: $merge.whenNotMatched must be \"insert\", \"discard\" or \"fail\""},
      {R"({"into": "m", "let": {"x": 1}})", R"([{"_id": 3}])",
       "Invalid stage: $merge.let can only be used with a whenMatched pipeline"},
      {R"({"into": "m", "upsert": true})", R"([{"_id": 3}])",
       "Invalid stage: $merge has no option 'upsert'"},
      {R"({"into": "m", "on": "a"})", R"([{"_id": 5, "a": 9}, {"_id": 1, "a": 8}])",
       "Unique constraint violation: Duplicate key for index '_id_' on fields: _id"},
      {"5", "[]", "Invalid stage: $merge requires document"},
      {"{}", "[]", "Missing field: $merge.into required"},
      {R"({"into": {"db": "m"}})", "[]", "Missing field: $merge target collection required"},
  };
  for (const auto& c : cases) {
    const std::string name = "m";
    {
      Collection m = open(name);
      // A request with default settings matches all documents, so nothing from the case before
      // remains. The inner block ends this handle's life before fill opens the collection again.
      auto cleared = delete_many(m, DeleteRequest{});
      ASSERT_TRUE(cleared) << cleared.error();
    }
    fill(name, stored);
    // Adds the argument to any failure message below, since all the cases run through the same few
    // checks.
    SCOPED_TRACE(c.argument);
    auto merged = run_merge_stage(testing::val(c.argument), parse_docs(c.results), database_);
    // An expected target is a JSON array and so begins with a bracket, while none of the error
    // texts does. A new case has to keep to this, or it is checked the wrong way.
    if (c.after[0] == '[') {
      ASSERT_TRUE(merged) << merged.error();
      EXPECT_EQ(all(name), parse_docs(c.after));
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().to_string(), c.after);
      // Compared on every failing case, including those refused for a bad option, so an error
      // cannot hide a partial write.
      EXPECT_EQ(all(name), parse_docs(stored));
    }
  }
}

}  // namespace
}  // namespace nimbat::engine
