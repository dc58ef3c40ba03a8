// The executor: stage dispatch, errors before any document is read, laziness, the memory limit
// and the index-served sort-with-limit.
#include "engine/aggregation/pipeline.h"

#include <gtest/gtest.h>

#include "engine/aggregation/pipeline_fixture.h"

namespace nimbat::engine {
namespace {

using namespace testing;

const char* const THREE = R"([{"a": 3}, {"a": 1}, {"a": 2}])";

struct StageErrorCase {
  const char* pipeline;
  const char* error;  // the error's display text
  bool disk = false;
};

// Every one of these fails before a single document is pulled.
TEST(Pipeline, StageErrorsReadNothing) {
  const std::vector<StageErrorCase> cases = {
      {R"([{}])", "Invalid stage: Empty stage"},
      {R"([{"$match": {}}, {}])", "Invalid stage: Empty stage"},
      {R"([{"$foo": 1}])", "Invalid stage: Unknown stage: $foo"},
      {R"([{"$match": {}}, {"$geoNear": {}}])",
       "Invalid stage: $geoNear must be the first stage in the pipeline"},
      {R"([{"$limit": 1}, {"$vectorSearch": {}}])",
       "Invalid stage: $vectorSearch must be the first stage in the pipeline"},
      // The first-stage rule is checked before any stage runs.
      {R"([{"$foo": 1}, {}, {"$geoNear": 1}])",
       "Invalid stage: $geoNear must be the first stage in the pipeline"},
      {R"([{"$match": 5}])", "Invalid stage: $match requires document"},
      {R"([{"$project": [1]}])", "Invalid stage: $project requires document"},
      {R"([{"$set": 1}])", "Invalid stage: $addFields requires document"},
      {R"([{"$addFields": "x"}])", "Invalid stage: $addFields requires document"},
      {R"([{"$unset": 5}])", "Invalid stage: $unset requires string or array"},
      {R"([{"$unwind": 5}])", "Invalid stage: $unwind requires string or document"},
      {R"([{"$unwind": {"path": 5}}])", "Missing field: $unwind requires path"},
      {R"([{"$skip": 5.0}])", "Invalid stage: $skip requires number"},
      {R"([{"$match": {}}, {"$limit": 5.0}])", "Invalid stage: $limit requires number"},
      {R"([{"$sort": [1]}, {"$limit": 1}])", "Invalid stage: $sort requires document"},
      {R"([{"$sort": {"a": 1}}, {"$limit": "x"}])", "Invalid stage: $limit requires number"},
      {R"([{"$sort": "a"}])", "Invalid stage: $sort requires document", true},
      {R"([{"$group": 5}])", "Invalid stage: $group requires document", true},
      {R"([{"$group": {"n": {"$sum": 1}}}])", "Missing field: _id required in $group", true},
      {R"([{"$geoNear": 5}])", "Invalid stage: $geoNear requires document"},
      {R"([{"$vectorSearch": []}])", "Invalid stage: $vectorSearch requires document"},
  };
  for (const auto& c : cases) {
    auto input = counted(docs(THREE));
    PipelineOptions options;
    options.allow_disk_use = c.disk;
    auto stages = docs(c.pipeline);
    auto r = execute_pipeline(std::move(input.stream), stages, options);
    ASSERT_FALSE(r.has_value()) << c.pipeline;
    EXPECT_EQ(r.error().to_string(), c.error) << c.pipeline;
    EXPECT_EQ(*input.pulled, 0u) << c.pipeline;
  }
}

// The executor never writes: a write stage it meets would be passed over while the caller
// reported success, so it is refused before anything is read, wherever it stands (also in a
// $lookup whose input would never run its pipeline).
TEST(Pipeline, WriteStagesItMeetsAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([{"$out": "x"}, {"$limit": 1}])", "$out can only be the final stage in the pipeline"},
      {R"([{"$merge": {"into": "x"}}])", "$merge can only be the final stage in the pipeline"},
      {R"([{"$facet": {"a": [], "b": [{"$out": "x"}]}}])",
       "$out is not allowed within a $facet stage"},
      {R"([{"$match": {"a": 0}}, {"$lookup": {"from": "c", "as": "j",
                                              "pipeline": [{"$merge": {"into": "x"}}]}}])",
       "$merge is not allowed within a $lookup stage"},
      {R"([{"$unionWith": {"coll": "c", "pipeline": [{"$out": "x"}]}}])",
       "$out is not allowed within a $unionWith stage"},
      {R"([{"$facet": {"a": [{"$lookup": {"from": "c", "as": "j",
                                          "pipeline": [{"$out": "x"}]}}]}}])",
       "$out is not allowed within a $lookup stage"},
  };
  for (const auto& [pipeline, error] : cases) {
    auto input = counted(docs(THREE));
    auto stages = docs(pipeline);
    auto r = execute_pipeline(std::move(input.stream), stages);
    ASSERT_FALSE(r.has_value()) << pipeline;
    EXPECT_EQ(r.error(), QueryError::invalid_stage(error)) << pipeline;
    EXPECT_EQ(*input.pulled, 0u) << pipeline;
  }
}

