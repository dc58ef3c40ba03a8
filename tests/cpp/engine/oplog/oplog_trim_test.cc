// Removing the oldest rows of oplog tables: what the trimmer removes and counts, the trim points
// removals leave, and how change-stream positions are judged against them.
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
#include "engine/values/clock.h"

namespace nimbat::engine {
namespace {

using testing::committed_rows;
using testing::FileDb;

// The key of a row written at `nanos`; `other` makes a second key of the same time.
std::string key_at(uint64_t nanos, uint8_t other = 0) {
  // Keys start with the time as 20 zero-padded digits, so they sort by time. `other` lands in the
  // last two hex digits, which makes key_at(13, 1) sort straight after key_at(13) and before
  // key_at(14).
  std::array<uint8_t, 16> random{};
  random[15] = other;
  return format_oplog_key(nanos, random);
}

// A stored record of `op` on document `id` carrying `pad` bytes of payload.
std::string record(std::string_view op, std::string_view id, size_t pad = 0,
                   bool internal = false) {
  // Only op, id, size and the internal flag vary. The fixed ts does not matter to these tests,
  // which take a row's time from its key.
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

// Commits one row by itself. It cannot mark a record internal; a test that needs that calls
// put_committed with its own record.
void put(tarn::Database& db, std::string_view table, uint64_t nanos, std::string_view op,
         std::string_view id, size_t pad = 0) {
  testing::put_committed(db, table, key_at(nanos), record(op, id, pad));
}

std::vector<std::string> keys_of(tarn::Database& db, std::string_view table) {
  std::vector<std::string> keys;
  // A table that cannot be read gives an empty list here, just as an empty one does.
  const testing::Rows rows = committed_rows(db, table).value_or(testing::Rows{});
  for (const auto& [key, value] : rows) keys.push_back(key);
  return keys;
}

// The bytes of every oplog table's rows, counted afresh.
uint64_t oplog_bytes(tarn::Database& db) {
  // Reads every row again instead of asking the trimmer, so the result can stand as the true total
  // for pass->bytes. A row counts as its key plus its value.
  auto txn = db.begin_read();
  const std::vector<std::string> names = txn->list_tables().value();
  uint64_t bytes = 0;
  for (const std::string& name : names) {
    if (!name.starts_with(OPLOG_TABLE_PREFIX)) continue;
    const testing::Rows rows = committed_rows(db, name).value();
    for (const auto& [key, value] : rows) bytes += key.size() + value.size();
  }
  return bytes;
}

// The stop callback for passes that should run to their end.
auto never = [] { return false; };

TEST(OplogTrimmer, RemovesTheOldestRowsAcrossTablesUntilWithinTheBound) {
  FileDb file;
  tarn::Database& db = *file.db();
  // Odd times go to table a (1, 3, 5) and even ones to b (2, 4, 6), so the oldest rows alternate
  // between the tables and trimming one table at a time would give a different result.
  for (uint64_t t = 1; t <= 6; ++t)
    put(db, t % 2 ? "__oplog_d_a" : "__oplog_d_b", t, "insert", "x", 1000);
  // Keys have a fixed length and the records are identical, so one row's size serves for all six.
  // With a bound of three rows, exactly the rows at 1, 2 and 3 must go.
  const uint64_t row = key_at(1).size() + record("insert", "x", 1000).size();
  OplogTrimmer trimmer(file.db(), 3 * row, nullptr);

  auto pass = trimmer.pass(never);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->removed_rows, 3u);
  EXPECT_EQ(pass->bytes, 3 * row);
  EXPECT_EQ(keys_of(db, "__oplog_d_a"), (std::vector{key_at(5)}));
  EXPECT_EQ(keys_of(db, "__oplog_d_b"), (std::vector{key_at(4), key_at(6)}));
  auto a = read_oplog_trim_point(db, "__oplog_d_a");
  auto b = read_oplog_trim_point(db, "__oplog_d_b");
  ASSERT_TRUE(a && *a && b && *b);
  // Each table has its own trim point: a lost 1 and 3, b lost only 2.
  EXPECT_EQ((*a)->removed_through, key_at(3));
  EXPECT_EQ((*b)->removed_through, key_at(2));
  // Reading the point of a table that was never trimmed succeeds and yields no value, which is
  // different from an error.
  EXPECT_FALSE(read_oplog_trim_point(db, "__oplog_d_never")->has_value());

  // Within the bound a pass removes nothing.
  auto again = trimmer.pass(never);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->removed_rows, 0u);
}

TEST(OplogTrimPoint, TellsRemovedChangeEventsFromOtherRows) {
  FileDb file;
  tarn::Database& db = *file.db();
  const char* table = "__oplog_d_c";
  put(db, table, 1, "insert", "e1");
  put(db, table, 2, "index_create", "ix");
  // The zero pad is spelled out only to reach the internal flag. This row and the index_create
  // before it publish no change event, unlike the inserts around them.
  testing::put_committed(db, table, key_at(3), record("update", "e2", 0, /*internal=*/true));
  put(db, table, 4, "insert", "e3");
  // The index counts from 0 and the first false ends the removal, so index < 3 takes the rows at
  // 1, 2 and 3 and leaves 4.
  auto removed = remove_oldest_oplog_rows(
      db, table, [](std::string_view, uint64_t index, uint64_t) { return index < 3; });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3u);
  auto point = read_oplog_trim_point(db, table);
  ASSERT_TRUE(point && *point);
  EXPECT_EQ((*point)->removed_through, key_at(3));
  // The two marks part here: the last row removed is 3, but the last removed row that published an
  // event is 1. Positions are judged by the second, so losing rows 2 and 3 costs a stream nothing.
  EXPECT_EQ((*point)->events_removed_through, key_at(1));
  // A later removal moves both on.
  ASSERT_TRUE(remove_oldest_oplog_rows(db, table, [](auto, auto, auto) { return true; }));
  point = read_oplog_trim_point(db, table);
  EXPECT_EQ((*point)->removed_through, key_at(4));
  EXPECT_EQ((*point)->events_removed_through, key_at(4));
}

