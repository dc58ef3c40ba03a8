// Spill files and the disk-backed $sort and $group: same results as in memory, and no file left
// behind whatever path the stage takes.
#include "engine/aggregation/spill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>

#include "bson/codec.h"
#include "engine/aggregation/group.h"
#include "engine/aggregation/pipeline_fixture.h"
#include "engine/expr/sort_spec.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// `bson_size` is the whole encoded size and must be at least 20, since the unsigned subtraction
// wraps below that. With padded(0, 100) the string gets 80 characters, and 20 + 80 gives the 100
// bytes asked for.
Document padded(int id, size_t bson_size) {
  // {"i": int32, "s": string}: 4 + (1 + 2 + 4) + (1 + 2 + 4 + len + 1) + 1 = 20 + len
  return Document{{"i", Value(id)}, {"s", Value(std::string(bson_size - 20, 'p'))}};
}

// Opens the file by name, so it works only before `spill_finish_writing`, which removes the name.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A read has three outcomes: an error in the outer result, the end as an empty inner optional, or
// a document. An error is recorded as a test failure and ends the loop too, so the caller still
// gets the documents read before it.
std::vector<Document> read_all(SpillReader& reader) {
  std::vector<Document> out;
  while (true) {
    auto doc = spill_read_document(reader);
    EXPECT_TRUE(doc.has_value()) << doc.error();
    if (!doc || !*doc) return out;
    out.push_back(std::move(**doc));
  }
}

TEST(SpillFile, WritesDocumentsBackToBackAndReadsThemInOrder) {
  SpillDirectory dir;
  auto file = spill_create_file();
  ASSERT_TRUE(file.has_value()) << file.error();
  auto names = dir.entries();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.tmp[A-Za-z0-9]{6})"))) << names[0];
  EXPECT_EQ(file->path(), dir.path() + "/" + names[0]);

  // The sizes pick the write path: 100 bytes are buffered, while 100000 and 8192 bytes are too
  // large for the buffer. The last two documents are small again and end up in the buffer after
  // direct writes, the empty one being the shortest record possible.
  std::vector<Document> written = {padded(0, 100), padded(1, 100000), padded(2, 8192),
                                   JD(R"({"n": {"$numberLong": "7"}, "d": {"x": [1.5, null]}})"),
                                   Document{}};
  for (const auto& d : written) ASSERT_TRUE(spill_write_document(*file, d));
  EXPECT_EQ(file->count(), written.size());
  // The small first document went out with the buffer before the two that do not fit in it
  // were written directly: the file holds exactly their encodings, back to back.
  std::vector<uint8_t> expected;
  // Only the first three are expected on disk. The two small documents after them are still in the
  // writer's buffer, although `count()` already includes them.
  for (size_t i = 0; i < 3; ++i) {
    auto bytes = *bson::encode(written[i]);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(file_bytes(file->path()), expected);

  auto reader = spill_finish_writing(std::move(*file));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_TRUE(dir.entries().empty()) << "the name is gone once reading begins";
  // All five documents come back, so finishing must have flushed the two that were still buffered.
  // Reading works without a name because an unlinked file lives on for as long as a descriptor is
  // open.
  EXPECT_EQ(read_all(*reader), written);
}

