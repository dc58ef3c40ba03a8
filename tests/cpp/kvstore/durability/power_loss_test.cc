// Power-loss simulation: a database runs over a recording disk through creation, one-phase
// commits, a commit that grows the file, commits that shrink it, a clean close (two-phase
// commit), a clean reopen, a crash, and the open that repairs it. At every durable sync the test
// builds the file images a power cut could have left (nothing, everything, the header alone,
// everything but the header, the resize lost, random parts with torn writes), writes each to a
// real file and opens it with the real file backend. Every image must open, hold every
// acknowledged commit and the commit in flight entirely or not at all, and pass the consistency
// check (intact trees, allocator equal to the pages the commit needs). A second scenario does the
// same for writers on several threads committing at once, whose commits share syncs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "crash/workload.h"
#include "kvstore/db.h"
#include "kvstore/durability/recording_disk.h"
#include "kvstore/durability/scratch.h"
#include "kvstore/verify.h"

namespace nimbat::tarn::testing {
namespace {

namespace fs = std::filesystem;
using crash::Model;

std::shared_ptr<Database> open_on(const std::shared_ptr<RecordingDisk>& disk,
                                  OpenReport* report = nullptr) {
  auto db = open_database_with_backend(std::make_unique<RecordingBackend>(disk), {}, report);
  EXPECT_TRUE(db) << db.error().to_string();
  return db ? *db : nullptr;
}

// Drives the database and keeps the models of every commit, marking begins and acks on the disk.
class Scenario {
 public:
  explicit Scenario(std::shared_ptr<RecordingDisk> disk) : disk_(std::move(disk)) {
    models_.push_back({});
  }

  void commit(Database& db, const std::vector<crash::Op>& ops) {
    Model next = models_.back();
    crash::apply_ops(next, ops);
    disk_->begin(models_.size());
    std::string failure = crash::run_transaction(db, ops);
    ASSERT_EQ(failure, "");
    models_.push_back(std::move(next));
    disk_->ack(models_.size() - 1);
  }
  void workload(Database& db, int count) {
    for (int i = 0; i < count; ++i) commit(db, crash::transaction_ops(7, seq_++));
  }

  const std::vector<Model>& models() const { return models_; }

