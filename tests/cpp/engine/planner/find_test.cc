// The find entry points and streaming cursors over a real tarn file.
#include "engine/planner/find.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson/codec.h"
#include "engine/planner/executor.h"
#include "engine/planner/planner.h"
#include "planner_fixture.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::id_texts;
using testing::make_index;

class FindTest : public testing::PlannerDbTest {
 protected:
  // Ten documents: _id 0..9 (Int32 below 5, Int64 from 5), a = 9 - _id, b = _id % 3.
  Collection ten(bool index_a, std::string_view name = "c") {
    Collection c = open(name);
    std::vector<Document> docs;
    for (int i = 0; i < 10; ++i) {
      Document d;
      d.append("_id", i < 5 ? Value(int32_t{i}) : Value(int64_t{i}));
      d.append("a", Value(int32_t{9 - i}));
      d.append("b", Value(int32_t{i % 3}));
      docs.push_back(std::move(d));
    }
    insert(c, std::move(docs));
    // The index is built after the insert, over rows already stored. `a` falls as `_id` rises, so
    // index order and collection order are opposites and the ids alone show which one a test got.
    if (index_a) create_index(c, make_index("a_1", R"({"a": 1})"));
    return c;
  }

  std::vector<Document> find(Collection& c, const char* filter, FindOptions options) {
    auto docs = find_with_options(c, doc(filter), options);
    EXPECT_TRUE(docs) << docs.error();
    return docs ? *docs : std::vector<Document>();
  }

  std::vector<Document> drain(FindCursor& cursor) {
    std::vector<Document> out;
    // `next` has three outcomes: an error, an empty optional at the end, or a document. An error
    // is recorded and also ends the loop, so a failed cursor cannot spin here.
    while (true) {
      auto next = cursor.next();
      EXPECT_TRUE(next) << next.error();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    return out;
  }
};

TEST_F(FindTest, SortSkipLimitWithAndWithoutAnIndex) {
  // Both rounds expect the same lists. The index path is the delicate one: a scan cut at the limit
  // of 5 before the skip of 2 would leave only three documents.
  for (bool index_a : {true, false}) {
    SCOPED_TRACE(index_a ? "sorted index scan" : "collection scan and sort");
    Collection c = ten(index_a, index_a ? "indexed" : "plain");
    FindOptions options;
    options.sort = doc(R"({"a": 1})");
    options.skip = 2;
    options.limit = 5;
    // a ascending is _id descending: skip a = 0, 1 and keep a = 2 .. 6.
    EXPECT_EQ(id_texts(find(c, "{}", options)),
              (std::vector<std::string>{"7", "6", "5", "4", "3"}));
    // The limit of 5 still holds, but only a = 8 and 9 are left after the skip. A skip past the
    // end gives an empty list, not an error.
    options.skip = 8;
    EXPECT_EQ(id_texts(find(c, "{}", options)), (std::vector<std::string>{"1", "0"}));
    options.skip = 20;
    EXPECT_TRUE(find(c, "{}", options).empty());
  }
}

TEST_F(FindTest, LimitZeroOrNegativeKeepsEverything) {
  Collection c = ten(false);
  for (int64_t limit : {0, -3}) {
    FindOptions options;
    options.limit = limit;
    EXPECT_EQ(find(c, "{}", options).size(), 10u);
  }
  FindOptions one;
  one.limit = 1;
  EXPECT_EQ(id_texts(find(c, R"({"b": 2})", one)), std::vector<std::string>{"2"});
}

struct ProjectionCase {
  std::string projection;
  std::string expected;
};

TEST_F(FindTest, Projections) {
  Collection c = open();
  insert(c, {doc(R"({"_id": 1, "a": 5, "b": "x", "x": {"y": 3}})")});
  // What a value does depends on its kind and its neighbours. Beside `a`: 0, `b`: 1 sets `b` to
  // the constant 1 instead of keeping "x". The double in `a`: 1.0 is a constant as well, so 1.0
  // replaces the stored 5. `x.y` comes out as one flat field of that name, and "$a" copies the
  // value of `a`. Included fields follow the projection's order, `b` before `a`, with `_id` first.
  const std::vector<ProjectionCase> cases = {
      {R"({"a": 1})", R"({"_id": 1, "a": 5})"},
      {R"({"a": 1, "_id": 0})", R"({"a": 5})"},
      {R"({"a": 0})", R"({"_id": 1, "b": "x", "x": {"y": 3}})"},
      {R"({"a": 0, "b": 1})", R"({"_id": 1, "b": 1, "x": {"y": 3}})"},
      {R"({"x.y": 1})", R"({"_id": 1, "x.y": 3})"},
      {R"({"b": 1, "a": true, "n": "$a"})", R"({"_id": 1, "b": "x", "a": 5, "n": 5})"},
      {R"({"_id": 0, "a": 1.0})", R"({"a": 1.0})"},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p.projection);
    FindOptions options;
    options.projection = doc(p.projection);
    auto got = find(c, "{}", options);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], doc(p.expected));
  }
  FindOptions bad;
  bad.projection = doc(R"({"a": {"$noSuchOperator": 1}})");
  auto failed = find_with_options(c, Document(), bad);
  ASSERT_FALSE(failed);
  // The expression's own error, kind and text, not a flattened copy.
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::QueryFailure);
  ASSERT_NE(failed.error().query_error(), nullptr);
  EXPECT_EQ(failed.error().to_string(), failed.error().query_error()->to_string());
}

