/*
 * Checks which plan the planner picks for a filter, given index definitions and, where a row sets
 * them, a projection or a sort with a limit. No database is opened: filters and key patterns are
 * parsed from JSON text and planned in memory, so each result depends on its inputs alone. Two
 * tables drive plan_query and plan_sort_order and compare kind, cost and reason, while the payload
 * tests look inside the chosen plan at bounds, keys and branches. The last table calls the
 * partial-filter check directly, because its answer decides whether a partial index may be
 * considered at all.
 */
#include "engine/planner/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/query/json.h"

namespace nimbat::engine {
namespace {

using testing::doc;

// The key pattern is parsed from text, which keeps both field order and number type. Order decides
// which field of a compound index comes first, and 1 and 1.0 become different BSON types.
IndexSpec index(std::string name, std::string_view keys, IndexOptions options = {}) {
  return IndexSpec{std::move(name), doc(keys), std::move(options)};
}

// Sets nothing but the partial filter, so such an index differs from a plain one only in when it
// may be used.
IndexSpec partial_index(std::string name, std::string_view keys, std::string_view partial) {
  IndexOptions options;
  options.partial_filter_expression = doc(partial);
  return index(std::move(name), keys, std::move(options));
}

// The declared type and the key pattern are set independently, which lets a row declare a type
// that its keys do not show, such as TwoDSphere over {"a": 1}.
IndexSpec typed_index(std::string name, std::string_view keys, IndexType type) {
  IndexOptions options;
  options.index_type = type;
  return index(std::move(name), keys, std::move(options));
}

// One planning question with its full expected answer. A row fails if the planner reaches the
// right kind of plan at another cost or for another reason, so changing a cost or a message in the
// planner means changing rows here.
struct PlanCase {
  std::string label;
  std::vector<IndexSpec> specs;
  std::string filter;
  std::string projection;  // empty: none
  PlanKind kind;
  // Compared exactly. Lower costs win between competing indexes, as with 10 for a seek against 15
  // for a bitmap scan.
  uint64_t cost;
  std::string reason;
};

// Rows with the same filter show what one change does. {"a": 5} on a_1 is a seek at 10; adding the
// projection {"a": 1} makes it a covering scan at 5, and adding "c" to that projection brings it
// back to 10. A range goes from 100 to 50 in the same way. Covering holds whether or not _id is
// excluded, and also with _id in the filter.
TEST(PlannerTest, ChoosesKindCostAndReason) {
  const IndexSpec a = index("a_1", R"({"a": 1})");
  const IndexSpec b = index("b_1", R"({"b": 1})");
  // Usable through its first field only: {"a": 1, "b": 2} seeks on a, while {"b": 2} alone falls
  // back to the collection scan.
  const IndexSpec ab = index("a_1_b_1", R"({"a": 1, "b": 1})");
  // Listed before a_1 in the rows where it loses, so those rows show that cost decides and not
  // position. Alone it also serves $in, for which an ordinary index has no plan.
  const IndexSpec a_bitmap = typed_index("a_bitmap", R"({"a": 1})", IndexType::Bitmap);
  // No index type is set here; the "2dsphere" value in the key pattern is what makes it a geo
  // index. The row that declares TwoDSphere over plain keys shows the reverse: it still gets an
  // ordinary equality seek.
  const IndexSpec loc = index("loc_2dsphere", R"({"loc": "2dsphere"})");
  // Holds only documents with status of at least 10, so the filter must prove that bound. {"$gte":
  // 20} does and {"$gte": 5} does not. {"$gt": 20} is refused as well, although it is narrower,
  // because the operator has to be the same.
  const IndexSpec status = partial_index("a_partial", R"({"a": 1})", R"({"status": {"$gte": 10}})");
  IndexOptions prefix_options;
  prefix_options.index_type = IndexType::Prefix;
  // The options are passed by value, so this index keeps a copy without a prefix length and the
  // length set next does not reach it. Its expected reason reports the default of 16, even though
  // the probed text "abcdef" has only six characters.
  const IndexSpec name_prefix_default = index("name_pfx", R"({"name": 1})", prefix_options);
  prefix_options.prefix_options = PrefixOptions{4};
  const IndexSpec name_prefix_4 = index("name_pfx4", R"({"name": 1})", prefix_options);
  IndexOptions vector_options;
  vector_options.index_type = IndexType::VectorSearch;
  vector_options.vector_options.emplace().dimensions = 3;
  const IndexSpec vec = index("v_vec", R"({"v": 1})", vector_options);
  // emplace() builds fresh vector options in place of the old ones; v_vec already has its own copy
  // with 3 dimensions. With 0 dimensions the index offers no plan, so the same filter ends in a
  // collection scan.
  vector_options.vector_options.emplace().dimensions = 0;
  const IndexSpec vec0 = index("v_vec0", R"({"v": 1})", vector_options);
  // Serves $text alone. A plain equality on body does not use it, since the "text" key is not an
  // ordinary ordered key.
  const IndexSpec text = index("body_text", R"({"body": "text"})");

  // Names the field and not the index, so rows using a_1 and rows using a_1_b_1 can share it.
  const std::string eq_a = "Equality query on indexed field 'a'";
  // Expected when the filter has conditions but no index yields a candidate. An empty filter and
  // the $or fallbacks have reasons of their own, which tells these ways into a collection scan
  // apart.
  const std::string none = "No suitable index found";
  // Two groups do not follow plain cost order. An $or union costs 200 with one branch or two, not
  // the sum of its seeks (10 or 20), and it is taken even where the outer field b could be sought
  // at 10. A $vector query takes the vector plan at 30 over that same seek, whereas a plain array
  // value competes on cost and loses to it. Unusable geo arguments, such as a negative radius or a
  // LineString to search within, lead to a collection scan and not to an error.
  const std::vector<PlanCase> cases = {
      {"empty filter ignores indexes",
       {a},
       "{}",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       "Empty query requires full collection scan"},
      {"equality", {a}, R"({"a": 5})", "", PlanKind::IndexEqualitySeek, 10, eq_a},
      {"$eq is equality", {a}, R"({"a": {"$eq": 5}})", "", PlanKind::IndexEqualitySeek, 10, eq_a},
      {"range beside another operator",
       {a},
       R"({"a": {"$gt": 1, "$ne": 3}})",
       "",
       PlanKind::IndexRangeScan,
       100,
       "Range query on indexed field 'a'"},
      {"$in has no index plan",
       {a},
       R"({"a": {"$in": [1, 2]}})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"document without operators",
       {a},
       R"({"a": {"x": 1}})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"$eq beside another key is not equality",
       {a},
       R"({"a": {"$eq": 5, "$ne": 4}})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"compound index serves its first field",
       {ab},
       R"({"a": 1, "b": 2})",
       "",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"compound index ignores later fields",
       {ab},
       R"({"b": 2})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"covering equality",
       {a},
       R"({"a": 5})",
       R"({"a": 1})",
       PlanKind::CoveringIndexScan,
       5,
       "Covering index on 'a' (no document fetch needed)"},
      {"covering without _id",
       {a},
       R"({"a": 5})",
       R"({"a": 1, "_id": 0})",
       PlanKind::CoveringIndexScan,
       5,
       "Covering index on 'a' (no document fetch needed)"},
      {"covering range",
       {a},
       R"({"a": {"$lt": 3}})",
       R"({"a": 1})",
       PlanKind::CoveringIndexScan,
       50,
       "Covering index range scan on 'a' (no document fetch needed)"},
      {"projection outside the index",
       {a},
       R"({"a": 5})",
       R"({"a": 1, "c": 1})",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"exclusion projection never covers",
       {a},
       R"({"a": 5})",
       R"({"a": 0})",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"covering needs every filter field in the index",
       {a},
       R"({"a": 5, "c": 1})",
       R"({"a": 1})",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"a filter on _id can be covered",
       {a},
       R"({"a": 5, "_id": 3})",
       R"({"a": 1})",
       PlanKind::CoveringIndexScan,
       5,
       "Covering index on 'a' (no document fetch needed)"},
      {"an exclusion beside an inclusion never covers",
       {a},
       R"({"a": 5})",
       R"({"a": 1, "b": 0})",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"an expression never covers",
       {a},
       R"({"a": 5})",
       R"({"a": "$c"})",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"covering $in has no candidate",
       {a},
       R"({"a": {"$in": [1]}})",
       R"({"a": 1})",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"equality seek beats bitmap",
       {a_bitmap, a},
       R"({"a": 5})",
       "",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"bitmap takes any value form",
       {a_bitmap},
       R"({"a": {"$in": [1, "x"]}})",
       "",
       PlanKind::BitmapIndexScan,
       15,
       "Bitmap index 'a_bitmap' on field 'a'"},
      {"covering beats bitmap",
       {a_bitmap, a},
       R"({"a": 5})",
       R"({"a": 1})",
       PlanKind::CoveringIndexScan,
       5,
       "Covering index on 'a' (no document fetch needed)"},
      {"ties keep the earlier index",
       {ab, a},
       R"({"a": 5})",
       "",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"$or union",
       {a, b},
       R"({"$or": [{"a": 1}, {"b": 2}]})",
       "",
       PlanKind::OrUnion,
       200,
       "Union of indexed $or branches"},
      {"$or branch without index",
       {a},
       R"({"$or": [{"a": 1}, {"b": 2}]})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       "$or branch falls back to collection scan"},
      {"empty $or",
       {a},
       R"({"$or": []})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       "Empty $or"},
      {"$or of non-documents",
       {a},
       R"({"$or": [1]})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       "$or requires array of documents"},
      {"$or branch takes the outer fields",
       {b},
       R"({"b": 1, "$or": [{"a": 1}]})",
       "",
       PlanKind::OrUnion,
       200,
       "Union of indexed $or branches"},
      {"$or that is not an array is a plain key",
       {a},
       R"({"$or": 1, "a": 2})",
       "",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"partial filter implied",
       {status},
       R"({"status": {"$gte": 20}, "a": 1})",
       "",
       PlanKind::IndexEqualitySeek,
       10,
       eq_a},
      {"partial filter operator differs",
       {status},
       R"({"status": {"$gt": 20}, "a": 1})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"partial filter bound too low",
       {status},
       R"({"status": {"$gte": 5}, "a": 1})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"partial filter field missing",
       {status},
       R"({"a": 1})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"prefix default probe",
       {name_prefix_default},
       R"({"name": "abcdef"})",
       "",
       PlanKind::PrefixIndexScan,
       80,
       "Prefix index 'name_pfx' (prefix_length=16)"},
      {"prefix probe length",
       {name_prefix_4},
       R"({"name": "abcdef"})",
       "",
       PlanKind::PrefixIndexScan,
       80,
       "Prefix index 'name_pfx4' (prefix_length=4)"},
      {"vector",
       {vec},
       R"({"v": [1, 2, 3]})",
       "",
       PlanKind::VectorIndexSearch,
       30,
       "Vector index 'v_vec' on field 'v'"},
      {"a $vector query takes the vector plan before a cheaper index",
       {b, vec},
       R"({"b": 1, "v": {"$vector": [1, 2, 3], "$k": 2}})",
       "",
       PlanKind::VectorIndexSearch,
       30,
       "Vector index 'v_vec' on field 'v'"},
      {"a plain vector value competes on cost",
       {b, vec},
       R"({"b": 1, "v": [1, 2, 3]})",
       "",
       PlanKind::IndexEqualitySeek,
       10,
       "Equality query on indexed field 'b'"},
      {"vector without dimensions",
       {vec0},
       R"({"v": [1, 2, 3]})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"declared 2dsphere over plain keys",
       {typed_index("a_geo", R"({"a": 1})", IndexType::TwoDSphere)},
       R"({"a": 5})",
       "",
       PlanKind::IndexEqualitySeek,
       10,
       "Equality query on indexed field 'a'"},
      {"text",
       {text},
       R"({"$text": {"$search": "pie"}})",
       "",
       PlanKind::TextIndexSearch,
       50,
       "Text index 'body_text'"},
      {"text index without $text",
       {text},
       R"({"body": "pie"})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"$near array",
       {loc},
       R"({"loc": {"$near": [1, 2]}})",
       "",
       PlanKind::GeoNearScan,
       50,
       "$near / $nearSphere on 2dsphere field 'loc'"},
      {"$centerSphere in $and",
       {loc},
       R"({"$and": [{"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 0.1]}}}]})",
       "",
       PlanKind::GeoCenterSphereScan,
       55,
       "$geoWithin $centerSphere on 2dsphere field 'loc'"},
      {"negative radius",
       {loc},
       R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], -1]}}})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
      {"$geoIntersects",
       {loc},
       R"({"loc": {"$geoIntersects": {"$geometry": {"type": "Polygon", "coordinates":
           [[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0], [0.0, 0.0]]]}}}})",
       "",
       PlanKind::GeoShapeScan,
       58,
       "$geoIntersects on 2dsphere field 'loc'"},
      {"$geoWithin $geometry",
       {loc},
       R"({"loc": {"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates":
           [[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0], [0.0, 0.0]]]}}}})",
       "",
       PlanKind::GeoShapeScan,
       58,
       "$geoWithin $geometry on 2dsphere field 'loc'"},
      {"unsupported geometry",
       {loc},
       R"({"loc": {"$geoWithin": {"$geometry": {"type": "LineString", "coordinates": [[0.0, 0.0], [1.0, 1.0]]}}}})",
       "",
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty string stands for no projection, which reaches the planner as a null pointer and
    // not as an empty document. The named local keeps the document alive while the planner reads
    // it.
    const bson::Document projection = c.projection.empty() ? bson::Document() : doc(c.projection);
    const PlannedQuery planned =
        plan_query(doc(c.filter), c.specs, c.projection.empty() ? nullptr : &projection);
    // These are EXPECT checks, so a wrong row reports all three differences and the rows after it
    // still run.
    EXPECT_EQ(planned.plan.kind(), c.kind);
    EXPECT_EQ(planned.cost, c.cost);
    EXPECT_EQ(planned.reason, c.reason);
  }
}