 private:
  std::shared_ptr<RecordingDisk> disk_;
  std::vector<Model> models_;
  uint64_t seq_ = 0;
};

std::vector<crash::Op> big_values(const std::string& table, int count, uint32_t size) {
  std::vector<crash::Op> ops;
  for (int i = 0; i < count; ++i) {
    ops.push_back({crash::Op::Kind::Insert, table, "big-" + std::to_string(i),
                   crash::make_value(1000 + i, i, size)});
  }
  return ops;
}

// Opens the image of every cut at every crash point with the real file backend: each must open,
// pass the consistency check (intact trees, allocator equal to the pages the commit needs) and
// hold content that `judge` accepts (it returns what is wrong, or nothing). Counts how the images
// opened in `opened_as`.
template <class Judge>
void check_every_cut(const std::vector<CrashPoint>& points, const Judge& judge,
                     std::map<std::string, int>& opened_as) {
  // NIMBAT_POWER_CUTS raises the number of random cuts per crash point for a deeper run.
  int random_cuts = 6;
  if (const char* env = std::getenv("NIMBAT_POWER_CUTS")) random_cuts = std::atoi(env);

  ScratchDir dir;
  std::string path = dir.file("image.tarn");
  std::vector<std::string> failures;
  size_t images = 0;
  for (size_t n = 0; n < points.size(); ++n) {
    const CrashPoint& point = points[n];
    for (const CutChoice& cut : cuts_for(point, n, random_cuts)) {
      std::vector<uint8_t> image = image_after_cut(point, cut, n * 1000 + images);
      ++images;
      write_file(path, image);
      std::string where =
          point.label + ", sync " + std::to_string(point.sync_index) + ", " + cut.name + ": ";
      OpenReport how;
      auto opened = open_database_with_backend(std::make_unique<FileBackend>(path), {}, &how);
      if (!opened) {
        failures.push_back(where + "open failed: " + opened.error().to_string());
        continue;
      }
      if (how.created) ++opened_as["created afresh"];
      if (how.repaired) ++opened_as["repaired"];
      if (how.restored_from_allocator_state) ++opened_as["restored from the saved state"];
      if (!how.created && !how.repaired && !how.restored_from_allocator_state) {
        ++opened_as["opened as cleanly closed"];
      }
      Model got;
      if (std::string e = crash::read_all(**opened, got); !e.empty()) {
        failures.push_back(where + "read failed: " + e);
        continue;
      }
      if (std::string diff = judge(point, got); !diff.empty()) {
        failures.push_back(where + "content: " + diff);
      }
      auto report = verify_database(**opened);
      if (!report) {
        failures.push_back(where + "verify: " + report.error().to_string());
      } else if (!report->ok()) {
        failures.push_back(where + report->to_string());
      }
    }
  }
  EXPECT_GT(images, 100u);
  for (size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(failures.size(), 0u) << "of " << images << " images";
}

TEST(PowerLoss, EveryCutLeavesAnOpenableFileWithEveryAcknowledgedCommit) {
  auto disk = std::make_shared<RecordingDisk>();
  Scenario scenario(disk);

  // Session 1: create, grow, shrink, commit, close cleanly. The shrink comes first: small pages
  // allocated all over the grown file would keep its tail in use.
  disk->label("creation");
  std::shared_ptr<Database> db = open_on(disk);
  ASSERT_TRUE(db);

  disk->label("growth commit");
  uint64_t before_growth = disk->len();
  scenario.commit(*db, big_values("big", 48, 60000));
  ASSERT_GT(disk->len(), before_growth) << "the big commit did not grow the file";

  disk->label("shrink commit");
  uint64_t grown = disk->len();
  scenario.commit(*db, {{crash::Op::Kind::DeleteTable, "big", {}, {}}});
  // Freed pages are released by later commits; the file shrinks once its tail is free.
  for (int i = 0; disk->len() >= grown && i < 12; ++i) {
    scenario.commit(*db, {{crash::Op::Kind::Insert, "small", "k" + std::to_string(i), "v"}});
  }
  ASSERT_LT(disk->len(), grown) << "deleting the big values never shrank the file";
  // The shrink's resize comes after its commit's sync: it is pending at the next one.
  scenario.commit(*db, {{crash::Op::Kind::Insert, "small", "after-shrink", "v"}});

  disk->label("one-phase commit");
  scenario.workload(*db, 8);

  disk->label("close (two-phase commit)");
  db.reset();

  // Session 2: clean reopen, more commits, then the power goes while the file is in use.
  disk->label("clean open");
  OpenReport clean;
  db = open_on(disk, &clean);
  ASSERT_TRUE(db);
  EXPECT_FALSE(clean.repaired);
  disk->label("one-phase commit after a clean open");
  scenario.workload(*db, 4);
  disk->power_off();
  db.reset();
  disk->settle_and_power_on();

  // Session 3: the open repairs; then more commits and a clean close.
  disk->label("repair");
  OpenReport repaired;
  db = open_on(disk, &repaired);
  ASSERT_TRUE(db);
  EXPECT_TRUE(repaired.repaired);
  disk->label("one-phase commit after repair");
  scenario.workload(*db, 3);
  disk->label("close after repair (two-phase commit)");
  db.reset();

  // The steps each had crash points, and the resizes were among what a cut could lose.
  std::vector<CrashPoint> points = crash_points(*disk);
  std::map<std::string, int> per_label;
  bool growth_pending = false;
  bool shrink_pending = false;
  for (const CrashPoint& p : points) {
    ++per_label[p.label];
    for (const DiskEvent& e : p.pending) {
      if (e.kind != DiskEvent::Kind::SetLen) continue;
      if (p.label == "growth commit" && e.length > p.durable.size()) growth_pending = true;
      if (p.label == "shrink commit" && e.length < p.durable.size()) shrink_pending = true;
    }
  }
  for (const char* label :
       {"creation", "one-phase commit", "growth commit", "shrink commit",
        "close (two-phase commit)", "clean open", "repair", "one-phase commit after repair"}) {
    EXPECT_GT(per_label[label], 0) << "no crash point while: " << label;
  }
  EXPECT_TRUE(growth_pending);
  EXPECT_TRUE(shrink_pending);
  // A two-phase commit syncs twice: the close has at least two crash points of its own.
  EXPECT_GE(per_label["close (two-phase commit)"], 2);

  const auto& models = scenario.models();
  auto judge = [&](const CrashPoint& point, const Model& got) {
    std::string diff = crash::describe_difference(models[point.acknowledged], got);
    if (!diff.empty() && point.in_flight &&
        crash::describe_difference(models[point.acknowledged + 1], got).empty()) {
      diff.clear();
    }
    return diff;
  };
  std::map<std::string, int> opened_as;
  check_every_cut(points, judge, opened_as);
  // Every way of opening a file was reached by some image.
  for (const char* way : {"created afresh", "repaired", "restored from the saved state",
                          "opened as cleanly closed"}) {
    EXPECT_GT(opened_as[way], 0) << "no image was " << way;
  }
}

// Commits of several threads at once, each thread's sync held until another thread writes: the
// commits written while a sync runs share the next one, and their pages go to the file while the
// header being synced, and the durable commit before it, still name the pages they replace. Every
// image a cut leaves must open and show the commits in the order they were written, up to one at
// or after the last acknowledged commit, each entirely or not at all.
TEST(PowerLoss, CommitsOfConcurrentWritersSurviveEveryCutInOrder) {
  constexpr int THREADS = 4;
  constexpr uint64_t COMMITS_PER_THREAD = 24;
  auto disk = std::make_shared<RecordingDisk>();
  disk->label("creation");
  std::shared_ptr<Database> db = open_on(disk);
  ASSERT_TRUE(db);

  disk->label("concurrent commits");
  disk->hold_syncs(true);
  struct Committed {
    uint64_t id;
    std::vector<crash::Op> ops;
  };
  std::vector<std::vector<Committed>> per_thread(THREADS);
  std::vector<std::string> errors(THREADS);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t seq = 0; seq < COMMITS_PER_THREAD; ++seq) {
          std::vector<crash::Op> ops = crash::transaction_ops(100 + t, seq);
          uint64_t id = 0;
          errors[t] = crash::run_transaction(*db, ops, &id);
          if (!errors[t].empty()) return;
          disk->ack(id);
          per_thread[t].push_back({id, std::move(ops)});
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  disk->hold_syncs(false);
  for (const std::string& error : errors) ASSERT_EQ(error, "");
  disk->power_off();
  db.reset();
  disk->settle_and_power_on();

  // The content after each number of commits, in the order they were written (their ids).
  std::vector<Committed> in_order;
  for (auto& commits : per_thread) {
    for (auto& c : commits) in_order.push_back(std::move(c));
  }
  std::sort(in_order.begin(), in_order.end(),
            [](const Committed& a, const Committed& b) { return a.id < b.id; });
  std::vector<Model> models{{}};
  std::map<uint64_t, size_t> rank_of{{0, 0}};
  for (const Committed& c : in_order) {
    Model next = models.back();
    crash::apply_ops(next, c.ops);
    models.push_back(std::move(next));
    rank_of[c.id] = models.size() - 1;
  }

  std::vector<CrashPoint> points = crash_points(*disk);
  size_t syncs = 0;
  size_t written_during_sync = 0;
  for (const CrashPoint& p : points) {
    if (p.label != "concurrent commits") continue;
    ++syncs;
    written_during_sync += p.issued_during_sync;
  }
  // The syncs were shared, and writers wrote while a sync ran: the moments this test is about.
  EXPECT_LT(syncs, in_order.size());
  EXPECT_GT(written_during_sync, 0u);

  auto judge = [&](const CrashPoint& point, const Model& got) -> std::string {
    const size_t least = rank_of.at(point.acknowledged);
    for (size_t k = least; k < models.size(); ++k) {
      if (crash::describe_difference(models[k], got).empty()) return {};
    }
    return "not the content after " + std::to_string(least) +
           " commits or more in their order: " + crash::describe_difference(models[least], got);
  };
  std::map<std::string, int> opened_as;
  check_every_cut(points, judge, opened_as);
  EXPECT_GT(opened_as["repaired"], 0);
}

}  // namespace
}  // namespace nimbat::tarn::testing
