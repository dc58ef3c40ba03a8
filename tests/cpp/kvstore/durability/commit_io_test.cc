// What a small durable commit writes, measured on a recording disk: the commit of one document
// (a row in its table, a row in each of two indexes, an oplog row) writes the copied root-to-leaf
// path of each tree, the directory, the freed-page list and the header. The pages copied at every
// commit come from one free extent and reach the file as one contiguous run (two where no free
// block is large enough for all of them); each long-standing index leaf the document lands in
// (and a branch above it) fills a gap of its own, so that the extent's pages come free together
// at a later commit. All before one sync.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "kvstore/db.h"
#include "kvstore/durability/recording_disk.h"
#include "kvstore/page_store/test_backends.h"

namespace nimbat::tarn::testing {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The rows one document brings: its own, two index rows and an oplog row. Document ids and oplog
// times ascend; index keys are scattered.
struct DocumentRows {
  std::vector<std::pair<std::string, std::string>> rows;  // table, key

  explicit DocumentRows(uint64_t n) {
    char id[32];
    std::snprintf(id, sizeof id, "oid-%016llx", static_cast<unsigned long long>(n));
    uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    char email[64];
    std::snprintf(email, sizeof email, "user%llu@example.org|%s",
                  static_cast<unsigned long long>(h % 1000003), id);
    char age[48];
    std::snprintf(age, sizeof age, "%03llu|%s", static_cast<unsigned long long>(h % 97), id);
    char time[32];
    std::snprintf(time, sizeof time, "ts-%016llx", static_cast<unsigned long long>(n));
    rows = {{"docs", id}, {"docs.idx_email", email}, {"docs.idx_age", age}, {"oplog", time}};
  }
};

void insert_documents(Database& db, uint64_t first, uint64_t count, size_t document_size = 220) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_table;
  for (uint64_t n = first; n < first + count; ++n) {
    for (const auto& [table, key] : DocumentRows(n).rows) {
      bool big = table == "docs" || table == "oplog";
      by_table[table].emplace_back(key, std::string(big ? document_size : 0, 'v'));
    }
  }
  for (const auto& [name, rows] : by_table) {
    auto table = txn->open_table(name);
    ASSERT_TRUE(table);
    for (const auto& [key, value] : rows)
      ASSERT_TRUE(table->insert(bytes_of(key), bytes_of(value)));
  }
  ASSERT_TRUE(txn->commit());
}

struct CommitIo {
  size_t runs = 0;   // writes issued: each is one contiguous run
  size_t pages = 0;  // 4 KiB pages written, the header counted as one
  size_t syncs = 0;
};

CommitIo io_since(const RecordingDisk& disk, size_t start) {
  CommitIo io;
  std::vector<DiskEvent> log = disk.log();
  for (size_t i = start; i < log.size(); ++i) {
    if (log[i].kind == DiskEvent::Kind::Write) {
      ++io.runs;
      io.pages += (log[i].bytes.size() + 4095) / 4096;
    }
    if (log[i].kind == DiskEvent::Kind::Sync) ++io.syncs;
  }
  return io;
}

// Before the pages came from one extent and were written sorted and coalesced, each of these
// commits wrote its 14 to 18 pages in as many runs.
TEST(CommitIo, ADocumentCommitWritesItsPagesInAFewRuns) {
  auto disk = std::make_shared<RecordingDisk>();
  auto db = open_database_with_backend(std::make_unique<RecordingBackend>(disk));
  ASSERT_TRUE(db);
  // Trees three levels deep, filled by commits of a thousand documents.
  for (uint64_t batch = 0; batch < 12; ++batch) insert_documents(**db, batch * 1000, 1000);

  for (uint64_t n = 12000; n < 12060; ++n) {
    size_t start = disk->log().size();
    insert_documents(**db, n, 1);
    CommitIo io = io_since(*disk, start);
    EXPECT_EQ(io.syncs, 1u) << "document " << n;
    EXPECT_GE(io.pages, 12u) << "document " << n;
    // The header, the extent's run or two, and the two index leaves with a branch each.
    EXPECT_LE(io.runs, 7u) << "document " << n << " wrote " << io.pages << " pages";
  }
}

// Thousands of such commits in a row, with documents of a kilobyte: every few commits a leaf at
// the growing end of the documents or the oplog fills up and stays as it is from then on. Left
// among the extents' pages, those leaves kept blocks from coming free whole, the extents shrank
// to a few pages each and the runs per commit kept rising (9.75 here, against 6.5 when such a
// leaf goes among the long-lived pages).
TEST(CommitIo, ALongRunOfDocumentCommitsKeepsItsPagesInAFewRuns) {
  auto file = std::make_shared<MemoryFile>();
  auto counters = std::make_shared<BackendCounters>();
  auto db = open_database_with_backend(counting_memory_backend(file, counters));
  ASSERT_TRUE(db);
  for (uint64_t batch = 0; batch < 12; ++batch) insert_documents(**db, batch * 1000, 1000, 1000);

  uint64_t n = 12000;
  for (; n < 15000; ++n) insert_documents(**db, n, 1, 1000);
  int writes = counters->writes;
  int syncs = counters->syncs;
  for (; n < 15300; ++n) insert_documents(**db, n, 1, 1000);
  double runs = static_cast<double>(counters->writes - writes) / (counters->syncs - syncs);
  EXPECT_LE(runs, 8.0) << "runs per commit after " << n - 12000 << " single-document commits";
}

}  // namespace
}  // namespace nimbat::tarn::testing