// Looks at what a plan carries besides its kind. Each get_if is followed by an ASSERT on null,
// since it returns null when the plan holds another alternative.
TEST(PlannerTest, PlanPayloads) {
  const IndexSpec a = index("a_1", R"({"a": 1})");
  const IndexSpec b = index("b_1", R"({"b": 1})");

  auto seek = plan_query(doc(R"({"a": {"$eq": 5}})"), std::vector{a}, nullptr);
  const auto* s = seek.plan.get_if<IndexEqualitySeek>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->index_name, "a_1");
  EXPECT_EQ(s->keys, doc(R"({"a": 1})"));
  // The operator form is unwrapped: {"a": {"$eq": 5}} arrives here as {"a": 5}, the same as a
  // plain equality. keys above is the index pattern, where 1 is a direction and not a value.
  EXPECT_EQ(s->equality, doc(R"({"a": 5})"));

  const bson::Document projection = doc(R"({"a": 1})");
  auto covering = plan_query(doc(R"({"a": {"$lt": 3}})"), std::vector{a}, &projection);
  const auto* c = covering.plan.get_if<CoveringIndexScan>();
  ASSERT_NE(c, nullptr);
  // A covering plan serves both equality and range, and the empty optional marks the range:
  // {"$lt": 3} has no single value to seek.
  EXPECT_FALSE(c->equality.has_value());
  EXPECT_EQ(c->projection, projection);

  // Branches are planned from the outer fields plus the branch's own, never as covering plans.
  auto unioned = plan_query(doc(R"({"x": 1, "$or": [{"a": 1}, {"b": 2, "x": 3}]})"),
                            std::vector{a, b}, &projection);
  const auto* u = unioned.plan.get_if<OrUnion>();
  ASSERT_NE(u, nullptr);
  // Must be fatal, because the lines below index both branches.
  ASSERT_EQ(u->branches.size(), 2u);
  ASSERT_NE(u->branches[0].get_if<IndexEqualitySeek>(), nullptr);
  // The outer {"x": 1} is merged into each branch. x has no index, so the first branch is planned
  // on a and the second on b, in the order they stand in the $or.
  EXPECT_EQ(u->branches[0].get_if<IndexEqualitySeek>()->index_name, "a_1");
  EXPECT_EQ(u->branches[1].get_if<IndexEqualitySeek>()->index_name, "b_1");
  EXPECT_EQ(plan_stage_name(unioned.plan), "OR_UNION");
  // Each branch has its own index, so the union as a whole reports none.
  EXPECT_FALSE(plan_index_name(unioned.plan).has_value());
}