TEST(SpillFile, EmptyFileReadsAsEmptyAndReleasingRemovesTheFile) {
  SpillDirectory dir;
  {
    auto reader = spill_finish_writing(*spill_create_file());
    ASSERT_TRUE(reader.has_value());
    EXPECT_TRUE(read_all(*reader).empty());
  }
  {
    // This file is never turned into a reader. Leaving the scope destroys the writer, and that
    // alone has to remove the name that the next check still sees.
    auto file = spill_create_file();
    ASSERT_TRUE(spill_write_document(*file, padded(0, 50)));
    EXPECT_EQ(dir.entries().size(), 1u);
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SpillFile, MissingAndRelativeDirectories) {
  SpillDirectory dir;
  std::string missing = dir.path() + "/does-not-exist";
  setenv("TMPDIR", missing.c_str(), 1);
  auto file = spill_create_file();
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), QueryError::Kind::Other);
  std::string prefix =
      "disk spill: create temp file: No such file or directory at path \"" + missing + "/.tmp";
  // The message ends in six random characters and a closing quote, so the fixed part is compared
  // literally and only the rest by pattern.
  EXPECT_EQ(file.error().text().substr(0, prefix.size()), prefix) << file.error();
  EXPECT_TRUE(
      std::regex_match(file.error().text().substr(prefix.size()), std::regex(R"([A-Za-z0-9]{6}")")))
      << file.error();

  // A relative TMPDIR is resolved against the current directory, and an unset one falls back to
  // /tmp.
  setenv("TMPDIR", "relative/dir", 1);
  EXPECT_EQ(spill_directory(), std::filesystem::current_path().string() + "/relative/dir");
  unsetenv("TMPDIR");
  EXPECT_EQ(spill_directory(), "/tmp");
}

// Writes two records written straight to the file, changes the file under the writer, and
// reports what reading gives.
std::vector<std::string> read_after(const std::function<void(const std::string& path)>& damage) {
  // Record 0 takes bytes 0 to 8999 and record 1 bytes 9000 to 17999, which is what the offsets in
  // the callers rely on. The damage has to come before finishing, while the file still has a name
  // to open.
  auto file = spill_create_file();
  EXPECT_TRUE(spill_write_document(*file, padded(0, 9000)));
  EXPECT_TRUE(spill_write_document(*file, padded(1, 9000)));
  damage(file->path());
  auto reader = spill_finish_writing(std::move(*file));
  EXPECT_TRUE(reader.has_value());
  std::vector<std::string> out;
  while (true) {
    auto doc = spill_read_document(*reader);
    // An error is the last entry of the list, after one "doc N" for each record read before it. A
    // normal end adds no entry, so the two can be told apart.
    if (!doc) {
      out.push_back(doc.error().text());
      return out;
    }
    if (!*doc) return out;
    out.push_back("doc " + std::to_string((*doc)->get("i")->as<int32_t>()));
  }
}

void write_at(const std::string& path, off_t offset, std::vector<uint8_t> bytes) {
  // Opened without O_TRUNC, so the bytes around the patched ones stay as the writer left them.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(SpillFile, DamagedRecordsAreErrorsNeverCrashes) {
  SpillDirectory dir;
  using V = std::vector<std::string>;
  EXPECT_EQ(read_after([](const std::string&) {}), (V{"doc 0", "doc 1"}));
  // Cut at a record boundary: an earlier end.
  EXPECT_EQ(read_after([](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 9000), 0); }),
            (V{"doc 0"}));
  // Two bytes remain of the second record, fewer than the four of a length field. That also counts
  // as the end, not as an error.
  EXPECT_EQ(read_after([](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 9002), 0); }),
            (V{"doc 0"}));
  // Lengths outside 5 .. 16 MiB + 16 KiB, or past the end of the file.
  EXPECT_EQ(read_after([](const std::string& p) {
              // Offset 9000 is the little-endian length field of the second record. The first
              // record is intact and is still handed out before the error.
              write_at(p, 9000, {4, 0, 0, 0});
            }),
            (V{"doc 0", "disk spill: read doc: invalid document length 4"}));
  EXPECT_EQ(read_after([](const std::string& p) {
              // The length is a signed 32-bit number, so four 0xff bytes read as -1.
              write_at(p, 0, {0xff, 0xff, 0xff, 0xff});
            }),
            (V{"disk spill: read doc: invalid document length -1"}));
  EXPECT_EQ(read_after([](const std::string& p) {
              // Read as little-endian, the bytes are 0x01014001 = 16859137, above the limit of
              // 16777216 + 16384 = 16793600.
              write_at(p, 0, {0x01, 0x40, 0x01, 0x01});
            }),
            (V{"disk spill: read doc: invalid document length 16859137"}));
  EXPECT_EQ(read_after([](const std::string& p) {
              // 0x2329 is 9001, one more than the 9000 bytes left from the start of this record.
              write_at(p, 9000, {0x29, 0x23, 0, 0});
            }),
            (V{"doc 0", "disk spill: read doc: invalid document length 9001"}));
  // Here the length field is right but the file is short: the second record claims 9000 bytes and
  // only 8000 remain.
  EXPECT_EQ(read_after([](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 17000), 0); }),
            (V{"doc 0", "disk spill: read doc: invalid document length 9000"}));
  // A record whose bytes are not a document.
  auto damaged = read_after([](const std::string& p) { write_at(p, 4, {0x77}); });
  // Offset 4 is the type byte of the first element, just after the length. The length stays valid,
  // so the record is read in full and fails only when decoded, before any document is handed out.
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].rfind("disk spill: deserialize: ", 0), 0u) << damaged[0];
  EXPECT_TRUE(dir.entries().empty());
}