struct PullCase {
  const char* pipeline;
  size_t pulled;
  size_t results;
};

TEST(Pipeline, StreamingStagesPullOnlyWhatTheyNeed) {
  const std::vector<PullCase> cases = {
      {R"([{"$limit": 0}])", 0, 0},
      {R"([{"$sort": {"a": 1}}, {"$limit": 0}])", 0, 0},
      {R"([{"$match": {}}, {"$limit": 2}])", 2, 2},
      {R"([{"$skip": 1}, {"$limit": 1}])", 2, 1},
      {R"([{"$project": {"a": 1}}, {"$limit": 1}])", 1, 1},
      {R"([{"$unwind": "$a"}, {"$limit": 1}])", 1, 1},
      {R"([{"$skip": -1}])", 3, 0},
      {R"([{"$limit": -1}])", 3, 3},
  };
  for (const auto& c : cases) {
    auto input = counted(docs(THREE));
    auto stages = docs(c.pipeline);
    auto stream = execute_pipeline(std::move(input.stream), stages);
    ASSERT_TRUE(stream.has_value()) << c.pipeline;
    EXPECT_EQ(*input.pulled, 0u) << "nothing is read before the caller pulls: " << c.pipeline;
    auto out = collect_document_stream(std::move(*stream));
    ASSERT_TRUE(out.has_value()) << c.pipeline;
    EXPECT_EQ(out->size(), c.results) << c.pipeline;
    EXPECT_EQ(*input.pulled, c.pulled) << c.pipeline;
  }
}

TEST(Pipeline, EmptyPipelinePassesTheInputThrough) {
  EXPECT_EQ(*run(THREE, "[]"), docs(THREE));
  // Only the first key of a stage document counts.
  EXPECT_EQ(*run(THREE, R"([{"$match": {"a": 1}, "$limit": 0}])"), docs(R"([{"a": 1}])"));
}

