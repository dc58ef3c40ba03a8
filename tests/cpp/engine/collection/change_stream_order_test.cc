// Change events over a real tarn file: the order listeners hand events out in when writers commit
// out of key order, and listeners that resume from the stored oplog.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/collection/insert_path.h"
#include "engine/oplog/change_events.h"
#include "engine/oplog/oplog_key.h"
#include "engine/storage/collection.h"
#include "engine/storage/storage_test_support.h"
#include "engine/test_support.h"

namespace nimbat::engine {
namespace {

using testing::doc;

constexpr const char* OPLOG = "__oplog_d_c";

class ChangeStreamOrderTest : public ::testing::Test {
 protected:
  ChangeStreamOrderTest() : database_(file_.db()) {}

  // A handle of "d.c" with its own backend, publishing into `registry`.
  Collection open(std::shared_ptr<ChangeListenerRegistry> registry = nullptr) {
    auto c = database_.collection("c");
    EXPECT_TRUE(c) << c.error();
    c->set_oplog(OplogSettings{OPLOG, "d.c", std::nullopt, registry ? registry : registry_});
    return std::move(*c);
  }

  std::shared_ptr<ChangeListener> listen() {
    auto listener = std::make_shared<ChangeListener>("d.c");
    registry_->add(listener);
    return listener;
  }

  // The `_id`s of every event the listener hands out now, and their oplog keys.
  static std::vector<int32_t> drain(ChangeListener& listener,
                                    std::vector<std::string>* keys = nullptr) {
    std::vector<int32_t> ids;
    while (true) {
      auto event = listener.next();
      EXPECT_TRUE(event) << event.error().message;
      if (!event || !*event) return ids;
      ids.push_back((*event)->document_key.get("_id")->as<int32_t>());
      if (keys) keys->push_back((*event)->oplog_key);
    }
  }

  void insert_ids(int32_t from, int32_t to) {
    Collection c = open();
    for (int32_t id = from; id <= to; ++id) {
      ASSERT_TRUE(insert_one(c, doc("{\"_id\": " + std::to_string(id) + "}"), false));
    }
  }

  void remove_oplog_rows(const std::vector<std::string>& keys) {
    TarnBackend backend(file_.db());
    ASSERT_TRUE(backend.begin_transaction());
    for (const std::string& key : keys) {
      ByteView bytes = as_bytes(key);
      ASSERT_TRUE(backend.apply(OPLOG, TxnOp::remove(Bytes(bytes.begin(), bytes.end()))));
    }
    ASSERT_TRUE(backend.commit_transaction());
  }

  std::vector<std::string> oplog_keys() {
    std::vector<std::string> keys;
    for (const auto& row : testing::committed_rows(*file_.db(), OPLOG).value_or(testing::Rows{})) {
      keys.push_back(row.first);
    }
    return keys;
  }

  Status<ChangeStreamEnded> resume(ChangeListener& listener, std::string position,
                                   bool is_row = true) {
    return listener.start_after(file_.db(), OPLOG, std::move(position), is_row, registry_);
  }