// Documents with a few fields of mixed kinds, some missing, many ties on k.
std::vector<Document> random_documents(size_t n, uint32_t seed) {
  // The fixed seed makes every call with the same arguments in a run give the same documents.
  std::mt19937 gen(seed);
  std::vector<Document> out;
  for (size_t i = 0; i < n; ++i) {
    Document d{{"i", Value(static_cast<int32_t>(i))}};
    switch (gen() % 5) {
      case 0:
        break;  // no k
      case 1:
        // Halves from 0 to 24.5, so about every second double equals one of the integers 0 to 24
        // from the other cases and ties with it across number kinds.
        d.append("k", Value(static_cast<double>(gen() % 50) / 2));
        break;
      case 2:
        d.append("k", Value(static_cast<int64_t>(gen() % 25)));
        break;
      default:
        d.append("k", Value(static_cast<int32_t>(gen() % 25)));
        break;
    }
    if (gen() % 3 != 0)
      d.append("s", Value(std::string(gen() % 40, static_cast<char>('a' + gen() % 26))));
    d.append("sub", Value(Document{{"x", Value(static_cast<int32_t>(gen() % 7))}}));
    out.push_back(std::move(d));
  }
  return out;
}

// The values of the sort keys, one text per document, in output order (numbers of different
// kinds that compare equal share a text).
std::vector<std::string> key_texts(const std::vector<Document>& out, const Document& sort) {
  std::vector<std::string> texts;
  for (const auto& d : out) {
    std::string t;
    for (const auto& key : sort) {
      // A missing key becomes "-", and the "|" after each key keeps neighbouring keys apart.
      const Value* v = read_path_value(d, key.key);
      t += (v ? group_key_string(*v) : "-") + "|";
    }
    texts.push_back(t);
  }
  return texts;
}

// Sorting the texts drops the output order but keeps duplicates, so equal results mean that no
// document was lost, repeated or changed in its text.
std::vector<std::string> all_texts(std::vector<Document> out) {
  std::vector<std::string> texts;
  for (const auto& d : out) texts.push_back(debug_string(d));
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(SpilledStages, SortGivesTheInMemoryOrder) {
  SpillDirectory dir;
  auto input = random_documents(2000, 7);
  for (const char* pipeline : {R"([{"$sort": {"k": 1, "sub": -1}}])", R"([{"$sort": {"k": -1}}])",
                               R"([{"$sort": {"sub.x": 1, "k": 1}}])"}) {
    auto in_memory = run(input, pipeline);
    ASSERT_TRUE(in_memory.has_value());
    // The limits run from one that the first document already exceeds, over one that splits the
    // input into several parts, to one that holds all 2000 documents.
    for (uint64_t limit : {1, 3000, 1 << 20}) {
      auto spilled = run(input, pipeline, limited(limit, true));
      ASSERT_TRUE(spilled.has_value()) << spilled.error();
      ASSERT_EQ(spilled->size(), input.size());
      // Kept as a copy, because the vector returned by `docs` is gone at the end of the statement.
      auto sort_doc = docs(pipeline)[0].get("$sort")->as<Document>();
      // Only the key values are compared in order, since documents that tie may come out of a
      // merge in a different order than from the in-memory sort.
      EXPECT_EQ(key_texts(*spilled, sort_doc), key_texts(*in_memory, sort_doc))
          << pipeline << " limit " << limit;
      EXPECT_EQ(all_texts(*spilled), all_texts(*in_memory)) << pipeline;
      for (size_t i = 1; i < spilled->size(); ++i) {
        // Checks neighbours directly, so the order is proved without relying on the in-memory run.
        ASSERT_LE(compare_documents((*spilled)[i - 1], (*spilled)[i], sort_doc), 0) << i;
      }
      // With room for everything, the spilling path is the stable in-memory sort.
      if (limit == 1 << 20) {
        EXPECT_EQ(*spilled, *in_memory);
      }
    }
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SpilledStages, GroupGivesTheInMemoryGroups) {
  SpillDirectory dir;
  auto input = random_documents(2000, 11);
  const char* pipeline = R"([{"$group": {"_id": "$k", "n": {"$sum": 1}, "is": {"$push": "$i"},
                                          "f": {"$first": "$s"}, "m": {"$max": "$sub.x"}}}])";
  auto in_memory = run(input, pipeline);
  ASSERT_TRUE(in_memory.has_value());
  auto spilled = run(input, pipeline, limited(1, true));
  ASSERT_TRUE(spilled.has_value()) << spilled.error();
  // Only the order of the groups is ignored. `$push` and `$first` depend on input order, so
  // partitioning must keep the documents of each group in the order they arrived.
  EXPECT_EQ(all_texts(*spilled), all_texts(*in_memory));
  // Partition by partition, lowest first.
  unsigned last = 0;
  for (const auto& g : *spilled) {
    // The partition is worked out again from the `_id` of the group, which has to be present even
    // for documents without `k`.
    unsigned p = group_partition(group_key_string(*g.get("_id")));
    EXPECT_GE(p, last);
    last = p;
  }
  EXPECT_TRUE(run(std::vector<Document>{}, pipeline, limited(1, true))->empty());
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SpilledStages, BelowTheLimitNoFileIsTouched) {
  SpillDirectory dir;
  // Creating a spill file here can only fail, so a run that succeeds has not tried to.
  setenv("TMPDIR", (dir.path() + "/absent").c_str(), 1);
  auto input = random_documents(50, 3);
  EXPECT_EQ(*run(input, R"([{"$sort": {"k": 1}}])", limited(1 << 20, true)),
            *run(input, R"([{"$sort": {"k": 1}}])"));
  EXPECT_TRUE(run(input, R"([{"$group": {"_id": "$k"}}])", limited(1 << 20, true)).has_value());
  // Once the limit is reached a file is needed, and the missing directory is the error.
  for (const char* pipeline : {R"([{"$sort": {"k": 1}}])", R"([{"$group": {"_id": "$k"}}])"}) {
    auto r = run(input, pipeline, limited(1, true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), QueryError::Kind::Other);
    EXPECT_EQ(r.error().text().rfind(
                  "disk spill: create temp file: No such file or directory at path", 0),
              0u)
        << r.error();
  }
}

