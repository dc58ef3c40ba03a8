// Find cursors that park between reads: they drop their snapshot and go on from their position in
// the last commit, seeing what was written ahead of them and not what was removed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/collection/delete_path.h"
#include "engine/planner/find.h"
#include "engine/planner/plan_streams.h"
#include "planner_fixture.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using testing::doc;
using testing::id_texts;
using testing::make_index;

class ParkedCursorTest : public testing::PlannerDbTest {
 protected:
  // _id 0..8 with a = _id / 2, so that index keys repeat.
  Collection nine(const char* index_keys, const std::string& name = "c") {
    Collection c = open(name);
    std::vector<Document> docs;
    for (int i = 0; i < 9; ++i) {
      const std::string text =
          R"({"_id": )" + std::to_string(i) + R"(, "a": )" + std::to_string(i / 2) + "}";
      docs.push_back(doc(text));
    }
    insert(c, std::move(docs));
    if (index_keys != nullptr) create_index(c, make_index("a_idx", index_keys));
    return c;
  }

  void remove(Collection& c, const char* filter) {
    auto removed = delete_many(c, DeleteRequest{doc(filter)});
    ASSERT_TRUE(removed) << removed.error();
  }

  template <class Next>
  std::vector<Document> take(Next next, size_t n) {
    std::vector<Document> out;
    while (out.size() < n) {
      auto item = next();
      EXPECT_TRUE(item) << item.error();
      if (!item || !*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }
};

struct ParkCase {
  const char* name;
  const char* index_keys;  // none: a collection scan
  const char* filter;
  std::vector<std::string> before;    // read before the cursor parks
  std::vector<const char*> removals;  // made first
  std::vector<const char*> inserts;
  std::vector<std::string> after;  // read once it goes on
};

TEST_F(ParkedCursorTest, GoesOnAfterItsPositionInTheLastCommit) {
  const std::vector<ParkCase> cases = {
      {"collection scan",
       nullptr,
       "{}",
       {"0", "1", "2", "3"},
       {R"({"_id": 6})", R"({"_id": 2})"},
       // 2 comes back behind the position; 9 is ahead.
       {R"({"_id": 9, "a": 9})", R"({"_id": 2, "a": 1})"},
       {"4", "5", "7", "8", "9"}},
      {"ascending index, repeated keys",
       R"({"a": 1})",
       R"({"a": {"$gte": 1}})",
       {"2", "3", "4"},
       {R"({"_id": 6})", R"({"_id": 3})"},
       // (2, 9) is ahead of (2, 4); (1, 20) is behind it.
       {R"({"_id": 9, "a": 2})", R"({"_id": 20, "a": 1})"},
       {"5", "9", "7", "8"}},
      {"descending index, repeated keys",
       R"({"a": -1})",
       R"({"a": {"$gte": 1}})",
       {"8", "6", "7"},
       {R"({"_id": 4})", R"({"_id": 6})"},
       {R"({"_id": 9, "a": 2})", R"({"_id": 20, "a": 4})"},
       {"5", "9", "2", "3"}},
      {"_id lookup not started", nullptr, R"({"_id": 3})", {}, {R"({"_id": 3})"}, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const ParkCase& t = cases[i];
    SCOPED_TRACE(t.name);
    const std::string name = "c" + std::to_string(i);
    Collection c = nine(t.index_keys, name);
    auto cursor = open_find_iterator(open(name), doc(t.filter));
    ASSERT_TRUE(cursor) << cursor.error();
    auto next = [&] { return cursor->next(); };
    EXPECT_EQ(id_texts(take(next, t.before.size())), t.before);
    cursor->park();
    for (const char* f : t.removals) remove(c, f);
    for (const char* d : t.inserts) insert(c, {doc(d)});
    EXPECT_EQ(id_texts(take(next, 100)), t.after);
  }
}

TEST_F(ParkedCursorTest, ParksAgainAndAgainWithoutRepeatsOrGaps) {
  for (const char* index_keys : {static_cast<const char*>(nullptr), R"({"a": 1})"}) {
    SCOPED_TRACE(index_keys ? index_keys : "collection scan");
    const std::string name = index_keys ? "indexed" : "scanned";
    Collection c = nine(index_keys, name);
    auto cursor = open_find_iterator(open(name), doc(R"({"a": {"$gte": 0}})"));
    ASSERT_TRUE(cursor) << cursor.error();
    std::vector<std::string> seen;
    while (true) {
      cursor->park();
      cursor->park();  // a second park before any read keeps the same position
      auto item = cursor->next();
      ASSERT_TRUE(item) << item.error();
      if (!*item) break;
      seen.push_back(id_texts({**item}).front());
    }
    cursor->park();
    auto after_end = cursor->next();
    ASSERT_TRUE(after_end);
    EXPECT_FALSE(*after_end);
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8"}));
  }
}

// The reverse walk of an index keeps the part of its range below the parked row.
TEST_F(ParkedCursorTest, ReverseIndexWalkGoesOnBelowItsPosition) {
  Collection c = nine(R"({"a": 1})");
  c.set_read_snapshot(std::make_shared<ReadSnapshot>(*c.backend().read_snapshot()));
  std::unique_ptr<MatchStream> stream =
      index_fetch_stream(c, btree_key_table_name("c", "a_idx"), {KeyRange{"", "", true}},
                         tarn::Direction::Reverse, Document());
  c.set_read_snapshot(nullptr);
  auto next = [&] { return stream->next(); };
  EXPECT_EQ(id_texts(take(next, 3)), (std::vector<std::string>{"8", "7", "6"}));
  ASSERT_TRUE(stream->park());
  insert(c, {doc(R"({"_id": 9, "a": 2})"), doc(R"({"_id": 20, "a": 4})")});
  remove(c, R"({"_id": 1})");
  EXPECT_EQ(id_texts(take(next, 100)), (std::vector<std::string>{"9", "5", "4", "3", "2", "0"}));
}

}  // namespace
}  // namespace nimbat::engine