// Follows the numbers of a geo query into the plan: coordinate order, distance limits and their
// defaults, and the change of unit for a radius.
TEST(PlannerTest, GeoPayloads) {
  const IndexSpec loc = index("loc_2dsphere", R"({"loc": "2dsphere"})");
  auto near = plan_query(doc(R"({"loc": {"$near": [1, 2]}})"), std::vector{loc}, nullptr);
  const auto* n = near.plan.get_if<GeoNearScan>();
  ASSERT_NE(n, nullptr);
  // Coordinates are read longitude first, so [1, 2] gives longitude 1 and latitude 2. Swapping
  // them would still produce a valid point, only in another place.
  EXPECT_EQ(n->longitude, 1);
  EXPECT_EQ(n->latitude, 2);
  // With no $maxDistance in the query the plan carries this default, while a missing $minDistance
  // stays unset and does not become 0.
  EXPECT_EQ(n->max_distance, 20000000);
  EXPECT_FALSE(n->min_distance.has_value());

  auto bounded = plan_query(
      doc(R"({"loc": {"$maxDistance": 9, "$near": {"$geometry": {"type": "Point", "coordinates": [1, 2]},
          "$maxDistance": 500, "$minDistance": 7}}})"),
      std::vector{loc}, nullptr);
  n = bounded.plan.get_if<GeoNearScan>();
  ASSERT_NE(n, nullptr);
  // The query gives $maxDistance twice, 9 beside $near and 500 inside it. The inner one wins.
  EXPECT_EQ(n->max_distance, 500);
  EXPECT_EQ(n->min_distance, 7);

  auto sphere =
      plan_query(doc(R"({"$and": [{"loc": {"$geoWithin": {"$centerSphere": [[3, 4], 0.1]}}}]})"),
                 std::vector{loc}, nullptr);
  const auto* cs = sphere.plan.get_if<GeoCenterSphereScan>();
  ASSERT_NE(cs, nullptr);
  // $centerSphere takes its radius in radians: 0.1 times an Earth radius of 6371000 metres is
  // 637100. The product is floating point, so the comparison allows for rounding. The condition is
  // found although it sits inside $and.
  EXPECT_DOUBLE_EQ(cs->radius_meters, 637100);
  EXPECT_EQ(cs->longitude, 3);
  EXPECT_EQ(plan_stage_name(sphere.plan), "GEO");
  EXPECT_EQ(plan_index_name(sphere.plan), "loc_2dsphere");

  // A point given with another geometry type has no near candidate.
  auto wrong = plan_query(
      doc(R"({"loc": {"$near": {"$geometry": {"type": "Polygon", "coordinates": [1, 2]}}}})"),
      std::vector{loc}, nullptr);
  // The geo index is the only one offered, so once it has no candidate the collection scan is all
  // that remains.
  EXPECT_EQ(wrong.plan.kind(), PlanKind::CollectionScan);
}

