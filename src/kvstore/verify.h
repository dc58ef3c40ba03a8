// A consistency check of an open database, for the crash and power-loss harnesses and for tests.
//
// It answers two questions about the latest commit:
//   - are its trees intact (every page checksum matches, as the repair checks them)?
//   - does the page allocator hand out exactly the pages the file still needs? Those are the
//     pages of the data and system directories and of every table they list (multimap sub-trees
//     included), the pages of the freed tree, the pages whose release is still pending (listed in
//     the freed tree and in the page-list system tables) and, in format-version-2 files, the
//     region tracker page. A page allocated but not needed is leaked; a page needed but not
//     allocated would be handed out again and overwritten; two needed pages that overlap mean two
//     trees share space.
//
// The reachable set is computed here by its own walk, independently of the repair's marking, so
// that the check also catches a repair that marks too little or too much.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tarn.h"

namespace nimbat::tarn {

struct VerifyReport {
  bool trees_intact = false;
  // Base pages (4 KiB units) the file needs, and base pages the allocator hands out.
  uint64_t needed_pages = 0;
  uint64_t allocated_pages = 0;
  // One line per problem found (at most a few dozen are listed).
  std::vector<std::string> problems;

  bool ok() const { return trees_intact && problems.empty(); }
  std::string to_string() const;
};

// Checks the latest commit of `db`. Takes the writer slot for the duration (waits for a running
// write transaction to end), so no commit changes the state while it is read. A StorageError is
// returned only when pages cannot be read at all.
Result<VerifyReport, StorageError> verify_database(Database& db);

}  // namespace nimbat::tarn
