// Helpers for the transaction-layer tests: byte conversions, temporary files and a storage
// backend that can be made to fail.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvstore/db.h"
#include "kvstore/tarn.h"
#include "kvstore/tree_store/page_store/backend.h"
#include "test_support/temp_dir.h"

namespace nimbat::tarn::testing {

inline ByteView bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

// A directory removed with everything in it when the test ends.
struct TempDir : nimbat::testing::TempDir {
  TempDir() : nimbat::testing::TempDir("tarn-txn") {}
};

// Shared switches of a FaultyBackend, kept by the test after the backend went into the database.
struct Faults {
  std::atomic<bool> fail_sync{false};
  // Syncs fail once this many have succeeded (negative: never).
  std::atomic<int64_t> fail_syncs_after{-1};
  // Runs in the first sync that fails by fail_syncs_after, before it returns: a test makes it wait
  // for what other threads should be doing when the failure comes. Set before the database is
  // used from several threads.
  std::function<void()> before_failing_sync;
  std::atomic<bool> failed_a_sync{false};
  std::atomic<bool> fail_write{false};
  // Growth is refused as on a full disk (the file keeps its length).
  std::atomic<bool> fail_grow{false};
  std::atomic<uint64_t> syncs{0};
  // Writes fail once this many syncs have succeeded (negative: never).
  std::atomic<int64_t> fail_writes_after_syncs{-1};
};

// An in-memory file whose writes or syncs fail on demand.
class FaultyBackend final : public StorageBackend {
 public:
  FaultyBackend(std::shared_ptr<MemoryFile> file, std::shared_ptr<Faults> faults)
      : inner_(std::move(file)), faults_(std::move(faults)) {}

  std::string debug_string() const override { return "FaultyBackend"; }
  Result<bool, IoError> open() override { return inner_.open(); }
  Result<bool, IoError> lock() override { return inner_.lock(); }
  Status<IoError> sync_directory() override { return inner_.sync_directory(); }
  Result<uint64_t, IoError> len() const override { return inner_.len(); }
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override {
    return inner_.read(offset, length);
  }
  Status<IoError> set_len(uint64_t length) override { return inner_.set_len(length); }
  Status<IoError> grow(uint64_t length) override {
    if (faults_->fail_grow) return fail(IoError::from_errno(ENOSPC));
    return inner_.grow(length);
  }
  Status<IoError> sync_data() override {
    if (faults_->fail_sync) return fail(IoError::from_errno(EIO));
    int64_t limit = faults_->fail_syncs_after;
    if (limit >= 0 && faults_->syncs >= static_cast<uint64_t>(limit)) {
      if (!faults_->failed_a_sync.exchange(true) && faults_->before_failing_sync) {
        faults_->before_failing_sync();
      }
      return fail(IoError::from_errno(EIO));
    }
    faults_->syncs += 1;
    return inner_.sync_data();
  }
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    int64_t limit = faults_->fail_writes_after_syncs;
    if (faults_->fail_write || (limit >= 0 && faults_->syncs >= static_cast<uint64_t>(limit))) {
      return fail(IoError::from_errno(EIO));
    }
    return inner_.write(offset, data);
  }

 private:
  MemoryBackend inner_;
  std::shared_ptr<Faults> faults_;
};

inline std::shared_ptr<Database> open_memory(const std::shared_ptr<MemoryFile>& file,
                                             OpenReport* report = nullptr) {
  auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file), {}, report);
  EXPECT_TRUE(db.has_value()) << db.error();
  return db ? *db : nullptr;
}

// Commits `key` -> `value` into `table` in a transaction of its own.
inline void put(Database& db, std::string_view table, std::string_view key,
                std::string_view value) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn) << txn.error();
  {
    auto t = txn->open_table(table);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(t->insert(bytes(key), bytes(value)));
  }
  auto committed = txn->commit();
  ASSERT_TRUE(committed) << committed.error();
}

// The value under `key` in the latest commit, or none (also when the table does not exist).
inline std::optional<std::string> read_value(Database& db, std::string_view table,
                                             std::string_view key) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn) << txn.error();
  if (!txn) return std::nullopt;
  auto t = txn->open_table(table);
  if (!t) return std::nullopt;
  auto found = t->get(bytes(key));
  EXPECT_TRUE(found) << found.error();
  if (!found || !*found) return std::nullopt;
  return text((*found)->value());
}

}  // namespace nimbat::tarn::testing