  testing::FileDb file_;
  Database database_;
  std::shared_ptr<ChangeListenerRegistry> registry_ = std::make_shared<ChangeListenerRegistry>();
};

// A write that drew its key first but commits last: the later write's event waits for it, so the
// key of every event handed out is a sound resume point. One that is given up holds nothing back.
TEST_F(ChangeStreamOrderTest, AnEarlierKeyThatCommitsLaterIsHandedOutFirst) {
  for (const bool commits : {true, false}) {
    SCOPED_TRACE(commits ? "commit" : "abort");
    auto listener = listen();
    Collection slow = open();
    ASSERT_TRUE(slow.backend().begin_transaction());
    ASSERT_TRUE(insert_one(slow, doc(commits ? "{\"_id\": 1}" : "{\"_id\": 3}"), false));
    Collection quick = open();
    ASSERT_TRUE(insert_one(quick, doc(commits ? "{\"_id\": 2}" : "{\"_id\": 4}"), false));
    EXPECT_EQ(drain(*listener), std::vector<int32_t>{});
    if (commits) {
      ASSERT_TRUE(slow.backend().commit_transaction());
      std::vector<std::string> keys;
      EXPECT_EQ(drain(*listener, &keys), (std::vector<int32_t>{1, 2}));
      ASSERT_EQ(keys.size(), 2u);
      EXPECT_LT(keys[0], keys[1]);
    } else {
      ASSERT_TRUE(slow.backend().abort_transaction());
      EXPECT_EQ(drain(*listener), std::vector<int32_t>{4});
    }
    registry_->close(listener);
  }
}

// A listener that registers while a write is under way still gets that write once it commits.
TEST_F(ChangeStreamOrderTest, AListenerAddedDuringAWriteGetsItsEvent) {
  Collection c = open();
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(insert_one(c, doc("{\"_id\": 7}"), false));
  auto listener = listen();
  ASSERT_TRUE(c.backend().commit_transaction());
  EXPECT_EQ(drain(*listener), std::vector<int32_t>{7});
}

// A listener that registers between the writes of a transaction gets every write of it once the
// transaction commits, also those made before it came, in key order with the writes other writers
// commit meanwhile, and none that another writer committed before it came (even with a key
// between the transaction's). An aborted transaction gives nothing and holds nothing back.
TEST_F(ChangeStreamOrderTest, AListenerAddedBetweenTheWritesOfATransactionGetsAllOfThem) {
  for (const bool commits : {true, false}) {
    SCOPED_TRACE(commits ? "commit" : "abort");
    const int32_t base = commits ? 0 : 100;
    auto insert = [](Collection& c, int32_t id) {
      ASSERT_TRUE(insert_one(c, doc("{\"_id\": " + std::to_string(id) + "}"), false));
    };
    Collection slow = open();
    ASSERT_TRUE(slow.backend().begin_transaction());
    insert(slow, base + 1);
    insert_ids(base + 50, base + 50);  // unseen: it commits before anyone listens
    insert(slow, base + 2);
    auto listener = listen();
    insert(slow, base + 3);
    insert_ids(base + 60, base + 60);
    insert(slow, base + 4);
    EXPECT_EQ(drain(*listener), std::vector<int32_t>{});
    if (commits) {
      ASSERT_TRUE(slow.backend().commit_transaction());
      std::vector<std::string> keys;
      EXPECT_EQ(drain(*listener, &keys), (std::vector<int32_t>{1, 2, 3, 60, 4}));
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    } else {
      ASSERT_TRUE(slow.backend().abort_transaction());
      EXPECT_EQ(drain(*listener), std::vector<int32_t>{base + 60});
    }
    registry_->close(listener);
  }
}

// Writes taken back by a rollback to a savepoint publish nothing, whether someone listened when
// they were made or not; the transaction's other writes publish as usual.
TEST_F(ChangeStreamOrderTest, WritesRolledBackToASavepointPublishNothing) {
  Collection c = open();
  auto insert = [&](int32_t id) {
    ASSERT_TRUE(insert_one(c, doc("{\"_id\": " + std::to_string(id) + "}"), false));
  };
  ASSERT_TRUE(c.backend().begin_transaction());
  insert(1);
  TarnBackend::Savepoint savepoint = c.backend().savepoint();
  insert(2);
  c.backend().rollback_to_savepoint(savepoint);
  auto listener = listen();
  insert(3);
  savepoint = c.backend().savepoint();
  insert(4);
  c.backend().rollback_to_savepoint(savepoint);
  insert(5);
  ASSERT_TRUE(c.backend().commit_transaction());
  EXPECT_EQ(drain(*listener), (std::vector<int32_t>{1, 3, 5}));
}

// Resuming after the k-th event hands out the stored events after it (over several reading
// steps), then the live ones, each once.
TEST_F(ChangeStreamOrderTest, AResumedListenerContinuesFromTheOplogWithoutGapsOrRepeats) {
  auto first = listen();
  insert_ids(1, 600);
  std::vector<std::string> keys;
  ASSERT_EQ(drain(*first, &keys).size(), 600u);

  auto resumed = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(resume(*resumed, keys[9]));
  registry_->add(resumed);
  std::vector<int32_t> got = drain(*resumed);
  insert_ids(601, 605);
  for (int32_t id : drain(*resumed)) got.push_back(id);
  std::vector<int32_t> expected;
  for (int32_t id = 11; id <= 605; ++id) expected.push_back(id);
  EXPECT_EQ(got, expected);
}

// Live writes that commit while the stored ones are being read come once, in order.
TEST_F(ChangeStreamOrderTest, WritesDuringTheCatchUpAreNeitherLostNorRepeated) {
  auto first = listen();
  insert_ids(1, 300);
  std::vector<std::string> keys;
  ASSERT_EQ(drain(*first, &keys).size(), 300u);
  auto resumed = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(resume(*resumed, keys[0]));
  registry_->add(resumed);
  std::vector<int32_t> got;
  int32_t next_id = 301;
  while (true) {
    auto event = resumed->next();
    ASSERT_TRUE(event);
    if (!*event) break;
    got.push_back((*event)->document_key.get("_id")->as<int32_t>());
    if (next_id <= 320) {
      insert_ids(next_id, next_id);
      ++next_id;
    }
  }
  std::vector<int32_t> expected;
  for (int32_t id = 2; id <= 320; ++id) expected.push_back(id);
  EXPECT_EQ(got, expected);
}

// Positions the oplog can no longer serve are refused, never skipped over.
TEST_F(ChangeStreamOrderTest, AResumePointTheOplogNoLongerHoldsIsRefused) {
  auto first = listen();
  insert_ids(1, 5);
  std::vector<std::string> keys;
  ASSERT_EQ(drain(*first, &keys).size(), 5u);
  const std::string unknown = format_oplog_key(1, {});
  // A second before the oldest row: a time within the oldest kept second is served.
  const std::string before_all = oplog_time_prefix(*oplog_key_time(keys[0]) - 1'000'000'000);
  remove_oplog_rows({keys[0], keys[1]});

  struct Case {
    const char* name;
    std::string position;
    bool is_row;
  };
  for (const Case& c : {Case{"removed row", keys[1], true}, Case{"unknown row", unknown, true},
                        Case{"time before the oldest row", before_all, false}}) {
    SCOPED_TRACE(c.name);
    ChangeListener listener("d.c");
    auto started = resume(listener, c.position, c.is_row);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ChangeStreamEnded::Kind::HistoryLost);
  }
  // A time after a stored row starts with the first write at or after it.
  auto at_time = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(resume(*at_time, keys[3].substr(0, 20), false));
  registry_->add(at_time);
  EXPECT_EQ(drain(*at_time), (std::vector<int32_t>{4, 5}));
}

// History removed while a resumed listener is still reading it ends the listener.
TEST_F(ChangeStreamOrderTest, HistoryRemovedDuringTheCatchUpEndsTheListener) {
  auto first = listen();
  insert_ids(1, 600);
  std::vector<std::string> keys;
  ASSERT_EQ(drain(*first, &keys).size(), 600u);
  auto resumed = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(resume(*resumed, keys[0]));
  registry_->add(resumed);
  ASSERT_TRUE(resumed->next());  // the first reading step is under way
  remove_oplog_rows(oplog_keys());
  Result<std::optional<EngineChangeEvent>, ChangeStreamEnded> event;
  do {
    event = resumed->next();
  } while (event && *event);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().kind, ChangeStreamEnded::Kind::HistoryLost);
}

// A listener added at the end of the oplog names as its position where it started (the origin
// while the oplog holds nothing), then the last event it handed out; a listener resumed from its
// position at any point hands out exactly the events it has not handed out yet.
TEST_F(ChangeStreamOrderTest, AListenersPositionResumesExactlyAfterWhatItHandedOut) {
  auto live = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(registry_->add_at_end(live, file_.db(), OPLOG));
  EXPECT_EQ(live->resume_position(), OPLOG_ORIGIN_KEY);
  auto resumed_from = [&](const std::string& position) {
    auto resumed = std::make_shared<ChangeListener>("d.c");
    EXPECT_TRUE(resume(*resumed, position));
    registry_->add(resumed);
    std::vector<int32_t> ids = drain(*resumed);
    registry_->close(resumed);
    return ids;
  };
  const std::string at_origin = live->resume_position();
  insert_ids(1, 3);
  EXPECT_EQ(resumed_from(at_origin), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(drain(*live), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(live->resume_position(), oplog_keys().back());

  auto later = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(registry_->add_at_end(later, file_.db(), OPLOG));
  const std::string at_end = later->resume_position();
  EXPECT_EQ(at_end, oplog_keys().back());
  insert_ids(4, 4);
  EXPECT_EQ(resumed_from(at_end), std::vector<int32_t>{4});
  EXPECT_EQ(drain(*later), std::vector<int32_t>{4});
}

// A listener added while a write that drew its key is still under way starts below that key: it
// gets the write once it commits, and so does a resume from its starting position, which also
// hands out again the later write that published before the listener came (never fewer).
TEST_F(ChangeStreamOrderTest, AListenerAddedDuringAWriteStartsBelowItsKey) {
  insert_ids(1, 1);
  const std::string before = oplog_keys().back();
  Collection slow = open();
  ASSERT_TRUE(slow.backend().begin_transaction());
  ASSERT_TRUE(insert_one(slow, doc("{\"_id\": 2}"), false));
  insert_ids(3, 3);
  auto live = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(registry_->add_at_end(live, file_.db(), OPLOG));
  EXPECT_EQ(live->resume_position(), before);
  ASSERT_TRUE(slow.backend().commit_transaction());
  EXPECT_EQ(drain(*live), std::vector<int32_t>{2});
  auto resumed = std::make_shared<ChangeListener>("d.c");
  ASSERT_TRUE(resume(*resumed, before));
  registry_->add(resumed);
  EXPECT_EQ(drain(*resumed), (std::vector<int32_t>{2, 3}));
}

// A resumed listener whose filter takes none of the stored events still moves its position past
// them once it has read them.
TEST_F(ChangeStreamOrderTest, ACatchUpMovesThePositionPastTheRowsItRead) {
  insert_ids(1, 5);
  const std::vector<std::string> keys = oplog_keys();
  auto none =
      std::make_shared<ChangeListener>("d.c", [](const EngineChangeEvent&) { return false; });
  ASSERT_TRUE(resume(*none, keys[0]));
  registry_->add(none);
  EXPECT_EQ(none->resume_position(), keys[0]);
  EXPECT_EQ(drain(*none), std::vector<int32_t>{});
  EXPECT_EQ(none->resume_position(), keys.back());
}

}  // namespace
}  // namespace nimbat::engine
