// Checksums of B-tree pages.
//
// Every reference to a page carries the XXH3-128 of the page's used bytes: from byte 0 to the end
// of the last value (leaf) or of the last key (branch); the unused rest of the page is not
// covered. A branch's used bytes include its child checksums, so a root checksum vouches for the
// whole tree.
//
// Trees being changed refer to rewritten pages with DEFERRED_CHECKSUM; the commit computes the
// real checksums bottom-up over the pages the transaction allocated, and only those: a committed
// subtree keeps the checksum already stored in its parent.
#pragma once

#include <optional>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

// The checksum of a leaf or branch page over its used bytes; Corrupted when the page has no
// valid end of data.
Result<Checksum, StorageError> page_checksum(ByteView page, const TreeTypes& types,
                                             PageNumber page_number);

// Computes the checksums of `root` and of every page below it that was allocated since the last
// commit, writing them into the parent branches; returns the root's checksum. `root` must be
// uncommitted.
Result<Checksum, StorageError> finalize_tree_checksums(PageManager& mem, const TreeTypes& types,
                                                       PageNumber root);

// Whether `page` and everything below it match `expected` and the stored child checksums.
// Malformed pages and mismatches give false; only a failed page read is an error.
Result<bool, StorageError> verify_tree_checksums(PageManager& mem, const TreeTypes& types,
                                                 PageNumber page, Checksum expected);

}  // namespace nimbat::tarn