TEST(OplogTrimmer, CountsRightAfterOthersRemoveAddOrDropRows) {
  FileDb file;
  tarn::Database& db = *file.db();
  // The padding grows with t, from 1000 to 1900 bytes, so no two rows of this table weigh the same
  // and subtracting the wrong one would show in the total.
  for (uint64_t t = 10; t < 20; ++t) put(db, "__oplog_d_a", t, "insert", "x", 100 * t);
  for (uint64_t t = 20; t < 25; ++t) put(db, "__oplog_d_b", t, "insert", "x", 50);
  // With the largest possible bound nothing is ever removed, so these passes only count.
  OplogTrimmer trimmer(file.db(), UINT64_MAX, nullptr);
  ASSERT_EQ(trimmer.pass(never)->bytes, oplog_bytes(db));

  // Another remover, a row that commits below what was counted, a table dropped and made again.
  ASSERT_TRUE(remove_oldest_oplog_rows(db, "__oplog_d_a",
                                       [](auto, uint64_t index, auto) { return index < 4; }));
  // The removal above took 10 to 13. This key sorts just after the last removed one and below 19,
  // which was already counted, so looking only past the newest known key would miss it.
  testing::put_committed(db, "__oplog_d_a", key_at(13, 1), record("insert", "late", 3000));
  {
    auto txn = db.begin_write();
    // Dropping the table takes away five counted rows, and the put below brings the same name back
    // with one. A count kept by name alone would still include the old five.
    ASSERT_TRUE(txn->delete_table("__oplog_d_b"));
    ASSERT_TRUE(txn->commit());
  }
  put(db, "__oplog_d_b", 30, "insert", "again", 10);
  auto pass = trimmer.pass(never);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->bytes, oplog_bytes(db));
}

// With the writers' registry a pass may skip looking when nothing was announced since the last;
// a write under way as a pass looked, or announced after it, is counted by the next.
TEST(OplogTrimmer, CountsEveryAnnouncedWriteWhenItSkipsLooking) {
  FileDb file;
  tarn::Database& db = *file.db();
  auto writers = std::make_shared<ChangeListenerRegistry>();
  OplogTrimmer trimmer(file.db(), UINT64_MAX, writers);
  // The first pass has to look at the tables. The second has had no announcement since and may
  // reuse the total, which must still be right.
  ASSERT_EQ(trimmer.pass(never)->bytes, 0u);
  ASSERT_EQ(trimmer.pass(never)->bytes, 0u);
  {
    // The write counts as under way until this block ends. The pass inside sees no row yet, and
    // the put follows it without a new announcement, so the next pass must look again because a
    // write was pending during the last one.
    PendingWrite under_way(writers, "d.c");
    EXPECT_EQ(trimmer.pass(never)->bytes, 0u);
    put(db, "__oplog_d_c", now_nanos(), "insert", "x");
  }
  EXPECT_EQ(trimmer.pass(never)->bytes, oplog_bytes(db));
  {
    PendingWrite later(writers, "d.c");
    put(db, "__oplog_d_c", now_nanos(), "insert", "y");
  }
  EXPECT_EQ(trimmer.pass(never)->bytes, oplog_bytes(db));
  // Nothing was announced since the previous pass, so a skipped look must repeat the same total
  // and not fall back to zero.
  EXPECT_EQ(trimmer.pass(never)->bytes, oplog_bytes(db));
}