// explain_find runs the plan find runs and counts what it read: never the whole index or table
// when the plan reads less.
TEST_F(FindTest, ExplainCountsWhatThePlanThatRanRead) {
  Collection c = ten(true);
  // With `a` and `b` both indexed, each branch of the `$or` can be answered from an index. For a =
  // 3 with b = 1 the planner has a choice: one key examined means `a_1`, as b = 1 has three rows
  // (`_id` 1, 4 and 7).
  create_index(c, make_index("b_1", R"({"b": 1})"));
  // The counts can be worked out by hand. a = 1 is `_id` 8 and b = 2 is `_id` 2, 5 and 8, so the
  // union reads 1 + 3 = 4 keys and 4 documents but returns 3. a = 3 is `_id` 6 with b = 0, so
  // adding b = 1 costs one read and returns nothing.
  struct Case {
    const char* filter;
    std::optional<PlanKind> plan;  // none: the `_id` lookup
    uint64_t keys, documents, returned;
  } cases[] = {
      {R"({"a": 3})", PlanKind::IndexEqualitySeek, 1, 1, 1},
      {R"({"a": {"$gte": 7}})", PlanKind::IndexRangeScan, 3, 3, 3},
      {R"({"a": 3, "b": 1})", PlanKind::IndexEqualitySeek, 1, 1, 0},
      {R"({"_id": 4})", std::nullopt, 1, 1, 1},
      {R"({"_id": {"$numberLong": "7"}})", std::nullopt, 1, 1, 1},  // Int32 7 is looked up too
      {R"({"_id": 42})", std::nullopt, 0, 0, 0},
      {R"({"c": 1})", PlanKind::CollectionScan, 0, 10, 0},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", PlanKind::OrUnion, 4, 4, 3},  // _id 8 in both
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.filter);
    auto explained = explain_find(c, doc(k.filter));
    ASSERT_TRUE(explained) << explained.error();
    ASSERT_EQ(explained->planned.has_value(), k.plan.has_value());
    if (k.plan) {
      EXPECT_EQ(explained->planned->plan.kind(), *k.plan);
    }
    EXPECT_EQ(explained->keys_examined, k.keys);
    EXPECT_EQ(explained->documents_examined, k.documents);
    EXPECT_EQ(explained->documents_returned, k.returned);
  }
}

TEST_F(FindTest, CoveredProjectionKeepsIdFirstWithItsStoredKind) {
  Collection c = open();
  insert(c, {doc(R"({"_id": {"$oid": "0123456789abcdef01234567"}, "a": 5, "b": 1})"),
             doc(R"({"_id": {"$numberLong": "7"}, "a": 5})"), doc(R"({"_id": 3, "a": 6})")});
  create_index(c, make_index("a_1", R"({"a": 1})"));
  const Document projection = doc(R"({"a": 1})");
  auto specs = load_index_specs(c);
  ASSERT_TRUE(specs);
  // Confirms that an index-only plan is in play; otherwise the results below could come from the
  // stored documents and say nothing about ids rebuilt from the index.
  ASSERT_EQ(plan_query(doc(R"({"a": 5})"), **specs, &projection).plan.kind(),
            PlanKind::CoveringIndexScan);
  FindOptions options;
  options.projection = projection;
  // The covering plan itself gives `_id` after the index fields, as the executor's tests check.
  // find has to deliver it first, still an ObjectId or Int64 as stored.
  auto got = find(c, R"({"a": 5})", options);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], doc(R"({"_id": {"$oid": "0123456789abcdef01234567"}, "a": 5})"));
  EXPECT_EQ(got[1], doc(R"({"_id": {"$numberLong": "7"}, "a": 5})"));
  // A filter field outside the index rules the covering scan out; the result is the same.
  auto planned = plan_query(doc(R"({"a": 5, "b": 1})"), **specs, &projection);
  EXPECT_EQ(planned.plan.kind(), PlanKind::IndexEqualitySeek);
  EXPECT_EQ(find(c, R"({"a": 5, "b": 1})", options),
            std::vector<Document>{doc(R"({"_id": {"$oid": "0123456789abcdef01234567"}, "a": 5})")});
}

