// Collection calls from several threads at once, each on a handle of its own over one storage
// file, as the client makes them once storage work runs without the GIL: writes serialise on the
// storage engine's writer and every one of them is kept; reads see whole commits.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"
#include "engine/planner/find.h"
#include "engine/storage/storage_test_support.h"
#include "engine/test_support.h"

namespace nimbat::engine::testing {
namespace {

using bson::Document;
using bson::Value;

TEST(ConcurrentCalls, WritersAndReadersOnOneFile) {
  FileDb file;
  Database database(file.db());
  constexpr int WRITERS = 4;
  constexpr int PER_WRITER = 30;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(WRITERS + 1);
  for (int t = 0; t < WRITERS; ++t) {
    threads.emplace_back([&, t] {
      auto c = database.collection("c");
      if (!c) {
        failures[t] = c.error().to_string();
        return;
      }
      for (int i = 0; i < PER_WRITER; ++i) {
        Document d;
        d.append("_id", Value(std::to_string(t) + "-" + std::to_string(i)));
        d.append("t", Value(int32_t{t}));
        d.append("i", Value(int32_t{i}));
        if (auto in = insert_one(*c, d, true); !in) {
          failures[t] = in.error().to_string();
          return;
        }
        UpdateRequest inc{
            doc(R"({"_id": ")" + std::to_string(t) + "-" + std::to_string(i) + R"("})"),
            doc(R"({"$inc": {"i": 1}})")};
        inc.internal = true;
        if (auto up = update(*c, inc); !up || up->matched_count != 1) {
          failures[t] = up ? "update matched nothing" : up.error().to_string();
          return;
        }
      }
    });
  }
  threads.emplace_back([&] {
    uint64_t last = 0;
    for (int round = 0; round < 60; ++round) {
      auto c = database.collection("c");
      if (!c) return;
      auto counted = count_matching(*c, doc(R"({"t": {"$gte": 0}})"));
      if (!counted || *counted < last) {
        failures[WRITERS] = counted ? "the count went back" : counted.error().to_string();
        return;
      }
      last = *counted;
      if (auto found = find_matching_documents(*c, doc(R"({"_id": "0-0"})")); !found) {
        failures[WRITERS] = found.error().to_string();
        return;
      }
    }
  });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto c = database.collection("c");
  ASSERT_TRUE(c);
  auto all = find_matching_documents(*c, doc(R"({"i": {"$gte": 1}})"));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), size_t{WRITERS * PER_WRITER});
}

}  // namespace
}  // namespace nimbat::engine::testing