TEST(Pipeline, BlockingStagesDrainBeforeCheckingTheirValue) {
  auto input = counted(docs(THREE));
  auto stages = docs(R"([{"$count": 1}])");
  auto r = execute_pipeline(std::move(input.stream), stages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Invalid stage: $count requires string");
  EXPECT_EQ(*input.pulled, 3u);
}

// Two documents, an error item, then another document.
Counted with_error_item() {
  Counted c;
  std::vector<Result<Document, QueryError>> items = {
      JD(R"({"a": 1, "b": [1, 2]})"), JD(R"({"a": 2, "b": [3]})"),
      fail(QueryError::other("bad row")), JD(R"({"a": 4, "b": []})")};
  c.stream = std::make_unique<CountingStream>(std::move(items), c.pulled);
  return c;
}

TEST(Pipeline, ErrorItemsStopAtTheFirstBlockingStageAndPassStreamingStages) {
  {
    // A streaming chain hands the error item to the caller in its place.
    auto input = with_error_item();
    auto stages = docs(R"([{"$unwind": "$b"}, {"$project": {"a": 1}}])");
    auto stream = execute_pipeline(std::move(input.stream), stages);
    ASSERT_TRUE(stream.has_value());
    std::vector<std::string> seen;
    while (auto item = (*stream)->next()) {
      seen.push_back(*item ? debug_string(Value(**item)) : item->error().to_string());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"(Document({"a": Int32(1)}))",
                                              R"(Document({"a": Int32(1)}))",
                                              R"(Document({"a": Int32(2)}))", "bad row"}));
  }
  {
    // A blocking stage ends the call with it, and reads no further.
    auto input = with_error_item();
    auto stages = docs(R"([{"$match": {}}, {"$group": {"_id": null}}, {"$limit": 1}])");
    auto r = execute_pipeline(std::move(input.stream), stages);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QueryError::other("bad row"));
    EXPECT_EQ(*input.pulled, 3u);
  }
  {
    // $skip discards error items like documents.
    auto input = with_error_item();
    auto stages = docs(R"([{"$skip": 3}])");
    auto out = collect_document_stream(*execute_pipeline(std::move(input.stream), stages));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, docs(R"([{"a": 4, "b": []}])"));
  }
}

TEST(Pipeline, PerDocumentErrorsComeOutOfTheReturnedStream) {
  auto stages = docs(R"([{"$match": {"a": {"$foo": 1}}}])");
  auto empty = execute_pipeline(vec_stream({}), stages);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(collect_document_stream(std::move(*empty))->empty());
  auto r = run(THREE, R"([{"$match": {"a": {"$foo": 1}}}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QueryError::Kind::Other);
  EXPECT_NE(r.error().text().find("$foo"), std::string::npos) << r.error();
}

// Documents {"s": <padding>} whose BSON sizes are exactly the given byte counts.
std::vector<Document> sized(std::initializer_list<size_t> sizes) {
  std::vector<Document> out;
  for (size_t size : sizes) {
    Document d{{"s", Value(std::string(size - 13, 'x'))}};
    EXPECT_EQ(document_bson_size(d), size);
    out.push_back(std::move(d));
  }
  return out;
}

TEST(Pipeline, MemoryLimitOfBlockingStages) {
  auto group = R"([{"$group": {"_id": null, "n": {"$sum": 1}}}])";
  auto over = run(sized({500, 501}), group, limited(1000));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), QueryError::memory_limit_exceeded("$group", 1001, 1000));
  EXPECT_TRUE(run(sized({500, 500}), group, limited(1000)).has_value());
  // Without a given limit nothing fails on size.
  EXPECT_TRUE(run(sized({500000, 500000}), group).has_value());

  // With disk use $sort and $group get by, the other blocking stages keep the check, and their
  // error does not ask for the option that was given.
  SpillDirectory dir;
  EXPECT_TRUE(run(sized({500, 501}), R"([{"$sort": {"s": 1}}])", limited(1000, true)));
  EXPECT_TRUE(run(sized({500, 501}), group, limited(1000, true)));
  const std::vector<std::pair<const char*, const char*>> still_checked = {
      {R"([{"$bucket": {"groupBy": "$s", "boundaries": [0, 1]}}])", "$bucket"},
      {R"([{"$count": "n"}])", "$count"},
      {R"([{"$facet": {}}])", "$facet"},
      {R"([{"$sample": {"size": 1}}])", "$sample"},
      {R"([{"$bucketAuto": {"groupBy": "$s", "buckets": 1}}])", "$bucketAuto"},
      {R"([{"$sortByCount": "$s"}])", "$sortByCount"},
      {R"([{"$setWindowFields": {"output": {}}}])", "$setWindowFields"},
      {R"([{"$lookup": {}}])", "$lookup"},
      {R"([{"$graphLookup": {}}])", "$graphLookup"},
      {R"([{"$unionWith": "x"}])", "$unionWith"},
  };
  for (const auto& [pipeline, stage] : still_checked) {
    auto r = run(sized({500, 501}), pipeline, limited(1000, true));
    ASSERT_FALSE(r.has_value()) << pipeline;
    EXPECT_EQ(r.error(), QueryError::memory_limit_exceeded(stage, 1001, 1000, true)) << pipeline;
    // Input that fills the limit to the byte still fits (the stages given no collection to
    // join may still fail, but not on memory).
    auto at = run(sized({500, 500}), pipeline, limited(1000, true));
    EXPECT_TRUE(at.has_value() || at.error().kind() != QueryError::Kind::MemoryLimitExceeded)
        << pipeline << ": " << at.error();
  }
  // Without disk use the spilling stages hold the same line: the byte past the limit fails, the
  // limit itself does not.
  for (const auto& [pipeline, stage] : std::vector<std::pair<const char*, const char*>>{
           {R"([{"$sort": {"s": 1}}])", "$sort"}, {group, "$group"}}) {
    auto r = run(sized({500, 501}), pipeline, limited(1000));
    ASSERT_FALSE(r.has_value()) << pipeline;
    EXPECT_EQ(r.error(), QueryError::memory_limit_exceeded(stage, 1001, 1000)) << pipeline;
    EXPECT_TRUE(run(sized({500, 500}), pipeline, limited(1000)).has_value()) << pipeline;
  }
  EXPECT_EQ(run(sized({500, 501}), R"([{"$count": "n"}])", limited(1000, true)).error().to_string(),
            "$count requires 1001 bytes, exceeding the 1000 byte limit. $count does not spill to "
            "disk, so allowDiskUse does not help it; raise the memory limit.");
  EXPECT_TRUE(dir.entries().empty());
}

