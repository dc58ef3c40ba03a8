#include "kvstore/tree_store/page_checksum.h"

#include <utility>
#include <vector>

#include "kvstore/tree_store/btree_base.h"
#include "kvstore/tree_store/page_layout.h"
#include "kvstore/tree_store/page_store/xxh3.h"

namespace nimbat::tarn {
namespace {

Result<size_t, StorageError> checksum_end(ByteView page, const TreeTypes& types,
                                          PageNumber page_number) {
  uint8_t kind = NB_TRY(page_kind(page, page_number));
  if (kind == PAGE_KIND_LEAF) {
    return leaf_checksum_end(page, types.key.fixed_width, types.value_width, page_number);
  }
  return branch_checksum_end(page, types.key.fixed_width, page_number);
}

Result<Checksum, StorageError> finalize(PageManager& mem, const PageNumberSet& uncommitted,
                                        const TreeTypes& types, PageNumber page, size_t depth) {
  NB_INVARIANT(uncommitted.contains(page), "checksums finalised for a committed page");
  std::optional<PageRef> ref = NB_TRY(read_tree_page(mem, {page, DEFERRED_CHECKSUM}, types, depth));
  ByteView bytes = ref->memory();
  size_t end = NB_TRY(checksum_end(bytes, types, page));
  if (bytes[0] == PAGE_KIND_LEAF) return xxh3_128(bytes.first(end));

  size_t n = load_u16_le(bytes.data() + 2);
  std::vector<std::pair<size_t, PageLink>> recomputed;
  for (size_t i = 0; i <= n; ++i) {
    PageNumber child = PageNumber::from_le_bytes(bytes.data() + 16 * n + 24 + 8 * i);
    if (!uncommitted.contains(child)) continue;
    Checksum sum = NB_TRY(finalize(mem, uncommitted, types, child, depth + 1));
    recomputed.push_back({i, PageLink{child, sum}});
  }
  if (recomputed.empty()) return xxh3_128(bytes.first(end));
  // The buffer may be written only through its sole handle.
  ref.reset();
  PageMut mut = NB_TRY(mem.get_page_mut(page));
  std::span<uint8_t> writable = mut.memory_mut_same_layout();
  NB_INVARIANT(writable[0] == PAGE_KIND_BRANCH, "a branch changed kind while finalised");
  for (const auto& [i, child] : recomputed) {
    branch_write_child(writable, i, child.page, child.checksum);
  }
  return xxh3_128(ByteView(writable).first(end));
}

Result<bool, StorageError> verify(PageManager& mem, const TreeTypes& types, PageNumber page,
                                  Checksum expected, size_t depth) {
  if (depth > MAX_TREE_DEPTH) return false;
  // A page that is damaged (or lies outside the file) fails verification; only a failed read is
  // an error.
  auto read = read_tree_page(mem, {page, expected}, types, depth);
  if (!read && read.error().is_corrupted()) return false;
  PageRef ref = NB_TRY(std::move(read));
  auto end = checksum_end(ref.memory(), types, page);
  if (!end) return false;
  if (xxh3_128(ref.memory().first(*end)) != expected) return false;
  if (ref.memory()[0] == PAGE_KIND_LEAF) return true;
  auto branch = BranchReader::open(ref.memory(), types.key.fixed_width, page);
  if (!branch) return false;
  for (size_t i = 0; i < branch->num_children(); ++i) {
    bool ok =
        NB_TRY(verify(mem, types, branch->child_page(i), branch->child_checksum(i), depth + 1));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<Checksum, StorageError> page_checksum(ByteView page, const TreeTypes& types,
                                             PageNumber page_number) {
  size_t end = NB_TRY(checksum_end(page, types, page_number));
  return xxh3_128(page.first(end));
}

Result<Checksum, StorageError> finalize_tree_checksums(PageManager& mem, const TreeTypes& types,
                                                       PageNumber root) {
  return finalize(mem, mem.uncommitted_snapshot(), types, root, 0);
}

Result<bool, StorageError> verify_tree_checksums(PageManager& mem, const TreeTypes& types,
                                                 PageNumber page, Checksum expected) {
  return verify(mem, types, page, expected, 0);
}

}  // namespace nimbat::tarn
