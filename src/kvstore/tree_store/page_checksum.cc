#include "kvstore/tree_store/page_checksum.h"

#include <algorithm>
#include <bit>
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

// The transaction's own pages, asked about for every child of every branch it changed: hundreds
// of questions per commit, nearly all answered no. A bit per hash of a page number answers most
// of those from a few cache lines; a set bit only means the set itself is asked.
class UncommittedPages {
 public:
  explicit UncommittedPages(PageNumberSet pages) : pages_(std::move(pages)) {
    // About 32 bits per page keeps the false answers near one in 32 for a small commit; the
    // ceiling keeps the table within the cache for a bulk load, whose children are nearly all
    // its own anyway.
    size_t bits = std::bit_ceil(std::max<size_t>(pages_.size() * 32, 4096));
    bits = std::min<size_t>(bits, size_t{1} << 22);
    shift_ = 64 - std::countr_zero(bits);
    bits_.assign(bits / 64, 0);
    for (PageNumber page : pages_) {
      uint64_t h = hash(page);
      bits_[h / 64] |= uint64_t{1} << (h % 64);
    }
  }

  bool contains(PageNumber page) const {
    uint64_t h = hash(page);
    if ((bits_[h / 64] & (uint64_t{1} << (h % 64))) == 0) return false;
    return pages_.contains(page);
  }

 private:
  uint64_t hash(PageNumber page) const {
    uint64_t x =
        (uint64_t{page.region} << 32) ^ (uint64_t{page.page_order} << 27) ^ page.page_index;
    return (x * 0x9E3779B97F4A7C15ull) >> shift_;
  }

  PageNumberSet pages_;
  std::vector<uint64_t> bits_;
  int shift_ = 0;
};

Result<Checksum, StorageError> finalize(PageManager& mem, const UncommittedPages& uncommitted,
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
  return finalize(mem, UncommittedPages(mem.uncommitted_snapshot()), types, root, 0);
}

Result<bool, StorageError> verify_tree_checksums(PageManager& mem, const TreeTypes& types,
                                                 PageNumber page, Checksum expected) {
  return verify(mem, types, page, expected, 0);
}

}  // namespace nimbat::tarn
