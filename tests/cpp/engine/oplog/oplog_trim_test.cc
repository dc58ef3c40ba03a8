// Removing the oldest rows of oplog tables: the trim points removals leave, and how change-stream
// positions are judged against them.
#include "engine/oplog/oplog_trim.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bson/codec.h"
#include "engine/oplog/change_events.h"
#include "engine/oplog/json_bridge.h"
#include "engine/oplog/oplog_entry.h"
#include "engine/oplog/oplog_key.h"
#include "engine/storage/storage_test_support.h"

namespace nimbat::engine {
namespace {

using testing::committed_rows;
using testing::FileDb;

// The key of a row written at `nanos`; `other` makes a second key of the same time.
std::string key_at(uint64_t nanos, uint8_t other = 0) {
  std::array<uint8_t, 16> random{};
  random[15] = other;
  return format_oplog_key(nanos, random);
}

// A stored record of `op` on document `id` carrying `pad` bytes of payload.
std::string record(std::string_view op, std::string_view id, size_t pad = 0,
                   bool internal = false) {
  OplogEntry entry;
  entry.ts = 1.0;
  entry.ns = "d.c";
  entry.op = std::string(op);
  entry.doc_id = bson_to_json(bson::Value(std::string(id)));
  entry.payload =
      bson_to_json(bson::Value(bson::Document{{"pad", bson::Value(std::string(pad, 'p'))}}));
  entry.internal = internal;
  auto bytes = bson::encode(oplog_entry_to_document(entry));
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

void put(tarn::Database& db, std::string_view table, uint64_t nanos, std::string_view op,
         std::string_view id, size_t pad = 0) {
  testing::put_committed(db, table, key_at(nanos), record(op, id, pad));
}

TEST(OplogTrimPoint, TellsRemovedChangeEventsFromOtherRows) {
  FileDb file;
  tarn::Database& db = *file.db();
  const char* table = "__oplog_d_c";
  put(db, table, 1, "insert", "e1");
  put(db, table, 2, "index_create", "ix");
  testing::put_committed(db, table, key_at(3), record("update", "e2", 0, /*internal=*/true));
  put(db, table, 4, "insert", "e3");
  auto removed = remove_oldest_oplog_rows(
      db, table, [](std::string_view, uint64_t index, uint64_t) { return index < 3; });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3u);
  auto point = read_oplog_trim_point(db, table);
  ASSERT_TRUE(point && *point);
  EXPECT_EQ((*point)->removed_through, key_at(3));
  EXPECT_EQ((*point)->events_removed_through, key_at(1));
  // A later removal moves both on.
  ASSERT_TRUE(remove_oldest_oplog_rows(db, table, [](auto, auto, auto) { return true; }));
  point = read_oplog_trim_point(db, table);
  EXPECT_EQ((*point)->removed_through, key_at(4));
  EXPECT_EQ((*point)->events_removed_through, key_at(4));
}

// ---- positions against trim points ------------------------------------------------------------

// The document ids a listener started after `position` hands out, or why it was refused or ended.
struct Outcome {
  std::vector<std::string> ids;
  std::optional<ChangeStreamEnded::Kind> ended;
};

Outcome resume(const std::shared_ptr<tarn::Database>& db, const std::string& table,
               const std::string& position, bool is_row) {
  auto registry = std::make_shared<ChangeListenerRegistry>();
  auto listener = std::make_shared<ChangeListener>("d.c");
  Outcome outcome;
  if (auto started = listener->start_after(db, table, position, is_row, registry); !started) {
    outcome.ended = started.error().kind;
    return outcome;
  }
  registry->add(listener);
  for (;;) {
    auto next = listener->next();
    if (!next) {
      outcome.ended = next.error().kind;
      return outcome;
    }
    if (!*next) return outcome;
    outcome.ids.push_back(*(*next)->document_key.get("_id")->as_string());
  }
}

using Ids = std::vector<std::string>;
constexpr auto LOST = ChangeStreamEnded::Kind::HistoryLost;

TEST(TrimmedOplog, APositionGoesOnExactlyWhenNoChangeEventAfterItWasRemoved) {
  FileDb file;
  tarn::Database& db = *file.db();
  const std::string table = "__oplog_d_c";
  put(db, table, 10, "insert", "e1");
  put(db, table, 20, "insert", "e2");
  put(db, table, 30, "index_create", "ix");
  put(db, table, 40, "insert", "e3");
  put(db, table, 50, "insert", "e4");
  ASSERT_TRUE(remove_oldest_oplog_rows(db, table, [](auto, uint64_t i, auto) { return i < 3; }));

  struct Case {
    std::string position;
    bool is_row;
    Outcome expected;
  };
  const Case cases[] = {
      {key_at(40), true, {Ids{"e4"}, std::nullopt}},         // stored
      {key_at(20), true, {Ids{"e3", "e4"}, std::nullopt}},   // the last removed event
      {key_at(30), true, {Ids{"e3", "e4"}, std::nullopt}},   // removed, no event after it
      {key_at(10), true, {Ids{}, LOST}},                     // e2 after it is gone
      {std::string(OPLOG_ORIGIN_KEY), true, {Ids{}, LOST}},  // so are e1 and e2
      {key_at(45), true, {Ids{}, LOST}},                     // never stored
      {oplog_time_prefix(35), false, {Ids{"e3", "e4"}, std::nullopt}},
      {oplog_time_prefix(15), false, {Ids{}, LOST}},
  };
  for (const Case& c : cases) {
    Outcome got = resume(file.db(), table, c.position, c.is_row);
    EXPECT_EQ(got.ids, c.expected.ids) << c.position;
    EXPECT_EQ(got.ended, c.expected.ended) << c.position;
  }
}

TEST(TrimmedOplog, RemovingRowsThatPublishNothingLeavesTheOriginResumable) {
  FileDb file;
  tarn::Database& db = *file.db();
  put(db, "__oplog_d_c", 1, "index_create", "ix");
  put(db, "__oplog_d_c", 2, "insert", "e1");
  ASSERT_TRUE(
      remove_oldest_oplog_rows(db, "__oplog_d_c", [](auto, uint64_t i, auto) { return i < 1; }));
  Outcome got = resume(file.db(), "__oplog_d_c", std::string(OPLOG_ORIGIN_KEY), true);
  EXPECT_EQ(got.ids, Ids{"e1"});
  EXPECT_FALSE(got.ended);
}

// A stream still reading stored rows when the oldest go on: it ends only if rows it had not read
// yet were removed.
TEST(TrimmedOplog, AStreamCatchingUpEndsWhenRowsAheadOfItAreRemoved) {
  constexpr uint64_t ROWS = 300;  // more than one chunk of stored rows
  for (const uint64_t removed : {uint64_t{100}, uint64_t{290}}) {
    FileDb file;
    tarn::Database& db = *file.db();
    for (uint64_t t = 1; t <= ROWS; ++t) put(db, "__oplog_d_c", t, "insert", std::to_string(t));
    auto registry = std::make_shared<ChangeListenerRegistry>();
    auto listener = std::make_shared<ChangeListener>("d.c");
    ASSERT_TRUE(listener->start_after(file.db(), "__oplog_d_c", std::string(OPLOG_ORIGIN_KEY), true,
                                      registry));
    registry->add(listener);
    uint64_t seen = 0;
    ASSERT_TRUE(listener->next());  // reads the first chunk
    ++seen;
    ASSERT_TRUE(remove_oldest_oplog_rows(db, "__oplog_d_c",
                                         [&](auto, uint64_t i, auto) { return i < removed; }));
    std::optional<ChangeStreamEnded::Kind> ended;
    for (;;) {
      auto next = listener->next();
      if (!next) {
        ended = next.error().kind;
        break;
      }
      if (!*next) break;
      ++seen;
    }
    if (removed < 256) {
      EXPECT_EQ(seen, ROWS);
      EXPECT_FALSE(ended);
    } else {
      EXPECT_LT(seen, ROWS);
      EXPECT_EQ(ended, LOST);
    }
  }
}

TEST(TrimmedOplog, AStreamOpenedOnAnEmptiedTableStartsAfterTheCut) {
  FileDb file;
  tarn::Database& db = *file.db();
  put(db, "__oplog_d_c", 1, "insert", "e1");
  ASSERT_TRUE(remove_oldest_oplog_rows(db, "__oplog_d_c", [](auto, auto, auto) { return true; }));
  ChangeListenerRegistry registry;
  auto listener = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(registry.add_at_end(listener, file.db(), "__oplog_d_c"));
  EXPECT_EQ(listener->resume_position(), key_at(1));
  put(db, "__oplog_d_c", 2, "insert", "e2");
  Outcome got = resume(file.db(), "__oplog_d_c", listener->resume_position(), true);
  EXPECT_EQ(got.ids, Ids{"e2"});
  EXPECT_FALSE(got.ended);
}

}  // namespace
}  // namespace nimbat::engine
