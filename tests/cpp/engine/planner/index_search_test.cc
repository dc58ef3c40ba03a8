// Bitmap, text, geo and vector plans over a real tarn file.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "engine/collection/delete_path.h"
#include "engine/collection/update_path.h"
#include "engine/geo/shape.h"
#include "engine/planner/bitmap_index.h"
#include "engine/planner/executor.h"
#include "engine/planner/geo_scan.h"
#include "engine/planner/planner.h"
#include "engine/planner/text_index.h"
#include "engine/planner/vector_scan.h"
#include "planner_fixture.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::id_texts;
using testing::make_index;
using testing::of_type;

using Ids = std::vector<std::string>;

// Takes its argument by value, so the caller's list keeps its order. Ids compare as text, so "10"
// sorts before "2"; that suits comparing two lists as sets, not checking numeric order.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Tests build a collection through with(), then compare run(), which goes through the planner and
// the indexes, with scanned(), which applies the same filter by a full scan, or with a literal id
// list.
class IndexSearchTest : public testing::PlannerDbTest {
 protected:
  Collection with(const std::vector<const char*>& docs, const std::vector<IndexSpec>& specs) {
    Collection c = open();
    std::vector<Document> parsed;
    for (const char* d : docs) parsed.push_back(doc(d));
    // Documents go in before the indexes exist, so create_index has to pick up rows already
    // stored. Tests that write afterwards exercise index upkeep instead.
    insert(c, std::move(parsed));
    for (const auto& s : specs) create_index(c, s);
    return c;
  }

  // The plan the collection's indexes give the filter, run; the plan kind is checked.
  Ids run(Collection& c, const char* filter, PlanKind kind) {
    auto specs = load_index_specs(c);
    EXPECT_TRUE(specs);
    const Document f = doc(filter);
    PlannedQuery planned = plan_query(f, **specs, nullptr);
    // A wrong plan kind is recorded without stopping, so the caller's comparison of the ids still
    // runs and is reported too.
    EXPECT_EQ(planned.plan.kind(), kind) << planned.reason;
    auto docs = execute_plan(c, planned.plan, f);
    EXPECT_TRUE(docs) << docs.error();
    // The placeholder equals no id text the tests use. Should run() and scanned() both fail, their
    // lists would match, but the expectation above has already failed the test.
    return docs ? id_texts(*docs) : Ids{"<error>"};
  }

  Ids scanned(Collection& c, const char* filter) {
    auto docs = scan_collection(c, doc(filter));
    EXPECT_TRUE(docs) << docs.error();
    return docs ? id_texts(*docs) : Ids{"<error>"};
  }
};

TEST_F(IndexSearchTest, BitmapLooksUpEveryValueOfEqualKinds) {
  // Documents 2, 3 and 4 hold five as three numeric types that must be found by one another's
  // operand. Document 6 holds "a" and 5 inside an array, and the expected list for 5 further down
  // leaves it out.
  Collection c = with({R"({"_id": 1, "c": "a"})", R"({"_id": 2, "c": 5})",
                       R"({"_id": 3, "c": {"$numberLong": "5"}})", R"({"_id": 4, "c": 5.0})",
                       R"({"_id": 5, "c": true})", R"({"_id": 6, "c": ["a", 5]})",
                       R"({"_id": 7, "c": false})", R"({"_id": 8})", R"({"_id": 9, "c": "ab"})"},
                      {make_index("c_bm", R"({"c": 1})", of_type(IndexType::Bitmap))});
  for (const char* f :
       {R"({"c": {"$in": ["a", 5, true]}})", R"({"c": {"$in": [5, 5.0, "a", "a"]}})", R"({"c": 5})",
        R"({"c": {"$numberLong": "5"}})", R"({"c": "a"})", R"({"c": true})",
        R"({"c": {"$in": []}})", R"({"c": null})"}) {
    SCOPED_TRACE(f);
    Ids got = run(c, f, PlanKind::BitmapIndexScan);
    // The set collapses duplicates, so the sizes agree only when no id came twice. For [5, 5.0,
    // "a", "a"], appending one lookup per operand would return document 2 twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "repeats";
    EXPECT_EQ(sorted(got), sorted(scanned(c, f)));
  }
  // One value's documents come in `_id` key-text order.
  EXPECT_EQ(run(c, R"({"c": 5})", PlanKind::BitmapIndexScan), (Ids{"2", "3", "4"}));
  // A deleted document takes its row with it.
  ASSERT_TRUE(delete_many(c, DeleteRequest{doc(R"({"_id": 3})"), true}));
  EXPECT_EQ(run(c, R"({"c": 5})", PlanKind::BitmapIndexScan), (Ids{"2", "4"}));
}