// A $sort followed by $limit holds only the documents it keeps: only they count against the
// limit, and with disk use it spills when even they do not fit.
TEST(Pipeline, SortWithLimitCountsOnlyWhatItKeeps) {
  const auto input = [] {
    std::vector<Document> out;
    for (int i = 0; i < 40; ++i) {
      out.push_back(Document{{"k", Value((i * 7) % 40)}, {"pad", Value(std::string(100, 'p'))}});
    }
    return out;
  };
  const auto keys = [](const std::vector<Document>& out) {
    std::vector<int32_t> k;
    for (const auto& d : out) k.push_back(d.get("k")->as<int32_t>());
    return k;
  };
  const auto first = [](int n) {
    std::vector<int32_t> k;
    for (int i = 0; i < n; ++i) k.push_back(i);
    return k;
  };
  const uint64_t size = document_bson_size(input()[0]);
  ASSERT_EQ(size, 122u);
  // 40 documents pass 1000 bytes; the 3 kept ones do not.
  for (bool disk : {false, true}) {
    auto r = run(input(), R"([{"$sort": {"k": 1}}, {"$limit": 3}])", limited(1000, disk));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(keys(*r), first(3));
  }
  // Kept documents that fill the limit to the byte still fit; one byte less is too little.
  auto at = run(input(), R"([{"$sort": {"k": 1}}, {"$limit": 3}])", limited(3 * size));
  ASSERT_TRUE(at.has_value()) << at.error();
  EXPECT_EQ(keys(*at), first(3));
  auto under = run(input(), R"([{"$sort": {"k": 1}}, {"$limit": 3}])", limited(3 * size - 1));
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error(), QueryError::memory_limit_exceeded("$sort", 3 * size, 3 * size - 1));
  // Ten kept documents pass the limit (at the ninth): an error without disk use, a spilled sort
  // with it.
  auto over = run(input(), R"([{"$sort": {"k": 1}}, {"$limit": 10}])", limited(1000));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), QueryError::memory_limit_exceeded("$sort", 9 * size, 1000));
  SpillDirectory dir;
  for (const auto& [pipeline, n] :
       std::vector<std::pair<const char*, int>>{{R"([{"$sort": {"k": 1}}, {"$limit": 10}])", 10},
                                                {R"([{"$sort": {"k": 1}}, {"$limit": -1}])", 40}}) {
    auto spilled = run(input(), pipeline, limited(1000, true));
    ASSERT_TRUE(spilled.has_value()) << spilled.error();
    EXPECT_EQ(keys(*spilled), first(n)) << pipeline;
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Pipeline, MemoryErrorTextTellsTheSizes) {
  EXPECT_EQ(QueryError::memory_limit_exceeded("$group", 150000000, 104857600).to_string(),
            "$group requires ~143 MB, exceeding the 100 MB limit. Pass allowDiskUse=True to "
            "enable spill-to-disk for memory-intensive stages.");
  // Sizes that whole megabytes would show as 0, or as one number, are told in bytes.
  EXPECT_EQ(QueryError::memory_limit_exceeded("$sort", 2048, 1000).to_string(),
            "$sort requires 2048 bytes, exceeding the 1000 byte limit. Pass allowDiskUse=True to "
            "enable spill-to-disk for memory-intensive stages.");
  EXPECT_EQ(QueryError::memory_limit_exceeded("$sort", 1400000, 1100000).to_string(),
            "$sort requires 1400000 bytes, exceeding the 1100000 byte limit. Pass "
            "allowDiskUse=True to enable spill-to-disk for memory-intensive stages.");
}

