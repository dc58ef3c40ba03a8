// Helpers for tests of the engine's storage layer: real tarn databases on temporary files or on
// an instrumented in-memory file (counting reads, writes and syncs, failing on demand), and small
// readers of committed state that go straight to tarn, bypassing the layer under test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/tarn_backend.h"
#include "kvstore/db.h"
#include "kvstore/tarn.h"
#include "kvstore/transactions.h"
#include "kvstore/tree_store/page_store/backend.h"
#include "test_support/temp_dir.h"

namespace nimbat::engine::testing {

inline std::string text(ByteView b) { return std::string(as_text(b)); }
inline std::string text(const Bytes& b) { return std::string(as_text(b)); }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A directory removed with everything in it when the test ends.
struct TempDir : nimbat::testing::TempDir {
  TempDir() : nimbat::testing::TempDir("nimbat-storage") {}
};

// A real database on a file of its own.
class FileDb {
 public:
  FileDb() {
    auto db = tarn::open_database(dir_.file("data.tarn"));
    EXPECT_TRUE(db) << db.error();
    if (db) db_ = *db;
  }
  const std::shared_ptr<tarn::Database>& db() const { return db_; }

 private:
  TempDir dir_;
  std::shared_ptr<tarn::Database> db_;
};

// How a read of a damaged byte range fails: with an I/O error, or with bytes that are not a page.
enum class ReadFault { Io, Garbage };

// Counters and switches of an InstrumentedBackend, kept by the test.
struct IoStats {
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> syncs{0};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_syncs{false};

  // Byte ranges [start, end) of the file whose reads fail as `range_fault` says.
  std::mutex ranges_mutex;
  std::vector<std::pair<uint64_t, uint64_t>> damaged_ranges;  // guarded by ranges_mutex
  ReadFault range_fault = ReadFault::Io;                      // guarded by ranges_mutex

  // `bytes`, read at `offset`, as the damaged ranges leave them.
  Result<std::vector<uint8_t>, tarn::IoError> damage(uint64_t offset, std::vector<uint8_t> bytes) {
    std::lock_guard lock(ranges_mutex);
    for (const auto& [start, end] : damaged_ranges) {
      const uint64_t from = std::max(start, offset);
      const uint64_t to = std::min(end, offset + bytes.size());
      if (from >= to) continue;
      if (range_fault == ReadFault::Io) return fail(tarn::IoError::from_errno(EIO));
      std::fill(bytes.begin() + static_cast<ptrdiff_t>(from - offset),
                bytes.begin() + static_cast<ptrdiff_t>(to - offset), uint8_t{0xFF});
    }
    return bytes;
  }
};

// An in-memory file under a real tarn that counts what the engine asks of it and fails on demand:
// every read or sync, or the reads that touch a damaged range.
class InstrumentedBackend final : public tarn::StorageBackend {
 public:
  InstrumentedBackend(std::shared_ptr<tarn::MemoryFile> file, std::shared_ptr<IoStats> stats)
      : inner_(std::move(file)), stats_(std::move(stats)) {}

  std::string debug_string() const override { return "InstrumentedBackend"; }
  Result<bool, tarn::IoError> open() override { return inner_.open(); }
  Result<bool, tarn::IoError> lock() override { return inner_.lock(); }
  Status<tarn::IoError> sync_directory() override { return inner_.sync_directory(); }
  Result<uint64_t, tarn::IoError> len() const override { return inner_.len(); }
  Result<std::vector<uint8_t>, tarn::IoError> read(uint64_t offset,
                                                   uint64_t length) const override {
    if (stats_->fail_reads) return fail(tarn::IoError::from_errno(EIO));
    stats_->reads += 1;
    stats_->bytes_read += length;
    auto bytes = inner_.read(offset, length);
    if (!bytes) return bytes;
    return stats_->damage(offset, std::move(*bytes));
  }
  Status<tarn::IoError> set_len(uint64_t length) override { return inner_.set_len(length); }
  Status<tarn::IoError> grow(uint64_t length) override { return inner_.grow(length); }
  Status<tarn::IoError> sync_data() override {
    if (stats_->fail_syncs) return fail(tarn::IoError::from_errno(EIO));
    stats_->syncs += 1;
    return inner_.sync_data();
  }
  Status<tarn::IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    stats_->writes += 1;
    return inner_.write(offset, data);
  }

 private:
  tarn::MemoryBackend inner_;
  std::shared_ptr<IoStats> stats_;
};

inline std::shared_ptr<tarn::Database> open_instrumented(
    const std::shared_ptr<tarn::MemoryFile>& file, const std::shared_ptr<IoStats>& stats,
    const tarn::PageManagerOptions& options = {}) {
  auto db =
      tarn::open_database_with_backend(std::make_unique<InstrumentedBackend>(file, stats), options);
  EXPECT_TRUE(db) << db.error();
  return db ? *db : nullptr;
}

// Commits `key` -> `value` into `table` directly through tarn.
inline void put_committed(tarn::Database& db, std::string_view table, std::string_view key,
                          std::string_view value) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn) << txn.error();
  {
    auto t = txn->open_table(table);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(t->insert(as_bytes(key), as_bytes(value)));
  }
  auto committed = txn->commit();
  ASSERT_TRUE(committed) << committed.error();
}

// Every committed row of `table`, read directly through tarn; none when there is no such table.
inline std::optional<std::vector<std::pair<std::string, std::string>>> committed_rows(
    tarn::Database& db, std::string_view table) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn) << txn.error();
  auto t = txn->open_table(table);
  if (!t) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> rows;
  auto range = t->iter();
  EXPECT_TRUE(range);
  while (true) {
    auto entry = range->next();
    EXPECT_TRUE(entry);
    if (!entry || !*entry) break;
    rows.emplace_back(text((*entry)->key), text((*entry)->value));
  }
  return rows;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Steps `cursor` with next until it fails; the rows seen, and the failure that ended the walk.
inline std::pair<Rows, BackendError> walk(TarnCursor& cursor) {
  Rows rows;
  while (true) {
    auto stepped = cursor.next();
    if (!stepped) return {rows, stepped.error()};
    rows.emplace_back(text(*cursor.get_key()), text(*cursor.get_value()));
  }
}

// Adds an empty multimap table: the engine never makes one, but a file may hold one.
inline void create_multimap_table(tarn::Database& db, std::string_view name) {
  auto txn = tarn::WriteTransactionState::begin(db.core(), db.core()->mem, db.core()->tracker);
  ASSERT_TRUE(txn) << txn.error();
  {
    std::lock_guard<std::mutex> lock((*txn)->tables_mutex);
    auto record = tarn::TableDefinitionRecord::for_types(tarn::BYTES_TABLE_TYPES);
    record.kind = tarn::TableKind::Multimap;
    ASSERT_TRUE((*txn)->tables.directory.create_definition(name, record));
  }
  auto committed = (*txn)->commit();
  ASSERT_TRUE(committed) << committed.error();
}

}  // namespace nimbat::engine::testing