TEST_F(IndexSearchTest, TextSearchMatchesWholeTokens) {
  // Document 2 has "applesauce", which is not the token "apple"; document 4 has both words, but in
  // an array rather than a string; document 5 matches through its title alone.
  Collection c = with({R"({"_id": 1, "body": "Apple crumble and pie", "qty": 3})",
                       R"({"_id": 2, "body": "applesauce pie", "qty": 9})",
                       R"({"_id": 3, "body": "pie, apple; PIE", "qty": 7})",
                       R"({"_id": 4, "body": ["apple", "pie"], "qty": 8})",
                       R"({"_id": 5, "title": "apple pie", "qty": 8})",
                       R"({"_id": 6, "title": "x", "body": "just pie", "qty": 6})"},
                      {make_index("text", R"({"body": "text", "title": "text"})")});
  EXPECT_EQ(run(c, R"({"$text": {"$search": "apple pie"}})", PlanKind::TextIndexSearch),
            (Ids{"1", "3", "5"}));
  // A repeated search word asks for no second occurrence: document 1 contains "Apple" once and
  // still matches.
  EXPECT_EQ(run(c, R"({"$text": {"$search": "apple apple"}})", PlanKind::TextIndexSearch),
            (Ids{"1", "3", "5"}));
  EXPECT_EQ(run(c, R"({"$text": "APPLE"})", PlanKind::TextIndexSearch), (Ids{"1", "3", "5"}));
  // A search text made of separators yields no tokens and must select nothing, rather than every
  // document.
  EXPECT_EQ(run(c, R"({"$text": {"$search": " ,;! "}})", PlanKind::TextIndexSearch), Ids{});
  // "pie" occurs as a token in 1, 2, 3, 5 and 6, and the rest of the filter then drops 1, whose
  // qty is 3. Document 4 has qty 8 but fails the text part.
  EXPECT_EQ(
      run(c, R"({"$text": {"$search": "pie"}, "qty": {"$gt": 5}})", PlanKind::TextIndexSearch),
      (Ids{"2", "3", "5", "6"}));

  auto specs = load_index_specs(c);
  ASSERT_TRUE(specs);
  const Document malformed = doc(R"({"$text": 5})");
  // plan_query hands back a plan even for a malformed $text, so the error is expected from
  // execution, not from planning.
  auto failed = execute_plan(c, plan_query(malformed, **specs, nullptr).plan, malformed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Query);
  EXPECT_EQ(failed.error().text(), "$text requires a document with $search");
}

// A point `metres` east of (0, 0) on the equator.
std::string east_of_origin(int id, double metres) {
  // Distance over radius is the angle in radians, then turned into degrees. This holds because the
  // equator is a great circle: 1000 metres come to about 0.009 degrees.
  const double lon = metres / EARTH_RADIUS_METRES * 180.0 / std::numbers::pi;
  char buf[160];
  // Twelve decimals of a degree resolve far less than a millimetre, so points at 99 and 101 metres
  // stay on their own sides of a 100 metre bound. Odd ids get k 1, even ids k 0.
  std::snprintf(buf, sizeof buf,
                R"({"_id": %d, "loc": {"type": "Point", "coordinates": [%.12f, 0.0]}, "k": %d})",
                id, lon, id % 2);
  return buf;
}

class GeoSearchTest : public IndexSearchTest {
 protected:
  void SetUp() override {
    std::vector<std::string> docs = {east_of_origin(1, 1000.0), east_of_origin(2, 99.0),
                                     east_of_origin(3, 500.0),  east_of_origin(4, 101.0),
                                     east_of_origin(5, 0.0),    east_of_origin(6, 1001.0),
                                     east_of_origin(7, 5.0e6)};
    // About 249 metres from the origin, so it ranks between document 4 at 101 metres and document
    // 3 at 500.
    docs.push_back(R"({"_id": 8, "loc": [0.002, 0.001]})");
    docs.push_back(R"({"_id": 9, "loc": [-179.5, 10.0]})");
    std::vector<const char*> raw;
    // These pointers refer into the strings of docs, so docs must not grow or go away before
    // with() has parsed them. Both push_backs on docs therefore come before this loop.
    for (const auto& d : docs) raw.push_back(d.c_str());
    IndexOptions sparse;
    sparse.sparse = true;
    raw.push_back(R"({"_id": 10, "loc": [1, 2]})");  // a point written with whole numbers
    c_ = std::make_unique<Collection>(
        with(raw, {make_index("loc_2dsphere", R"({"loc": "2dsphere"})", sparse)}));
  }

  std::unique_ptr<Collection> c_;
};