// Like PlanCase, with a sort and a limit in place of the projection.
struct SortCase {
  std::string label;
  std::vector<IndexSpec> specs;
  std::string filter;
  std::string sort;  // empty: none
  // Unset and 0 have the same outcome in these rows: no sorted index scan is chosen, even if the
  // index has the right order.
  std::optional<int64_t> limit;
  PlanKind kind;
  uint64_t cost;
  std::string reason;
};

// A sorted index scan costs twice the limit here: 20 for 10 rows, 14 for 7. It has to be strictly
// cheaper to replace another plan, so for {"a": 5} a limit of 3 gives 6 and beats the seek at 10,
// while a limit of 5 gives 10 and the seek stays.
TEST(PlannerTest, SortOrderWithLimit) {
  const IndexSpec a = index("a_1", R"({"a": 1})");
  IndexOptions vector_options;
  vector_options.index_type = IndexType::VectorSearch;
  vector_options.vector_options.emplace().dimensions = 3;
  const IndexSpec vec = index("v_vec", R"({"v": 1})", vector_options);
  // Walking an index backwards flips every direction at once. This one can give (1, 1) or (-1,
  // -1), but not the mixed sort {"a": 1, "b": -1}.
  const IndexSpec ab = index("a_1_b_1", R"({"a": 1, "b": 1})");
  // Read backwards, (1, -1) becomes (-1, 1), which is exactly the sort its row asks for.
  const IndexSpec ab_mixed = index("a_1_b_-1", R"({"a": 1, "b": -1})");
  const IndexSpec a_bitmap = typed_index("a_bitmap", R"({"a": 1})", IndexType::Bitmap);
  // Offered for the sort {"a": 1.0, "b": 1}. If the leading entry were simply dropped, b_1 would
  // seem to give the order; the row expects that it does not.
  const IndexSpec b = index("b_1", R"({"b": 1})");
  const IndexSpec c_ab = index("a_1.0_b_1", R"({"a": 1.0, "b": 1})");
  IndexOptions folded;
  folded.collation = doc(R"({"locale": "en", "strength": 2})");
  // Differs from a_1 only in its collation. Its keys are ordered by the collation's rules, so
  // walking them would not give the order that the sort asks for.
  const IndexSpec a_folded = index("a_folded", R"({"a": 1})", folded);
  // Most rows have an empty filter, so when no index gives the order the answer is the one
  // plan_query has for {}.
  const std::string empty = "Empty query requires full collection scan";
  // The number type of a direction matters. Int32 and Int64 values of 1 or -1 count as directions,
  // but {"a": -1.0} alone brings no sorted scan. After a usable first entry, {"b": 1.0} is
  // accepted if the index also orders by b, and {"b": "x"} on an index without b is not.
  const std::vector<SortCase> cases = {
      {"reverse",
       {a},
       "{}",
       R"({"a": -1})",
       10,
       PlanKind::SortedIndexScan,
       20,
       "Index 'a_1' provides sort order (reverse)"},
      {"forward",
       {a},
       "{}",
       R"({"a": 1})",
       7,
       PlanKind::SortedIndexScan,
       14,
       "Index 'a_1' provides sort order"},
      {"limit 0",
       {a},
       "{}",
       R"({"a": -1})",
       0,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"no limit",
       {a},
       "{}",
       R"({"a": -1})",
       std::nullopt,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"double direction is ignored",
       {a},
       "{}",
       R"({"a": -1.0})",
       10,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"mixed directions",
       {ab},
       "{}",
       R"({"a": 1, "b": -1})",
       10,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"compound index in reverse",
       {ab_mixed},
       "{}",
       R"({"a": -1, "b": 1})",
       10,
       PlanKind::SortedIndexScan,
       20,
       "Index 'a_1_b_-1' provides sort order (reverse)"},
      {"sort longer than the index",
       {a},
       "{}",
       R"({"a": 1, "b": 1})",
       10,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"bitmap never sorts",
       {a_bitmap},
       "{}",
       R"({"a": 1})",
       10,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"Int64 -1 sorts descending, so the reverse scan gives its order",
       {a},
       "{}",
       R"({"a": {"$numberLong": "-1"}})",
       10,
       PlanKind::SortedIndexScan,
       20,
       "Index 'a_1' provides sort order (reverse)"},
      {"an entry other than +-1 does not stop an index that orders by it",
       {ab},
       "{}",
       R"({"a": 1, "b": 1.0})",
       10,
       PlanKind::SortedIndexScan,
       20,
       "Index 'a_1_b_1' provides sort order"},
      {"an entry other than +-1 the index does not order by",
       {a},
       "{}",
       R"({"a": 1, "b": "x"})",
       10,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"Int64 1 is ascending",
       {a},
       "{}",
       R"({"a": {"$numberLong": "1"}})",
       10,
       PlanKind::SortedIndexScan,
       20,
       "Index 'a_1' provides sort order"},
      {"a sort entry the index cannot give",
       {b},
       "{}",
       R"({"a": 1.0, "b": 1})",
       10,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"collated keys are not in sort order",
       {a_folded},
       "{}",
       R"({"a": 1})",
       10,
       PlanKind::CollectionScan,
       COLLECTION_SCAN_COST,
       empty},
      {"a $vector query keeps its plan whatever the sort",
       {a, vec},
       R"({"v": {"$vector": [1, 2, 3]}})",
       R"({"a": 1})",
       2,
       PlanKind::VectorIndexSearch,
       30,
       "Vector index 'v_vec' on field 'v'"},
      {"sorted scan cheaper than seek",
       {a},
       R"({"a": 5})",
       R"({"a": 1})",
       3,
       PlanKind::SortedIndexScan,
       6,
       "Index 'a_1' provides sort order"},
      {"seek kept at equal cost",
       {a},
       R"({"a": 5})",
       R"({"a": 1})",
       5,
       PlanKind::IndexEqualitySeek,
       10,
       "Equality query on indexed field 'a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bson::Document sort = c.sort.empty() ? bson::Document() : doc(c.sort);
    // No projection is passed, so {"a": 5} is priced as a seek at 10 and not as a covering scan at
    // 5, which is what the two rows comparing it with the sorted scan depend on.
    const PlannedQuery planned =
        plan_sort_order(doc(c.filter), c.specs, nullptr, c.sort.empty() ? nullptr : &sort, c.limit);
    EXPECT_EQ(planned.plan.kind(), c.kind);
    EXPECT_EQ(planned.cost, c.cost);
    EXPECT_EQ(planned.reason, c.reason);
  }
  // The temporary that owns the sort document lives until the end of this statement, long enough
  // for the call. Nothing below may use that pointer.
  auto sorted = plan_sort_order(doc("{}"), std::vector{a}, nullptr,
                                std::make_unique<bson::Document>(doc(R"({"a": -1})")).get(), 10);
  const auto* s = sorted.plan.get_if<SortedIndexScan>();
  ASSERT_NE(s, nullptr);
  // The plan carries the limit and the direction itself: {"a": -1} over an ascending index means a
  // walk in reverse that may end after 10 rows.
  EXPECT_EQ(s->limit, 10);
  EXPECT_TRUE(s->reverse);
}

// The check may say no too often but must not say yes wrongly. A wrong no only costs the use of an
// index, while a wrong yes would lose documents that match the filter but were never put in the
// partial index.
TEST(PlannerTest, PartialFilterImplication) {
  struct Case {
    std::string partial;
    std::string filter;
    bool implied;
  };
  // Bounds are compared as numbers across types: {"$gt": 2} implies {"$gt": 1.5}. Equality is
  // stricter, as the 5 against 5.0 row shows. The form must match too: {"n": 5} does not imply
  // {"$gt": 1}, although 5 is greater than 1.
  const std::vector<Case> cases = {
      {"{}", R"({"a": 1})", true},
      {R"({"status": "A"})", R"({"status": "A", "x": 1})", true},
      {R"({"status": "A"})", R"({"status": "B"})", false},
      {R"({"n": 5})", R"({"n": 5.0})", false},  // structural: Int32 5 is not Double 5.0
      {R"({"n": {"$lt": 10}})", R"({"n": {"$lt": 3}})", true},
      {R"({"n": {"$lt": 10}})", R"({"n": {"$lt": 30}})", false},
      {R"({"n": {"$gt": 1.5}})", R"({"n": {"$gt": 2}})", true},
      {R"({"n": {"$exists": true}})", R"({"n": {"$exists": true}})", true},
      {R"({"n": {"$exists": true}})", R"({"n": {"$exists": false}})", false},
      {R"({"n": {"$gt": 1}})", R"({"n": 5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial + " / " + c.filter);
    // The key pattern {"a": 1} is the same in each row and most filters do not mention a, since
    // only the partial filter is weighed here and not whether the index suits the query.
    EXPECT_EQ(
        query_implies_partial_filter(partial_index("i", R"({"a": 1})", c.partial), doc(c.filter)),
        c.implied);
  }
}

}  // namespace
}  // namespace nimbat::engine