TEST_F(FindTest, SortOnAFieldOutsideACoveredProjection) {
  Collection c = ten(true);
  FindOptions options;
  options.projection = doc(R"({"a": 1})");
  // `b` is neither in the index nor in the projection, so it must be read and sorted on before the
  // projection drops it. a >= 2 keeps `_id` 0 to 7. b = 2 comes first with `_id` 5 (a = 4) and 2
  // (a = 7), then b = 1 with 7, 4, 1, then b = 0 with 6, 3, 0.
  options.sort = doc(R"({"b": -1, "a": 1})");
  auto got = find(c, R"({"a": {"$gte": 2}})", options);
  EXPECT_EQ(id_texts(got), (std::vector<std::string>{"5", "2", "7", "4", "1", "6", "3", "0"}));
  options.sort = doc(R"({"a": -1})");
  options.limit = 2;
  EXPECT_EQ(find(c, R"({"a": {"$gte": 2}})", options),
            (std::vector<Document>{doc(R"({"_id": 0, "a": 9})"), doc(R"({"_id": 1, "a": 8})")}));
}

TEST_F(FindTest, FindOneTakesTheFirstInPlanOrder) {
  Collection c = ten(false);
  auto first = find_one_document(c, Document());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(*(*first)->get("_id"), Value(int32_t{0}));
  // Finding nothing is a success that holds an empty optional, which a caller must tell apart from
  // an error.
  auto none = find_one_document(c, doc(R"({"a": 100})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  create_index(c, make_index("a_1", R"({"a": 1})"));
  // The new index changes the answer: a >= 3 now starts at a = 3, `_id` 6, where a walk in `_id`
  // order would meet `_id` 0 with a = 9 first.
  auto by_index = find_one_document(c, doc(R"({"a": {"$gte": 3}})"));
  ASSERT_TRUE(by_index && *by_index);
  EXPECT_EQ(*(*by_index)->get("a"), Value(int32_t{3})) << "index key order";
}

TEST_F(FindTest, CursorStreamsInIndexOrderOrIdOrder) {
  Collection c = ten(true);
  // `open()` without a name gives another handle on the collection "c" that `ten` fills by
  // default. The cursor gets that handle, and the test keeps `c` for its later calls.
  auto with_index = open_find_iterator(open(), doc(R"({"a": {"$lt": 4}})"));
  ASSERT_TRUE(with_index) << with_index.error();
  EXPECT_EQ(id_texts(drain(*with_index)), (std::vector<std::string>{"9", "8", "7", "6"}));
  auto all = find_matching_documents(c, doc(R"({"b": {"$gte": 0}})"));
  ASSERT_TRUE(all);
  EXPECT_EQ(id_texts(*all),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST_F(FindTest, IndexRowsOfMissingDocumentsAreDamage) {
  Collection c = ten(true);
  // Remove two documents' rows behind the index's back.
  for (const char* id : {"7", "8"}) {
    // Writing through the backend touches only the document row, so `a_1` keeps its entries for
    // both ids. The row key is the `_id` as text, here a single character.
    ASSERT_TRUE(c.backend().apply("c", TxnOp::remove(Bytes(id, id + 1))));
  }
  auto expect_corrupted = [](const EngineError& error) {
    EXPECT_EQ(error.kind(), EngineError::Kind::Storage) << error;
    ASSERT_NE(error.backend(), nullptr);
    EXPECT_TRUE(error.backend()->is_corrupted()) << error;
    EXPECT_NE(error.to_string().find("names the document '8'"), std::string::npos) << error;
  };
  // In index order a = 0, 1, 2, 3 is `_id` 9, 8, 7, 6. The cursor can hand out 9 before it meets
  // the entry for the removed 8, and must then fail instead of skipping it. The error names 8
  // because that is the first gap met.
  auto cursor = open_find_iterator(open(), doc(R"({"a": {"$lte": 3}})"));
  ASSERT_TRUE(cursor);
  auto first = cursor->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(*(*first)->get("_id"), Value(int64_t{9}));
  auto second = cursor->next();
  ASSERT_FALSE(second);
  expect_corrupted(second.error());
  auto seek = find_matching_documents(c, doc(R"({"a": 1})"));
  ASSERT_FALSE(seek);
  expect_corrupted(seek.error());
  FindOptions sorted;
  sorted.sort = doc(R"({"a": 1})");
  sorted.limit = 3;
  auto by_index = find_with_options(c, Document(), sorted);
  ASSERT_FALSE(by_index);
  EXPECT_TRUE(by_index.error().backend() && by_index.error().backend()->is_corrupted());
}

// Documents an open transaction wrote are found behind the index rows it wrote with them.
TEST_F(FindTest, IndexRowsOfTheOpenTransactionFindTheirDocuments) {
  Collection c = ten(true);
  ASSERT_TRUE(c.backend().begin_transaction());
  // The document is not committed when the query runs. Its a = -1 is below all the others, so 10
  // comes first and 9, with a = 0, second.
  ASSERT_TRUE(insert_one(c, doc(R"({"_id": 10, "a": -1})"), true));
  auto found = find_matching_documents(c, doc(R"({"a": {"$lt": 1}})"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(id_texts(*found), (std::vector<std::string>{"10", "9"}));
  ASSERT_TRUE(c.backend().abort_transaction());
}

TEST_F(FindTest, UnionPlansRunWhenTheCursorOpens) {
  Collection c = ten(true);
  create_index(c, make_index("b_1", R"({"b": 1})"));
  // The second branch's matcher error shows as soon as a document reaches it.
  auto failed =
      open_find_iterator(open(), doc(R"({"$or": [{"a": 1}, {"b": 2, "x": {"$bad": 1}}]})"));
  // The failure appears at opening, before any `next`, because the union is worked out there in
  // full. A plan that streams reports a matcher error from `next`, as the stream test below shows.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Query);
  auto ok = open_find_iterator(open(), doc(R"({"$or": [{"a": 1}, {"b": 2}]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(id_texts(drain(*ok)), (std::vector<std::string>{"8", "2", "5"}));
}

TEST_F(FindTest, StreamErrorsBecomeQueryErrorsAndTheStreamGoesOn) {
  Collection c = ten(false);
  // $bad is only reached for documents whose b is 1.
  auto cursor = open_find_iterator(std::move(c), doc(R"({"$or": [{"b": 0}, {"x": {"$bad": 1}}]})"));
  ASSERT_TRUE(cursor);
  DocumentStreamPtr stream = find_cursor_stream(std::move(*cursor));
  EXPECT_EQ(stream->size_hint().lower, 0u);
  EXPECT_FALSE(stream->size_hint().upper.has_value());
  int docs = 0;
  int errors = 0;
  while (auto item = stream->next()) {
    if (*item) {
      ++docs;
    } else {
      ++errors;
      // The engine's error travels whole: its kind and its display text.
      ASSERT_EQ(item->error().kind(), QueryError::Kind::Engine);
      EXPECT_EQ(item->error().engine()->kind(), EngineError::Kind::Query);
      EXPECT_TRUE(item->error().to_string().starts_with("Query error: ")) << item->error();
    }
  }
  // b = 0 holds for `_id` 0, 3, 6 and 9, which match on the first branch and never reach `$bad`.
  // The other six, with b of 1 or 2, fail on it, and each error leaves the stream able to go on.
  EXPECT_EQ(docs, 4);
  EXPECT_EQ(errors, 6);
}

// Every item of a cursor through next_bytes, until the end or the first error (its text).
struct ByteItems {
  std::vector<Document> docs;
  std::string error;
};

ByteItems drain_bytes(FindCursor& cursor) {
  ByteItems out;
  while (true) {
    auto next = cursor.next_bytes();
    if (!next) {
      // Documents gathered before the error stay in `docs`, so comparing two results covers both
      // how far a cursor got and why it stopped.
      out.error = next.error().to_string();
      return out;
    }
    if (!*next) return out;
    auto decoded = bson::decode(**next);
    EXPECT_TRUE(decoded);
    if (!decoded) return out;
    std::vector<uint8_t> again;
    EXPECT_TRUE(bson::encode(*decoded, again));
    EXPECT_EQ(again, **next) << "the stored document's bytes, as encoding gives them";
    out.docs.push_back(std::move(*decoded));
  }
}

// The same cursor through next, until the end or the first error (its text).
ByteItems drain_documents(FindCursor& cursor) {
  ByteItems out;
  while (true) {
    auto next = cursor.next();
    if (!next) {
      out.error = next.error().to_string();
      return out;
    }
    if (!*next) return out;
    out.docs.push_back(std::move(**next));
  }
}

TEST_F(FindTest, NextBytesGivesWhatNextGivesForEveryPlan) {
  Collection c = ten(true);
  for (const char* filter : {"{}", R"({"b": {"$gte": 1}})", R"({"a": {"$lt": 4}})",
                             R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"_id": 3})"}) {
    SCOPED_TRACE(filter);
    auto documents = open_find_iterator(open(), doc(filter));
    auto bytes = open_find_iterator(open(), doc(filter));
    ASSERT_TRUE(documents && bytes);
    const ByteItems expected = drain_documents(*documents);
    const ByteItems got = drain_bytes(*bytes);
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(id_texts(got.docs), id_texts(expected.docs));
    EXPECT_TRUE(got.docs == expected.docs);
  }
}

TEST_F(FindTest, NextBytesRefusesADamagedRowAsNextDoes) {
  Collection c = ten(false);
  // Row "4" holds a document whose second element has a kind BSON does not have.
  const Bytes damaged = {17, 0, 0, 0, 16, 'b', 0, 1, 0, 0, 0, 0x7e, 'c', 0, 1, 0, 0};
  ASSERT_TRUE(c.backend().apply("c", TxnOp::put(Bytes{'4'}, damaged)));
  // `b` comes before the damaged element, so the second filter could be decided without reading
  // that far. The row must be refused all the same, whichever way it is read.
  for (const char* filter : {"{}", R"({"b": {"$gte": 0}})"}) {
    SCOPED_TRACE(filter);
    auto documents = open_find_iterator(open(), doc(filter));
    auto bytes = open_find_iterator(open(), doc(filter));
    ASSERT_TRUE(documents && bytes);
    const ByteItems expected = drain_documents(*documents);
    const ByteItems got = drain_bytes(*bytes);
    // Without this check, two cursors that both overlooked the damage would agree with each other
    // and pass.
    EXPECT_FALSE(expected.error.empty());
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(id_texts(got.docs), id_texts(expected.docs));
  }
}

TEST(FindStreamingTest, FirstDocumentReadsFarLessThanTheCollection) {
  auto file = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  const std::string padding(900, 'x');
  {
    auto db = testing::open_instrumented(file, stats);
    ASSERT_TRUE(db);
    Database database(db);
    auto c = database.collection("c");
    ASSERT_TRUE(c);
    // Storing the spec and building the index succeed or fail as one. The collection is still
    // empty at this point, so the index rows come from the later insert.
    auto made = run_all_or_nothing(*c, [&](Collection& coll) -> Status<EngineError> {
      IndexSpec spec = make_index("a_1", R"({"a": 1})");
      NB_CHECK(store_index_spec(coll, spec));
      return build_index(coll, spec.name, spec.keys, spec.options);
    });
    ASSERT_TRUE(made);
    std::vector<Document> docs;
    for (int i = 0; i < 4000; ++i) {
      Document d;
      d.append("_id", Value(int32_t{i}));
      d.append("a", Value(int32_t{i % 100}));
      d.append("pad", Value(padding));
      docs.push_back(std::move(d));
    }
    ASSERT_TRUE(insert_many(*c, std::move(docs), true));
  }
  // About 950 bytes a document, 900 of them padding, makes 3,800,000 bytes, and the bound below is
  // a fiftieth of that, 76,000. Reading the whole collection before the first answer would exceed
  // it many times over.
  const uint64_t collection_bytes = 4000 * 950;

  for (const char* filter : {"{}", R"({"a": 42})", R"({"a": {"$gte": 10}})"}) {
    SCOPED_TRACE(filter);
    // A fresh open starts with an empty page cache, so every page the cursor needs is read.
    auto db = testing::open_instrumented(file, stats);
    ASSERT_TRUE(db);
    Database database(db);
    auto c = database.collection("c");
    ASSERT_TRUE(c);
    const uint64_t before = stats->bytes_read;
    auto cursor = open_find_iterator(std::move(*c), doc(filter));
    ASSERT_TRUE(cursor);
    auto first = cursor->next();
    ASSERT_TRUE(first && *first);
    const uint64_t read = stats->bytes_read - before;
    EXPECT_LT(read, collection_bytes / 50) << read << " bytes read for the first document";
  }
}

TEST(FindStorageFailureTest, StorageFailuresAreErrorsNotTheEnd) {
  auto file = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  {
    auto db = testing::open_instrumented(file, stats);
    Database database(db);
    auto c = database.collection("c");
    ASSERT_TRUE(c);
    std::vector<Document> docs;
    for (int i = 0; i < 2000; ++i) {
      Document d;
      d.append("_id", Value(int32_t{i}));
      d.append("pad", Value(std::string(500, 'y')));
      docs.push_back(std::move(d));
    }
    ASSERT_TRUE(insert_many(*c, std::move(docs), true));
  }
  auto db = testing::open_instrumented(file, stats);
  Database database(db);
  auto c = database.collection("c");
  ASSERT_TRUE(c);
  auto cursor = open_find_iterator(std::move(*c), Document());
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(cursor->next());
  stats->fail_reads = true;
  bool failed = false;
  // Pages already in memory may still serve some documents, so the failing read can come some
  // calls later. One of the 2000 documents is taken, which leaves 1999: if no read ever failed,
  // the last round would meet the end of the scan and the check inside would report it.
  for (int i = 0; i < 2000 && !failed; ++i) {
    auto next = cursor->next();
    if (!next) {
      failed = true;
      EXPECT_EQ(next.error().kind(), EngineError::Kind::Storage);
      // Through the match stream and back, the storage engine's own kind is still there.
      ASSERT_NE(next.error().backend(), nullptr);
      EXPECT_TRUE(next.error().backend()->is_storage_failure()) << next.error();
    } else {
      ASSERT_TRUE(next->has_value()) << "a failed read ended the scan as if it were the end";
    }
  }
  EXPECT_TRUE(failed);
  stats->fail_reads = false;
}

// When an index stands in for a sort, it gives exactly the order the sort itself would: entries
// other than +-1 read as the sort reads them.
TEST_F(FindTest, AnIndexStandsInForASortOnlyWithTheSortsOwnOrder) {
  std::vector<Document> docs;
  for (int i = 0; i < 12; ++i) {
    // Four documents share each value of `a` and the limit is 5, so the direction of `b` shows in
    // the result. Ascending on both, the (a, b) keys are (0, 2), (0, 5), (0, 8), (0, 11), (1, 1).
    docs.push_back(Document{
        {"_id", Value(int32_t{i})}, {"a", Value(int32_t{i % 3})}, {"b", Value(int32_t{11 - i})}});
  }
  Collection indexed = open("indexed");
  insert(indexed, docs);
  create_index(indexed, make_index("a_1_b_1", R"({"a": 1, "b": 1})"));
  Collection plain = open("plain");
  insert(plain, docs);
  // The double 1.0 and the Int64 -1 have to count as directions just as plain 1 and -1 do. "up" is
  // no number at all; with `a` ascending, this index can serve it only if it reads as ascending.
  for (const char* sort : {R"({"a": 1, "b": 1.0})", R"({"a": {"$numberLong": "-1"}})",
                           R"({"a": -1, "b": -1})", R"({"a": 1, "b": "up"})"}) {
    SCOPED_TRACE(sort);
    FindOptions options;
    options.sort = doc(sort);
    options.limit = 5;
    // Documents equal under the sort may come in any order: compare the sort keys.
    auto keys = [&](const std::vector<Document>& found) {
      std::vector<Value> out;
      for (const Document& d : found) {
        for (const auto& entry : *options.sort) out.push_back(*d.get(entry.key));
      }
      return out;
    };
    EXPECT_EQ(keys(find(indexed, "{}", options)), keys(find(plain, "{}", options)));
    auto specs = load_index_specs(indexed);
    ASSERT_TRUE(specs);
    // Equal results are not enough: if the planner had turned the index down, both collections
    // would have been sorted in memory and would agree anyway.
    EXPECT_EQ(plan_sort_order(Document(), **specs, nullptr, &*options.sort, 5).plan.kind(),
              PlanKind::SortedIndexScan);
  }
}

}  // namespace
}  // namespace nimbat::engine