TEST(OplogTrimmer, AStopRequestEndsThePassBetweenWriteTransactions) {
  FileDb file;
  tarn::Database& db = *file.db();
  {
    auto txn = db.begin_write();
    {
      // The inner block lets go of the table handle before the commit. All the rows go in with one
      // transaction, which spares a commit for each.
      auto table = txn->open_table("__oplog_d_many");
      for (uint64_t t = 1; t <= OplogTrimmer::BATCH_ROWS + 100; ++t) {
        ASSERT_TRUE(table->insert(as_bytes(key_at(t)), as_bytes(record("insert", "x"))));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  // A bound of 0 asks for every row to go, so only the stop request can leave any behind.
  OplogTrimmer trimmer(file.db(), 0, nullptr);
  int asked = 0;
  // Answers false the first time and true from then on. That lets one batch of BATCH_ROWS through
  // and stops before the second, leaving the 100 extra rows.
  auto pass = trimmer.pass([&] { return asked++ > 0; });
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->removed_rows, OplogTrimmer::BATCH_ROWS);
  EXPECT_EQ(keys_of(db, "__oplog_d_many").size(), 100u);

  // The same trimmer carries on after being stopped: the next pass takes the remaining 100 rows
  // and its byte count reaches 0.
  pass = trimmer.pass(never);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->bytes, 0u);
  EXPECT_TRUE(keys_of(db, "__oplog_d_many").empty());
}

// ---- positions against trim points ------------------------------------------------------------

// The document ids a listener started after `position` hands out, or why it was refused or ended.
struct Outcome {
  std::vector<std::string> ids;
  std::optional<ChangeStreamEnded::Kind> ended;
};

// Opens a new listener with a registry of its own and drains it, so calls do not affect one
// another. A refusal at the start returns with no ids; an end met while reading keeps the ids
// handed out before it.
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
    // An empty result, as opposed to an error, means the listener has caught up with the stored
    // rows. Without this return the loop would not finish.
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
  // Removes 10, 20 and 30. The last removed event is then e2 at 20, although the last removed row
  // is the index_create at 30.
  ASSERT_TRUE(remove_oldest_oplog_rows(db, table, [](auto, uint64_t i, auto) { return i < 3; }));

  struct Case {
    std::string position;
    bool is_row;
    Outcome expected;
  };
  // With is_row the position names a row the reader has already handled; without it, it is a time
  // to start from and need not match a row. Time 35 lies after the last removed event at 20 and
  // goes on, while 15 lies before it and is refused.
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
  // Only the index_create at 1 is removed. It published nothing, so a reader starting from the
  // origin has still missed no event.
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
  // The first chunk holds 256 rows. Removing 1 to 100 touches only rows already read, while
  // removing 1 to 290 also takes 257 to 290, which the stream has yet to read.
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
    // This call must come before the removal: it loads the first chunk into the listener and hands
    // out row 1, which is why seen is raised by hand.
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
      // Only an upper limit is checked, so the test does not fix how many of the rows read ahead
      // are handed out before the stream ends.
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
  // The table has no last row to start after, so the position comes from the trim point, which
  // holds the removed key. That key is accepted as a row position below because no event after it
  // was removed.
  EXPECT_EQ(listener->resume_position(), key_at(1));
  put(db, "__oplog_d_c", 2, "insert", "e2");
  Outcome got = resume(file.db(), "__oplog_d_c", listener->resume_position(), true);
  EXPECT_EQ(got.ids, Ids{"e2"});
  EXPECT_FALSE(got.ended);
}

}  // namespace
}  // namespace nimbat::engine
