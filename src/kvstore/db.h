// Opening and closing a database, beyond the public open_database of tarn.h.
//
// Open: lock the file, read and check its header (creating a new file when it is empty), restore
// the allocator state (from the region headers of a cleanly closed version-2 file, from the
// allocator_state table written by the close's final commit, or by repair), mark the file as in
// use durably, then load the persistent savepoints in an internal write transaction that is rolled
// back. Close (when the last handle goes): save the allocator state with one more, two-phase
// commit unless the saved state already belongs to the last commit, then let the page manager
// write the region headers and clear the recovery flag durably.
//
// A process forked while the database is open shares the file and its lock with its parent but
// has its own, soon stale, copy of the engine state (allocator, caches, roots). Writing from that
// copy would corrupt the file, and even a read's snapshot may name pages the parent has reused
// since, so the child is refused every transaction (OPENED_IN_ANOTHER_PROCESS_TEXT), and its
// close, when it lets go of the handles, frees the copy without touching the file.
#pragma once

#include <memory>
#include <optional>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tarn.h"
#include "kvstore/tree_store/btree.h"
#include "kvstore/tree_store/page_store/backend.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

// How an open found the file (for tests and diagnostics).
struct OpenReport {
  bool created = false;
  bool repaired = false;
  bool restored_from_allocator_state = false;
};

// open_database over any storage backend (tests use in-memory and fault-injecting ones).
Result<std::shared_ptr<Database>, OpenError> open_database_with_backend(
    std::unique_ptr<StorageBackend> backend, const PageManagerOptions& options = {},
    OpenReport* report = nullptr);

// Whether the calling process opened `db`: false in a child forked after the open.
bool opened_in_this_process(const Database& db);

// The allocator_state table of the latest commit when it holds the allocator state as of that
// commit (only possible after a two-phase commit); none otherwise.
Result<std::optional<BtreeReader>, StorageError> valid_allocator_state_table(
    const std::shared_ptr<PageManager>& mem);

}  // namespace nimbat::tarn