TEST(Pipeline, MemoryCheckReadsTheWholeInputForItsErrorItems) {
  // The sum passes the limit at the first document, but an error item later in the input is
  // still what the stage reports.
  Counted c;
  std::vector<Result<Document, QueryError>> items = {sized({600})[0], sized({600})[0],
                                                     fail(QueryError::other("late"))};
  c.stream = std::make_unique<CountingStream>(std::move(items), c.pulled);
  auto stages = docs(R"([{"$count": "n"}])");
  auto r = execute_pipeline(std::move(c.stream), stages, limited(1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QueryError::other("late"));
}

// Stages whose output copies their input many times over (accumulators and window fields of
// "$$ROOT") count what they build: an input well within the limit, built into ten copies, is
// refused by the stage that builds them; without a limit they run.
TEST(Pipeline, StagesThatBuildFromManyDocumentsCountWhatTheyBuild) {
  std::string pushes;
  std::string firsts;
  for (int i = 0; i < 10; ++i) {
    pushes +=
        (i ? ", " : "") + std::string("\"p") + std::to_string(i) + R"(": {"$push": "$$ROOT"})";
    firsts +=
        (i ? ", " : "") + std::string("\"f") + std::to_string(i) + R"(": {"$first": "$$ROOT"})";
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"$group": {"_id": null, )" + pushes + "}}]", "$group"},
      {R"([{"$group": {"_id": "$s", )" + pushes + "}}]", "$group"},
      {R"([{"$bucketAuto": {"groupBy": 1, "buckets": 1, "output": {)" + pushes + "}}}]",
       "$bucketAuto"},
      {R"([{"$bucket": {"groupBy": 1, "boundaries": [0, 2], "output": {)" + pushes + "}}}]",
       "$bucket"},
      {R"([{"$setWindowFields": {"output": {)" + firsts + "}}}]", "$setWindowFields"},
  };
  const auto input = sized({300, 300, 300});
  for (const auto& [pipeline, stage] : cases) {
    auto r = run(input, pipeline, limited(2000));
    ASSERT_FALSE(r.has_value()) << pipeline;
    EXPECT_EQ(r.error().kind(), QueryError::Kind::MemoryLimitExceeded) << r.error();
    EXPECT_EQ(r.error().text(), stage);
    EXPECT_TRUE(run(input, pipeline).has_value()) << pipeline;
  }
}