TEST_F(GeoSearchTest, NearComesNearestFirstWithinTheBounds) {
  EXPECT_EQ(run(*c_, R"({"loc": {"$near": [0.0, 0.0]}})", PlanKind::GeoNearScan),
            (Ids{"5", "2", "4", "8", "3", "1", "6", "10", "7", "9"}));
  // The bounds cut closely on both sides: 100 drops documents 5 and 2 (0 and 99 metres) but keeps
  // 4 at 101, and 1000.5 keeps 1 at 1000 but drops 6 at 1001.
  EXPECT_EQ(
      run(*c_,
          R"({"loc": {"$nearSphere": {"$geometry": {"type": "Point", "coordinates": [0.0, 0.0]},
                    "$minDistance": 100, "$maxDistance": 1000.5}}})",
          PlanKind::GeoNearScan),
      (Ids{"4", "8", "3", "1"}));
  // Within 600 metres lie 5, 2, 4, 8 and 3. The condition on k then removes 2 and 4, which have k
  // 0, and 8, which has no k.
  EXPECT_EQ(run(*c_, R"({"loc": {"$near": [0.0, 0.0], "$maxDistance": 600}, "k": 1})",
                PlanKind::GeoNearScan),
            (Ids{"5", "3"}));
}

TEST_F(GeoSearchTest, WithinAndIntersectsSelectWhatTheMatcherSelects) {
  for (const char* f : {
           R"({"loc": {"$geoWithin": {"$centerSphere": [[0.0, 0.0], 0.0001]}}})",
           R"({"loc": {"$geoWithin": {"$centerSphere": [[0.0, 0.0], 0]}}})",
           R"({"loc": {"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates":
               [[[-0.001, -0.001], [0.005, -0.001], [0.005, 0.005], [-0.001, 0.005], [-0.001, -0.001]]]}}}})",
           R"({"loc": {"$geoIntersects": {"$geometry": {"type": "Polygon", "coordinates":
               [[[170.0, 0.0], [-170.0, 0.0], [-170.0, 20.0], [170.0, 20.0], [170.0, 0.0]]]}}}})",
       }) {
    SCOPED_TRACE(f);
    auto specs = load_index_specs(*c_);
    ASSERT_TRUE(specs);
    const Document filter = doc(f);
    PlannedQuery planned = plan_query(filter, **specs, nullptr);
    // With a collection scan the comparison below would only check the scan against itself.
    ASSERT_NE(plan_stage_name(planned.plan), "COLLSCAN") << planned.reason;
    auto docs = execute_plan(*c_, planned.plan, filter);
    ASSERT_TRUE(docs) << docs.error();
    EXPECT_EQ(sorted(id_texts(*docs)), sorted(scanned(*c_, f)));
  }
  // A zero radius still includes a point lying exactly on the centre.
  EXPECT_EQ(run(*c_, R"({"loc": {"$geoWithin": {"$centerSphere": [[0.0, 0.0], 0]}}})",
                PlanKind::GeoCenterSphereScan),
            Ids{"5"});
}

TEST_F(GeoSearchTest, CellScansReturnEachKeyOnceAndIgnoreForeignRows) {
  // The planted row sits in the index's own table under a key of two letters, and its value is the
  // id text of a real document, so accepting it could slip in a second "5".
  ASSERT_TRUE(c_->backend().apply("c.idx_loc_2dsphere", TxnOp::put(Bytes{'x', 'y'}, Bytes{'5'})));
  const auto cells = cap_cell_bound(0.0, 0.0, 2000.0);
  std::vector<uint64_t> twice = cells;
  // Each cell is now listed twice, yet each key must come back once. Documents 7, 9 and 10 lie far
  // outside the 2000 metre cap.
  twice.insert(twice.end(), cells.begin(), cells.end());
  auto keys = scan_geo_cells(*c_, "loc_2dsphere", twice);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(sorted(*keys), (Ids{"1", "2", "3", "4", "5", "6", "8"}));

  auto wrong = scan_geo_index(QueryPlan{CollectionScan{}}, *c_, Document());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "internal: not a geospatial execution plan");
}

TEST_F(IndexSearchTest, VectorPlanAppliesTheRestOfTheFilter) {
  IndexOptions options = of_type(IndexType::VectorSearch);
  options.vector_options.emplace().dimensions = 2;
  options.vector_options->indexing_method = "flat";
  Collection c = with(
      {R"({"_id": 1, "v": [1.0, 0.0], "tag": "x"})", R"({"_id": 2, "v": [0.9, 0.1], "tag": "y"})",
       R"({"_id": 3, "v": [0.0, 1.0], "tag": "x"})", R"({"_id": 4, "v": [0.8, 0.2], "tag": "x"})"},
      {make_index("v_vec", R"({"v": 1})", options)});
  // Integer components are converted; of the two nearest, only the one tagged x is kept.
  EXPECT_EQ(
      run(c, R"({"v": {"$vector": [1, 0], "$k": 2}, "tag": "x"})", PlanKind::VectorIndexSearch),
      Ids{"1"});
  // Document 4 lies nearer to the query than 3 but is listed after it: the results come in _id
  // order, not by distance.
  EXPECT_EQ(run(c, R"({"v": [1.0, 0.0]})", PlanKind::VectorIndexSearch), (Ids{"1", "2", "3", "4"}));
  // Three components against an index of two dimensions give an empty result, not an error.
  EXPECT_EQ(run(c, R"({"v": [1.0, 0.0, 0.0]})", PlanKind::VectorIndexSearch), Ids{});
}

