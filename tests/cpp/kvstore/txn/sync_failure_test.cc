// A sync that fails while several writers commit at once (group commit), and a reader watches:
// nothing stops the process, no reader sees a commit built on one whose sync failed, each
// committer gets either a durable commit or an error, later writers are refused until the file is
// opened again, and the reopened (repaired) file holds every acknowledged write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/transactions.h"
#include "test_support.h"

namespace nimbat::tarn {
namespace {

using testing::bytes;
using testing::read_value;
using testing::text;

const std::string PREVIOUS_IO =
    "Previous I/O error occurred. Please close and re-open the database.";
const std::string SYNC_FAILED = "I/O error: Input/output error (os error 5)";

// Counts the transactions that writers are about to end (commit, abort or drop). The failing sync
// waits for the next one, so that the failure comes while a writer is past its last check and in
// the middle of its commit or rollback, the moment a failed sync used to stop the process.
class Endings {
 public:
  void note() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // Returns at the next ending; the bound only keeps a trial going if no writer ends another
  // transaction (the failure then comes at a moment of no interest).
  void wait_for_next() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t seen = count_;
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

// What one writer thread did: it counts its commits in its own key ("w<thread>") and every
// transaction stores its id under "last", so the value of "last" names the commit a reader sees.
struct WriterLog {
  uint64_t acknowledged = 0;  // the count its key holds after its last acknowledged commit
  std::vector<uint64_t> acknowledged_ids;
  uint64_t failed_id = 0;
  std::string failure;  // the error that ended the thread (empty: refused at begin)
  std::string unexpected;
};

// One transaction of writer `t`: its count, "last" and a few rows that make the trees grow and
// replace pages, so that commits free pages and the committers' syncs have work. 1 in 8 are
// aborted and 1 in 8 dropped unfinished; the others committed. False once the thread must stop.
bool write_once(Database& db, int t, uint64_t& count, std::mt19937_64& rng, Endings& endings,
                WriterLog& log) {
  auto txn = db.begin_write();
  if (!txn) {
    if (txn.error().to_string() != PREVIOUS_IO) log.unexpected = txn.error().to_string();
    return false;
  }
  const uint64_t id = txn->id().raw_id();
  Status<StorageError> written;
  {
    auto table = txn->open_table("t");
    if (!table) {
      log.failure = table.error().to_string();
      return false;
    }
    auto put = [&](const std::string& key, const std::string& value) {
      if (!written) return;
      if (auto r = table->insert(bytes(key), bytes(value)); !r) written = fail(r.error());
    };
    put("w" + std::to_string(t), std::to_string(count + 1));
    put("last", std::to_string(id));
    for (int i = 0; i < 3; ++i) {
      put("row-" + std::to_string(t) + "-" + std::to_string(rng() % 200), std::string(700, 'r'));
    }
  }
  if (!written) {
    // A page the writer needed could no longer be read once the file refused I/O.
    log.failure = written.error().to_string();
    return false;
  }
  endings.note();
  switch (rng() % 8) {
    case 0: {
      auto aborted = txn->abort();
      if (!aborted && aborted.error().to_string() != PREVIOUS_IO) {
        log.unexpected = "abort: " + aborted.error().to_string();
      }
      return static_cast<bool>(aborted);
    }
    case 1:
      return true;  // dropped: rolled back
    default:
      break;
  }
  auto committed = txn->commit();
  if (!committed) {
    log.failed_id = id;
    log.failure = committed.error().to_string();
    return false;
  }
  count += 1;
  log.acknowledged = count;
  log.acknowledged_ids.push_back(id);
  return true;
}

std::optional<uint64_t> last_seen(Database& db) {
  auto txn = db.begin_read();
  if (!txn) return std::nullopt;
  auto table = txn->open_table("t");
  if (!table) return std::nullopt;
  auto found = table->get(bytes("last"));
  if (!found || !*found) return std::nullopt;
  return std::stoull(text((**found).value()));
}

TEST(SyncFailureTest, ConcurrentWritersMeetAFailedSync) {
  constexpr int WRITERS = 4;
  constexpr int TRIALS = 100;
  for (int trial = 0; trial < TRIALS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::mt19937_64 rng(trial);
    auto file = std::make_shared<MemoryFile>();
    auto faults = std::make_shared<testing::Faults>();
    auto opened =
        open_database_with_backend(std::make_unique<testing::FaultyBackend>(file, faults));
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<Database> db = *opened;
    opened = {};
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn);
      {
        auto table = txn->open_table("t");
        ASSERT_TRUE(table->insert(bytes("last"), bytes(std::to_string(txn->id().raw_id()))));
      }
      ASSERT_TRUE(txn->commit());
    }
    Endings endings;
    faults->before_failing_sync = [&] { endings.wait_for_next(); };
    faults->fail_syncs_after = static_cast<int64_t>(faults->syncs + 1 + rng() % 12);

    std::vector<WriterLog> logs(WRITERS);
    std::atomic<int> running{WRITERS};
    // Once a reader saw "last" go back (the commits after the durable one withdrawn), it must
    // never see it move again.
    std::string reader_saw;
    std::thread reader([&] {
      uint64_t highest = 0;
      std::optional<uint64_t> withdrawn_to;
      while (running.load() > 0) {
        std::optional<uint64_t> last = last_seen(*db);
        if (!last) continue;
        if (withdrawn_to && *last != *withdrawn_to) {
          reader_saw = "saw " + std::to_string(*last) + " after the commits were withdrawn to " +
                       std::to_string(*withdrawn_to);
          return;
        }
        if (*last < highest) withdrawn_to = *last;
        highest = std::max(highest, *last);
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < WRITERS; ++t) {
      writers.emplace_back([&, t, seed = rng()] {
        std::mt19937_64 own(seed);
        uint64_t count = 0;
        while (write_once(*db, t, count, own, endings, logs[t])) {
        }
        running.fetch_sub(1);
      });
    }
    for (std::thread& w : writers) w.join();
    reader.join();
    EXPECT_EQ(reader_saw, "");

    const uint64_t durable = db->core()->mem->durable_transaction_id().raw_id();
    bool someone_got_the_sync_error = false;
    for (const WriterLog& log : logs) {
      EXPECT_EQ(log.unexpected, "");
      for (uint64_t id : log.acknowledged_ids) EXPECT_LE(id, durable);
      if (log.failed_id != 0) {
        EXPECT_GT(log.failed_id, durable);
        EXPECT_TRUE(log.failure == SYNC_FAILED || log.failure == PREVIOUS_IO) << log.failure;
      }
      someone_got_the_sync_error |= log.failure == SYNC_FAILED;
    }
    EXPECT_TRUE(someone_got_the_sync_error);
    // New readers see the last durable commit.
    EXPECT_EQ(last_seen(*db), durable);
    auto refused = db->begin_write();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), PREVIOUS_IO);

    db.reset();
    OpenReport report;
    auto reopened = testing::open_memory(file, &report);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(report.repaired);
    EXPECT_GE(last_seen(*reopened), durable);
    for (int t = 0; t < WRITERS; ++t) {
      std::optional<std::string> count = read_value(*reopened, "t", "w" + std::to_string(t));
      EXPECT_GE(count ? std::stoull(*count) : 0, logs[t].acknowledged) << "writer " << t;
    }
    testing::put(*reopened, "t", "after", "reopen");
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace nimbat::tarn