TEST(Pipeline, NestedRunsRunUnderTheOuterLimitAndDiskUse) {
  // The facet's own input (about 330 bytes) fits; its $sort sees more than the outer limit (40
  // documents of 12 bytes), as an outer $sort would: refused, or spilled when the outer pipeline
  // lets stages use the disk. Without a limit nothing is counted.
  Array a;
  for (int i = 1; i <= 40; ++i) a.emplace_back(i);
  const std::vector<Document> input{Document{{"a", Value(a)}}};
  const char* pipeline =
      R"([{"$facet": {"f": [{"$unwind": "$a"}, {"$sort": {"a": -1}}, {"$skip": 38}]}}])";
  auto refused = run(input, pipeline, limited(400));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::MemoryLimitExceeded);
  EXPECT_EQ(refused.error().text(), "$sort");
  auto spilled = run(input, pipeline, limited(400, true));
  ASSERT_TRUE(spilled.has_value()) << spilled.error();
  EXPECT_EQ(spilled->at(0), doc(R"({"f": [{"a": 2}, {"a": 1}]})"));
  EXPECT_EQ(run(input, pipeline).value(), spilled.value());
}

TEST(Pipeline, JoinStagesWithoutAResolver) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([{"$lookup": {"from": "b", "localField": "a", "foreignField": "a", "as": "j"}}])",
       "$lookup requires a CollectionResolver"},
      {R"([{"$lookup": {"from": "b", "pipeline": [], "as": "j"}}])",
       "$lookup requires a CollectionResolver"},
      {R"([{"$lookup": {"from": "b", "pipeline": 1, "as": "j"}}])",
       "Missing field: $lookup.localField required"},
      {R"([{"$lookup": 1}])", "Invalid stage: $lookup requires document"},
      {R"([{"$graphLookup": {"from": "b", "startWith": "$a", "connectFromField": "a",
                             "connectToField": "a", "as": "g"}}])",
       "$graphLookup requires a CollectionResolver"},
      {R"([{"$graphLookup": {"from": "b", "connectFromField": "a"}}])",
       "Missing field: startWith required"},
      {R"([{"$unionWith": 5}])", "$unionWith requires a CollectionResolver"},
      {R"([{"$facet": {"f": [{"$unionWith": "b"}]}}])", "$unionWith requires a CollectionResolver"},
  };
  for (const auto& [pipeline, error] : cases) {
    auto r = run(THREE, pipeline);
    ASSERT_FALSE(r.has_value()) << pipeline;
    EXPECT_EQ(r.error().to_string(), error) << pipeline;
  }
}

class FakeSource final : public IndexedCollectionSource {
 public:
  SourceAnswer<Document> sorted_answer = std::nullopt;
  int calls = 0;
  std::string collection;
  Document sort;
  uint64_t limit = 0;

  SourceAnswer<ScoredResult> vector_search(std::string_view, std::string_view,
                                           const std::vector<float>&, uint64_t, uint64_t,
                                           std::string_view, const Document*, bool) override {
    return std::nullopt;
  }
  SourceAnswer<ScoredResult> near_search(std::string_view, std::string_view,
                                         std::optional<uint64_t>, std::optional<double>,
                                         std::optional<double>, double, double,
                                         const Document*) override {
    return std::nullopt;
  }
  SourceAnswer<Document> find_sorted(std::string_view c, const Document& s, uint64_t l,
                                     const Document* filter) override {
    ++calls;
    collection = c;
    sort = s;
    limit = l;
    EXPECT_EQ(filter, nullptr);
    return sorted_answer;
  }
  SourceAnswer<Document> text_search(std::string_view, std::string_view, const Document*) override {
    return std::nullopt;
  }
};