TEST_F(IndexSearchTest, VectorNearWithAnotherFieldKeepsOnlyThatCategory) {
  // Forty unit vectors around the circle, off the axis so no two lie equally far from [1, 0];
  // categories x, y, z in turn. The five nearest to [1, 0] are 0, 39, 1, 38, 2.
  std::vector<std::string> docs;
  for (int i = 0; i < 40; ++i) {
    // Steps are 9 degrees with a 2.7 degree offset: document 0 sits at 2.7 degrees, 39 at -6.3, 1
    // at 11.7, 38 at -15.3 and 2 at 20.7. Of these five only 0 and 39 are multiples of three,
    // hence category x.
    const double angle = 2 * std::numbers::pi * (i + 0.3) / 40;
    char buf[160];
    std::snprintf(buf, sizeof buf, R"({"_id": %d, "vec": [%.17g, %.17g], "cat": "%c"})", i,
                  std::cos(angle), std::sin(angle), "xyz"[i % 3]);
    docs.push_back(buf);
  }
  std::vector<const char*> raw;
  for (const auto& d : docs) raw.push_back(d.c_str());
  for (const char* method : {"flat", "hnsw"}) {
    SCOPED_TRACE(method);
    // Each method gets its own database file, because the updates below change the documents the
    // expected ids rest on.
    testing::FileDb file;
    Database database(file.db());
    Collection c = *database.collection("c");
    std::vector<Document> parsed;
    for (const char* d : raw) parsed.push_back(doc(d));
    insert(c, std::move(parsed));
    IndexOptions options = of_type(IndexType::VectorSearch);
    options.vector_options.emplace().dimensions = 2;
    options.vector_options->indexing_method = method;
    create_index(c, make_index("vec_1", R"({"vec": 1})", options));

    const char* filter = R"({"vec": {"$near": [1.0, 0.0], "$k": 5}, "cat": "x"})";
    const VectorIndexCache& cache = vector_index_cache();
    // The cache outlives one pass of the loop, so builds are counted from here. Reading the
    // counter after create_index shows that the first search does the building.
    const size_t builds = cache.builds();
    EXPECT_EQ(run(c, filter, PlanKind::VectorIndexSearch), (Ids{"0", "39"}));
    EXPECT_EQ(cache.builds(), builds + 1);
    // An unchanged collection is searched through the index already built.
    EXPECT_EQ(run(c, filter, PlanKind::VectorIndexSearch), (Ids{"0", "39"})) << "searched again";
    EXPECT_EQ(cache.builds(), builds + 1);
    // A write moves document 21 (category x) onto the query: the next search sees it.
    ASSERT_TRUE(
        update(c, UpdateRequest{doc(R"({"_id": 21})"), doc(R"({"$set": {"vec": [1.0, 0.0]}})")}));
    // Document 21 takes one of the five places and pushes out 2, leaving 21, 0, 39, 1 and 38.
    EXPECT_EQ(run(c, filter, PlanKind::VectorIndexSearch), (Ids{"0", "21", "39"}));
    EXPECT_EQ(cache.builds(), builds + 2);
    ASSERT_TRUE(update(c, UpdateRequest{doc(R"({"_id": 21})"), doc(R"({"$set": {"cat": "y"}})")}));
    // Document 21 still takes one of the five places by its vector, but as a y it is now filtered
    // out.
    EXPECT_EQ(run(c, filter, PlanKind::VectorIndexSearch), (Ids{"0", "39"}));
    // Inside a buffered transaction the search sees the transaction's own writes.
    ASSERT_TRUE(c.backend().begin_transaction());
    ASSERT_TRUE(
        update(c, UpdateRequest{doc(R"({"_id": 3})"), doc(R"({"$set": {"vec": [1.0, 0.0]}})")}));
    EXPECT_EQ(run(c, filter, PlanKind::VectorIndexSearch), (Ids{"0", "3", "39"}));
    ASSERT_TRUE(c.backend().abort_transaction());
    // After the abort document 3 is back at its old place, so an index built from the
    // transaction's writes must not answer this search.
    EXPECT_EQ(run(c, filter, PlanKind::VectorIndexSearch), (Ids{"0", "39"}));
  }
}

}  // namespace
}  // namespace nimbat::engine