TEST(SpilledStages, FailuresAfterSpillingLeaveNoFile) {
  SpillDirectory dir;
  auto failing = [] {
    Counted c;
    std::vector<Result<Document, QueryError>> items;
    for (auto& d : random_documents(300, 5)) items.emplace_back(std::move(d));
    // The error is the last item, after 300 documents that are far more than a limit of 100 holds,
    // so spill files exist when it arrives.
    items.emplace_back(fail(QueryError::other("late failure")));
    c.stream = std::make_unique<CountingStream>(std::move(items), c.pulled);
    return c;
  };
  for (const char* pipeline : {R"([{"$sort": {"k": 1}}])", R"([{"$group": {"_id": "$k"}}])"}) {
    auto input = failing();
    auto stages = docs(pipeline);
    auto r = execute_pipeline(std::move(input.stream), stages, limited(100, true));
    // The error comes from `execute_pipeline` itself, before any `next()`: both stages read their
    // whole input while the pipeline is being built.
    ASSERT_FALSE(r.has_value()) << pipeline;
    EXPECT_EQ(r.error(), QueryError::other("late failure"));
    EXPECT_TRUE(dir.entries().empty()) << pipeline;
  }
  {
    // A merge abandoned half way through.
    auto stages = docs(R"([{"$sort": {"k": 1}}])");
    auto stream =
        execute_pipeline(vec_stream(random_documents(300, 5)), stages, limited(100, true));
    ASSERT_TRUE(stream.has_value());
    // Takes one of 300 documents and then leaves the scope, so destroying the stream has to
    // release the runs not yet read. The check at the end of the test covers this case too.
    EXPECT_TRUE((*stream)->next().has_value());
  }
  // An accumulator failing after the input was partitioned.
  auto r = run(random_documents(300, 5), R"([{"$group": {"_id": "$k", "x": {"$bogus": 1}}}])",
               limited(100, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Invalid operator: Unknown accumulator: $bogus");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SpilledStages, UnencodableDocumentsFailOnlyWhenWritten) {
  SpillDirectory dir;
  // The length 3 is needed, as a plain literal would stop at the NUL. BSON ends field names with a
  // NUL, so a name that contains one cannot be encoded.
  std::vector<Document> input = {Document{{"k", Value(2)}},
                                 Document{{"k", Value(1)}, {std::string("a\0b", 3), Value(1)}}};
  auto kept = run(input, R"([{"$sort": {"k": 1}}])", limited(1 << 20, true));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  // The document with `k` 1 sorts first and comes back unchanged, because a sort that stays in
  // memory never encodes it.
  EXPECT_EQ(kept->at(0), input[1]);
  auto spilled = run(input, R"([{"$sort": {"k": 1}}])", limited(1, true));
  ASSERT_FALSE(spilled.has_value());
  EXPECT_EQ(spilled.error().text().rfind("disk spill: serialize: ", 0), 0u) << spilled.error();
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace nimbat::engine