TEST(Pipeline, SortWithLimitServedByTheSource) {
  FakeSource source;
  PipelineOptions options;
  options.source = &source;
  options.source_collection = "things";
  auto sort_limit = docs(R"([{"$sort": {"a": 1}}, {"$limit": 2}])");

  source.sorted_answer = docs(R"([{"a": 10}, {"a": 11}])");
  auto input = counted(docs(THREE));
  auto out =
      collect_document_stream(*execute_pipeline(std::move(input.stream), sort_limit, options));
  EXPECT_EQ(*out, docs(R"([{"a": 10}, {"a": 11}])"));
  EXPECT_EQ(*input.pulled, 0u);
  EXPECT_EQ(source.collection, "things");
  EXPECT_EQ(source.sort, JD(R"({"a": 1})"));
  EXPECT_EQ(source.limit, 2u);

  // No index gives the order: the pair runs over the input.
  source.sorted_answer = std::nullopt;
  EXPECT_EQ(*run(THREE, R"([{"$sort": {"a": 1}}, {"$limit": 2}])", options),
            docs(R"([{"a": 1}, {"a": 2}])"));

  source.sorted_answer = fail(QueryError::other("Storage error: boom"));
  auto failed = run(THREE, R"([{"$sort": {"a": 1}}, {"$limit": 2}])", options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), QueryError::other("Storage error: boom"));

  // Only as the first stage, and never for a limit of 0.
  source.calls = 0;
  EXPECT_EQ(*run(THREE, R"([{"$match": {}}, {"$sort": {"a": -1}}, {"$limit": 1}])", options),
            docs(R"([{"a": 3}])"));
  EXPECT_TRUE(run(THREE, R"([{"$sort": {"a": 1}}, {"$limit": 0}])", options)->empty());
  EXPECT_EQ(source.calls, 0);
}

TEST(Pipeline, SortWithLimitKeepsTheFirstDocumentsInOrder) {
  EXPECT_EQ(*run(THREE, R"([{"$sort": {"a": 1}}, {"$limit": 2}])"),
            docs(R"([{"a": 1}, {"a": 2}])"));
  EXPECT_EQ(*run(THREE, R"([{"$sort": {"a": 1}}, {"$limit": -1}])"),
            docs(R"([{"a": 1}, {"a": 2}, {"a": 3}])"));
  // Not below the input's length: a stable sort of everything.
  auto ties = R"([{"k": 1, "i": 0}, {"k": 0, "i": 1}, {"k": 1, "i": 2}, {"k": 0, "i": 3}])";
  EXPECT_EQ(*run(ties, R"([{"$sort": {"k": 1}}, {"$limit": 4}])"),
            docs(R"([{"k": 0, "i": 1}, {"k": 0, "i": 3}, {"k": 1, "i": 0}, {"k": 1, "i": 2}])"));
  auto top = *run(ties, R"([{"$sort": {"k": -1}}, {"$limit": 1}])");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(*top[0].get("k"), Value(1));
}

TEST(Pipeline, LengthIsBoundedAcrossNestedPipelines) {
  const Document set{{"$set", Value(Document{{"x", Value(1)}})}};
  const QueryError too_long =
      QueryError::other("Pipeline length must be no longer than 1000 stages");
  // Far past the bound, a pipeline of streaming stages overran the stack.
  for (size_t n : {size_t{1001}, size_t{100000}}) {
    std::vector<Document> stages(n, set);
    auto r = execute_pipeline(vec_stream(docs(THREE)), stages);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), too_long) << n;
  }
  std::vector<Document> stages(1000, set);
  auto r = execute_pipeline(vec_stream(docs(THREE)), stages);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(collect_document_stream(std::move(*r))->size(), 3u);

  // A facet's stages count with the stages around it.
  const Array facet_stages(600, Value(set));
  std::vector<Document> nested(400, set);
  nested.push_back(Document{{"$facet", Value(Document{{"f", Value(facet_stages)}})}});
  auto over = execute_pipeline(vec_stream(docs(THREE)), nested);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), too_long);
  nested.erase(nested.begin());
  EXPECT_TRUE(execute_pipeline(vec_stream(docs(THREE)), nested).has_value());
}

TEST(Pipeline, NestingIsBounded) {
  Document stage{{"$limit", Value(1)}};
  for (int i = 0; i < 150; ++i) {
    Array inner{Value(stage)};
    stage = Document{{"$facet", Value(Document{{"f", Value(inner)}})}};
  }
  std::vector<Document> stages{stage};
  auto r = execute_pipeline(vec_stream(docs(THREE)), stages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QueryError::other("pipeline nested too deeply"));
}

}  // namespace
}  // namespace nimbat::engine
