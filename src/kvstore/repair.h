// Rebuilding the allocator state of a file that was not closed cleanly.
//
// The repair makes sure the latest commit slot names intact trees (verifying every checksum, and
// falling back to the other slot after a one-phase commit), then marks as allocated every page
// that any tree of that commit reaches, plus every page whose release is still pending in the
// freed tree and in the page-list tables. Nothing durable changes before the rebuilt state is
// written and the recovery flag cleared at the end.
#pragma once

#include <memory>
#include <optional>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

struct CommitRoots {
  std::optional<BtreeRoot> data_root;
  std::optional<BtreeRoot> system_root;
  std::optional<BtreeRoot> freed_root;
};

// Whether every tree of the latest commit slot matches its checksums.
Result<bool, StorageError> verify_primary_checksums(const std::shared_ptr<PageManager>& mem);

// Repairs the allocator state and returns the roots of the commit it repaired.
Result<CommitRoots, OpenError> repair_database(const std::shared_ptr<PageManager>& mem);

}  // namespace nimbat::tarn
