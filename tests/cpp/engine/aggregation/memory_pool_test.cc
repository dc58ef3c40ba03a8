// The pool that the runs of many requests share: what the blocking stages hold is taken from it
// while they hold it and given back whatever way the run ends, a stage it refuses fails with its
// text, and $sort and $group under allowDiskUse spill rather than fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/aggregation/memory_budget.h"
#include "engine/aggregation/pipeline_fixture.h"

namespace nimbat::engine::testing {
namespace {

// 40 documents of 122 bytes with keys 0..39 in a scattered order: 4,880 bytes in all.
std::vector<Document> input() {
  std::vector<Document> out;
  for (int i = 0; i < 40; ++i) {
    out.push_back(Document{{"k", Value((i * 7) % 40)}, {"pad", Value(std::string(100, 'p'))}});
  }
  return out;
}

std::vector<int32_t> keys(const std::vector<Document>& docs, const char* field) {
  std::vector<int32_t> out;
  for (const auto& d : docs) out.push_back(d.get(field)->as<int32_t>());
  return out;
}

PipelineOptions pooled(MemoryPool& pool, bool allow_disk_use) {
  PipelineOptions o = limited(DEFAULT_MEMORY_LIMIT_BYTES, allow_disk_use);
  o.pool = &pool;
  return o;
}

TEST(MemoryPool, BlockingStagesTakeTheirRoomAndGiveItBackHoweverTheRunEnds) {
  SpillDirectory dir;
  // Every blocking stage that holds its input or builds from it, alone and nested in a $facet.
  const std::vector<std::pair<const char*, const char*>> stages = {
      {R"([{"$sort": {"k": 1}}])", "$sort"},
      {R"([{"$group": {"_id": "$k", "pad": {"$push": "$pad"}}}])", "$group"},
      {R"([{"$sort": {"k": 1}}, {"$limit": 30}])", "$sort"},
      {R"([{"$sample": {"size": 40}}])", "$sample"},
      {R"([{"$bucketAuto": {"groupBy": "$k", "buckets": 2, "output": {"p": {"$push": "$pad"}}}}])",
       "$bucketAuto"},
      {R"([{"$setWindowFields": {"sortBy": {"k": 1}, "output": {"n": {"$sum": 1}}}}])",
       "$setWindowFields"},
      {R"([{"$facet": {"a": [{"$match": {}}]}}])", "$facet"},
      {R"([{"$facet": {"a": [{"$group": {"_id": "$k", "p": {"$push": "$pad"}}}]}}])", "$facet"},
  };
  for (bool disk : {false, true}) {
    for (const auto& [pipeline, stage] : stages) {
      // Far too small for the input: refused, with the pool's text, and nothing left held.
      MemoryPool small(1000);
      auto refused = run(input(), pipeline, pooled(small, disk));
      if (disk && std::string(stage) == "$sort") {
        // It spills instead, as long as one document fits, and merges its runs as it is read.
        // ($group spills too, but its output list, as large as its input here, must be held.)
        ASSERT_TRUE(refused.has_value()) << pipeline << ": " << refused.error();
      } else {
        ASSERT_FALSE(refused.has_value()) << pipeline;
        EXPECT_TRUE(refused.error().pool_exhausted()) << pipeline << ": " << refused.error();
        EXPECT_EQ(refused.error().text(), stage) << pipeline;
      }
      EXPECT_EQ(small.held(), 0u) << pipeline;

      // Room enough: answered; the output of the last blocking stage is held until the next
      // stage (here the caller) takes it.
      MemoryPool ample(1 << 20);
      auto out = execute_pipeline(vec_stream(input()), docs(pipeline), pooled(ample, disk));
      ASSERT_TRUE(out.has_value()) << pipeline << ": " << out.error();
      EXPECT_GT(ample.held(), 0u) << pipeline;
      auto collected = collect_document_stream(std::move(*out));
      ASSERT_TRUE(collected.has_value()) << pipeline;
      EXPECT_FALSE(collected->empty()) << pipeline;
      EXPECT_EQ(ample.held(), 0u) << pipeline;
    }
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(MemoryPool, AnOutputLeftUnreadGivesItsRoomBackWhenDropped) {
  MemoryPool pool(1 << 20);
  auto out =
      execute_pipeline(vec_stream(input()), docs(R"([{"$sort": {"k": -1}}])"), pooled(pool, false));
  ASSERT_TRUE(out.has_value());
  const uint64_t whole = pool.held();
  EXPECT_EQ(whole, 40u * 122u);
  ASSERT_TRUE((*out)->next().has_value());
  EXPECT_EQ(pool.held(), whole - 122u);
  out->reset();
  EXPECT_EQ(pool.held(), 0u);
}

// Under allowDiskUse a pool with room for a few documents only makes $sort and $group spill
// often; their results are those of a run with room to spare, and the spill files go.
TEST(MemoryPool, SpillingStagesSpillWhenThePoolIsShortDownToOneDocumentAtATime) {
  SpillDirectory dir;
  // The group's output is four small documents (about 100 bytes), which fit where one input
  // document does.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([{"$sort": {"k": 1}}])", "k"},
      {R"([{"$sort": {"k": 1}}, {"$limit": 25}])", "k"},
      {R"([{"$group": {"_id": {"$mod": ["$k", 4]}, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}])",
       "_id"},
  };
  for (const auto& [pipeline, field] : cases) {
    auto expected = run(input(), pipeline, limited(DEFAULT_MEMORY_LIMIT_BYTES, true));
    ASSERT_TRUE(expected.has_value());
    // Room for three documents, then for exactly one.
    for (uint64_t room : {3u * 122u + 10u, 122u}) {
      MemoryPool pool(room);
      auto out = run(input(), pipeline, pooled(pool, true));
      ASSERT_TRUE(out.has_value()) << pipeline << " room " << room << ": " << out.error();
      EXPECT_EQ(keys(*out, field), keys(*expected, field)) << pipeline << " room " << room;
      EXPECT_EQ(pool.held(), 0u) << pipeline;
    }
    // Less room than one document (the others' runs hold it all): every document is a run of
    // its own, and the results are the same.
    MemoryPool none(100);
    auto short_of_one = run(input(), pipeline, pooled(none, true));
    ASSERT_TRUE(short_of_one.has_value()) << pipeline << ": " << short_of_one.error();
    EXPECT_EQ(keys(*short_of_one, field), keys(*expected, field)) << pipeline;
    EXPECT_EQ(none.held(), 0u) << pipeline;
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(MemoryPool, RefusalText) {
  EXPECT_EQ(QueryError::memory_pool_exhausted("$lookup", uint64_t{1} << 30).to_string(),
            "$lookup cannot hold its documents: the queries running at once would hold more "
            "than 1024 MB together. Run the command again once fewer large queries are "
            "running.");
  EXPECT_EQ(QueryError::memory_pool_exhausted("$sort", 1000).to_string(),
            "$sort cannot hold its documents: the queries running at once would hold more "
            "than 1000 bytes together. Run the command again once fewer large queries are "
            "running.");
  EXPECT_NE(QueryError::memory_pool_exhausted("$sort", 1000),
            QueryError::memory_limit_exceeded("$sort", 0, 1000));
}

}  // namespace
}  // namespace nimbat::engine::testing
