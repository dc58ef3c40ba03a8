// Multimap tables: each key maps to a set of values.
//
// The engine creates none, but a file may hold them, so the delete, commit, repair and verify
// paths handle them. The table's own tree (the outer tree) maps each key to a value collection;
// its first byte is the collection's kind:
//   1   inline: the values are stored in the rest of the bytes (never read here)
//   3   sub-tree, exactly 33 bytes:
//         0   1   kind = 3
//         1   8   sub-tree root page (packed PageNumber, u64 little-endian)
//         9   16  sub-tree root checksum
//         25  8   number of values (entries of the sub-tree)
// The sub-tree is a B-tree whose keys are the key's values (with the multimap's fixed value width
// as its key width) and whose values are empty (fixed width 0). Any other kind byte, or a short
// kind-3 value, is reported as corrupted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

inline constexpr uint8_t MULTIMAP_INLINE_KIND = 1;
inline constexpr uint8_t MULTIMAP_SUBTREE_KIND = 3;
inline constexpr size_t MULTIMAP_SUBTREE_VALUE_BYTES = 1 + BtreeRoot::SERIALIZED_SIZE;

std::array<uint8_t, MULTIMAP_SUBTREE_VALUE_BYTES> encode_multimap_subtree_value(
    const BtreeRoot& root);

// The sub-tree root of a value collection; none for an inline collection.
Result<std::optional<BtreeRoot>, StorageError> decode_multimap_value(ByteView value);

// The roots of the sub-trees held by the values of an outer-tree page, in leaf order; empty for a
// branch page.
Result<std::vector<BtreeRoot>, StorageError> multimap_leaf_subtree_roots(
    ByteView page, PageNumber page_number, std::optional<uint32_t> outer_key_width);

// The widths a multimap table's trees are read and written with.
struct MultimapWidths {
  std::optional<uint32_t> key_width;    // of the outer tree's keys
  std::optional<uint32_t> value_width;  // of the values, i.e. of the sub-trees' keys
};

// Every page of a multimap table from `root`: each outer page, followed (for a leaf) by every
// page of each of its sub-trees, a branch before its children. Used to free a deleted table.
Status<StorageError> collect_multimap_pages(PageManager& mem, const BtreeRoot& root,
                                            const MultimapWidths& widths,
                                            std::vector<PageNumber>& out);

// Marks every page of a multimap table allocated (repair).
Status<StorageError> mark_multimap_pages(PageManager& mem, const BtreeRoot& root,
                                         const MultimapWidths& widths);

// Computes the checksums of the sub-trees changed in this transaction under the outer tree at
// `root` (which must be uncommitted) and rewrites their values in place. The outer tree's own
// checksums are left to the caller.
Status<StorageError> finalize_multimap_checksums(PageManager& mem, PageNumber root,
                                                 const MultimapWidths& widths);

// Whether every sub-tree under the outer tree at `root` matches the checksum in its value. The
// outer tree itself is verified by the caller.
Result<bool, StorageError> verify_multimap_subtrees(const std::shared_ptr<PageManager>& mem,
                                                    const BtreeRoot& root,
                                                    const MultimapWidths& widths);

}  // namespace nimbat::tarn
