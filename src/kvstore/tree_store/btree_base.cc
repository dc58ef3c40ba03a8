/*
 * Reads tree pages with their checksum verified, lends out keys and values through guards, and
 * writes new leaf and branch pages. A page from the file is compared with the checksum in its
 * parent's link before use. An EntryGuard owns whatever its bytes lie in and may carry a leaf
 * removal that runs on release. The assemblers gather views of keys, values and child links, then
 * size, allocate and fill one page or two; the viewed bytes must stay alive until the build is
 * done. Allocation happens under the tracker's mutex, which the public build methods take and
 * build_range expects to be held.
 */
#include "kvstore/tree_store/btree_base.h"

#include <utility>

#include "kvstore/tree_store/page_checksum.h"

namespace nimbat::tarn {
namespace {

// The check a tree page read from the file passes before it enters the cache.
class LinkCheck final : public PageCheck {
 public:
  // `committed`: the page belongs to a committed snapshot (a read transaction's).
  LinkCheck(PageManager& mem, PageLink link, const TreeTypes& types, bool committed)
      : mem_(mem), link_(link), types_(types), committed_(committed) {}

  Status<StorageError> check(std::span<const uint8_t> bytes) const override {
    // Written by the running transaction (and perhaps written out early to save memory): its
    // checksum is computed only at commit.
    if (!committed_ && mem_.uncommitted(link_.page)) return {};
    Checksum actual = NB_TRY(page_checksum(bytes, types_, link_.page));
    // The expected value comes from the parent's link, not from the page, so an intact page
    // sitting in the wrong place is caught too.
    if (actual != link_.checksum) {
      return fail(StorageError::corrupted("Page " + page_label(link_.page) +
                                          " corrupted. Checksum does not match the page's "
                                          "reference"));
    }
    return {};
  }

 private:
  // Held by reference: the check is a local of read_tree_page and does not outlive the arguments
  // it refers to.
  PageManager& mem_;
  PageLink link_;
  const TreeTypes& types_;
  bool committed_;
};

}  // namespace

Result<PageRef, StorageError> read_tree_page(PageManager& mem, PageLink link,
                                             const TreeTypes& types, size_t depth, bool read_hint) {
  // Tested before the read, so a cycle costs no further page access. Depth 64 is still accepted,
  // 65 is refused.
  if (depth > MAX_TREE_DEPTH) {
    return fail(StorageError::corrupted("Page " + page_label(link.page) +
                                        " corrupted. Tree deeper than " +
                                        std::to_string(MAX_TREE_DEPTH) + " levels"));
  }
  // A read hint means a committed snapshot, which holds no page of a running transaction.
  LinkCheck check(mem, link, types, read_hint);
  // `check` lives in this stack frame, so the pointer is good only until get_page returns.
  return mem.get_page(link.page, read_hint, &check);
}

// ---- EntryGuard

EntryGuard EntryGuard::over_page(PageRef page, size_t offset, size_t length) {
  return EntryGuard(Handle(std::move(page)), offset, length, std::nullopt);
}

EntryGuard EntryGuard::over_shared(SharedPageBuffer buffer, size_t offset, size_t length) {
  return EntryGuard(Handle(std::move(buffer)), offset, length, std::nullopt);
}

EntryGuard EntryGuard::over_owned(std::vector<uint8_t> bytes) {
  // Taken before the move, which leaves `bytes` without its contents.
  size_t length = bytes.size();
  return EntryGuard(Handle(std::move(bytes)), 0, length, std::nullopt);
}

EntryGuard EntryGuard::removing(PageMut page, size_t offset, size_t length, size_t pair_index,
                                std::optional<uint32_t> key_width,
                                std::optional<uint32_t> value_width) {
  // The index is fixed now but used at release. Were pair 1 removed from the leaf in between, pair
  // 3 would become pair 2 and the release would take out the wrong one.
  return EntryGuard(Handle(std::move(page)), offset, length,
                    RemovePair{pair_index, key_width, value_width});
}

EntryGuard::EntryGuard(EntryGuard&& other) noexcept
    : handle_(std::move(other.handle_)),
      offset_(other.offset_),
      length_(other.length_),
      on_release_(other.on_release_) {
  // Moving from a variant or an optional does not empty it. Without these resets the source would
  // still carry the removal and try to run it in its own destructor.
  other.handle_ = std::monostate();
  other.on_release_.reset();
}

EntryGuard& EntryGuard::operator=(EntryGuard&& other) noexcept {
  if (this != &other) {
    // This guard's own pending removal must run before its page is overwritten. The
    // self-assignment test above keeps a guard from releasing what it is about to take.
    release();
    handle_ = std::move(other.handle_);
    offset_ = other.offset_;
    length_ = other.length_;
    on_release_ = other.on_release_;
    other.handle_ = std::monostate();
    other.on_release_.reset();
  }
  return *this;
}

EntryGuard::~EntryGuard() { release(); }

ByteView EntryGuard::bytes() const {
  ByteView all;
  if (const auto* page = std::get_if<PageRef>(&handle_)) {
    all = page->memory();
  } else if (const auto* page_mut = std::get_if<PageMut>(&handle_)) {
    all = page_mut->memory();
  } else if (const auto* owned = std::get_if<std::vector<uint8_t>>(&handle_)) {
    all = *owned;
  } else if (const auto* shared = std::get_if<SharedPageBuffer>(&handle_)) {
    all = (*shared)->bytes();
  } else {
    // After a release offset_ and length_ keep their old values; applying them to an empty view
    // would be out of range.
    return {};
  }
  return all.subspan(offset_, length_);
}

SharedPageBuffer EntryGuard::take_page_buffer() {
  // Giving the buffer away would lose the removal, so a removing guard refuses.
  if (on_release_) return nullptr;
  SharedPageBuffer buffer;
  if (auto* page = std::get_if<PageRef>(&handle_)) {
    buffer = page->take_buffer();
  } else if (auto* shared = std::get_if<SharedPageBuffer>(&handle_)) {
    buffer = std::move(*shared);
  } else {
    return nullptr;
  }
  // Marks the guard empty, so bytes() returns an empty view and a later release has nothing to do.
  handle_ = std::monostate();
  return buffer;
}

void EntryGuard::release() {
  if (on_release_) {
    RemovePair action = *on_release_;
    // Cleared before the edit, so a second release cannot remove another pair.
    on_release_.reset();
    auto* page = std::get_if<PageMut>(&handle_);
    NB_INVARIANT(page != nullptr, "a removing guard holds no writable page");
    // The removal rewrites the leaf in place; any other holder of the buffer would see its bytes
    // shift.
    NB_INVARIANT(page->buffer().use_count() == 1, "a removing guard shares its page");
    std::span<uint8_t> bytes = page->memory_mut();
    NB_INVARIANT(!bytes.empty() && bytes[0] == PAGE_KIND_LEAF, "a removing guard holds no leaf");
    LeafEditor(bytes, action.key_width, action.value_width).remove(action.pair_index);
  }
  handle_ = std::monostate();
}

// ---- LeafAssembler

LeafAssembler::LeafAssembler(PageManager& mem, PageTracker& tracker, size_t capacity,
                             std::optional<uint32_t> key_width, std::optional<uint32_t> value_width)
    : mem_(mem),
      tracker_(tracker),
      key_width_(key_width),
      value_width_(value_width),
      pairs_(take_scratch<LeafPair>(capacity)) {}

void LeafAssembler::push(ByteView key, ByteView value) {
  // Only the views are stored. The running totals beside them let required_size() answer without
  // walking the pairs.
  pairs_.push_back({key, value});
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

void LeafAssembler::push_all_except(const LeafReader& leaf, std::optional<size_t> except) {
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (except && *except == i) continue;
    // The views point into the leaf's page, so its buffer must be kept until the new leaf is
    // written.
    push(leaf.key(i), leaf.value(i));
  }
}

size_t LeafAssembler::required_size() const {
  return leaf_required_size(pairs_.size(), key_bytes_, value_bytes_, key_width_, value_width_);
}

// The caller holds tracker_.mutex. Locking here would deadlock, as std::mutex is not recursive and
// the callers already own it. The byte totals must be those of pairs [begin, end), since the page
// is sized from them.
Result<PageMut, StorageError> LeafAssembler::build_range(size_t begin, size_t end, size_t key_bytes,
                                                         size_t value_bytes) {
  size_t size = leaf_required_size(end - begin, key_bytes, value_bytes, key_width_, value_width_);
  PageMut page = NB_TRY(mem_.allocate(size, tracker_.state, placement_));
  write_leaf(page.memory_mut(), std::span<const LeafPair>(pairs_).subspan(begin, end - begin),
             key_width_, value_width_);
  // Must follow write_leaf: the mark vouches for the layout just written.
  mark_leaf_checked(*page.buffer(), key_width_, value_width_);
  return page;
}

Result<PageMut, StorageError> LeafAssembler::build() {
  std::lock_guard<std::mutex> lock(tracker_.mutex);
  return build_range(0, pairs_.size(), key_bytes_, value_bytes_);
}

Result<LeafAssembler::Split, StorageError> LeafAssembler::build_split() {
  size_t n = pairs_.size();
  NB_INVARIANT(n >= 2, "a leaf of fewer than two pairs split");
  size_t half = (key_bytes_ + value_bytes_) / 2;
  size_t d = 1;
  size_t left_keys = pairs_[0].key.size();
  size_t left_values = pairs_[0].value.size();
  // Sizes 10, 30, 20, 20 give half = 40: the left side grows from 10 to 40 and stops with d = 2.
  // With 10, 10, 10, 50 it reaches only 30, but d < n - 1 stops it at 3 so that the right leaf
  // keeps one pair. An oversized first pair stays alone on the left.
  while (d < n - 1 && left_keys + left_values < half) {
    left_keys += pairs_[d].key.size();
    left_values += pairs_[d].value.size();
    ++d;
  }
  // One lock spans both allocations.
  std::lock_guard<std::mutex> lock(tracker_.mutex);
  PageMut left = NB_TRY(build_range(0, d, left_keys, left_values));
  // A failed right half leaves the left page allocated to the transaction, which reclaims it.
  PageMut right = NB_TRY(build_range(d, n, key_bytes_ - left_keys, value_bytes_ - left_values));
  return Split{std::move(left), std::move(right), d};
}

// ---- BranchAssembler

BranchAssembler::BranchAssembler(PageManager& mem, PageTracker& tracker, size_t capacity,
                                 std::optional<uint32_t> key_width)
    : mem_(mem),
      tracker_(tracker),
      key_width_(key_width),
      children_(take_scratch<PageLink>(capacity)),
      keys_(take_scratch<ByteView>(capacity > 0 ? capacity - 1 : 0)) {}

void BranchAssembler::push_child(PageNumber page, Checksum checksum) {
  children_.push_back({page, checksum});
}

void BranchAssembler::push_key(ByteView key) {
  // Key i separates child i from child i + 1, so keys and children are pushed in turn, starting
  // and ending with a child.
  keys_.push_back(key);
  key_bytes_ += key.size();
}

void BranchAssembler::push_all(const BranchReader& branch) {
  for (size_t i = 0; i < branch.num_children(); ++i) {
    push_child(branch.child_page(i), branch.child_checksum(i));
    // The last child has no key after it: two keys give child 0, key 0, child 1, key 1, child 2.
    // To append a branch to a list that already has children, push the separator first, or build()
    // fails its count check.
    if (i < branch.num_keys()) push_key(branch.key(i));
  }
}

bool BranchAssembler::should_split(uint32_t page_size) const {
  size_t m = keys_.size();
  size_t per_key = key_width_ ? 24 : 28;
  // With fixed-width keys of 8 bytes and a 4096-byte page, 100 keys need 32 + 2400 + 800 = 3232
  // and stay whole, while 130 need 32 + 3120 + 1040 = 4192 and split. At least 3 keys are required
  // because one moves up and each half must keep one; a smaller branch stays whole however long
  // its keys.
  return 32 + m * per_key + key_bytes_ > page_size && m > 2;
}

Result<PageMut, StorageError> BranchAssembler::build_range(size_t child_begin, size_t child_end) {
  // The range must hold at least one child, or this unsigned subtraction wraps. Children 3 to 5
  // take keys 3 and 4; the key after the last child is left out.
  size_t num_keys = child_end - child_begin - 1;
  std::span<const ByteView> keys = std::span<const ByteView>(keys_).subspan(child_begin, num_keys);
  // Summed again because key_bytes_ covers all keys, not just this range.
  size_t key_bytes = 0;
  for (ByteView k : keys) key_bytes += k.size();
  PageMut page = NB_TRY(mem_.allocate(branch_required_size(num_keys, key_bytes, key_width_),
                                      tracker_.state, placement_));
  write_branch(page.memory_mut(),
               std::span<const PageLink>(children_).subspan(child_begin, child_end - child_begin),
               keys, key_width_);
  mark_branch_checked(*page.buffer(), key_width_);
  return page;
}

Result<PageMut, StorageError> BranchAssembler::build() {
  NB_INVARIANT(children_.size() == keys_.size() + 1, "branch children do not number keys + 1");
  std::lock_guard<std::mutex> lock(tracker_.mutex);
  return build_range(0, children_.size());
}

Result<BranchAssembler::Split, StorageError> BranchAssembler::build_split() {
  NB_INVARIANT(children_.size() == keys_.size() + 1, "branch children do not number keys + 1");
  NB_INVARIANT(keys_.size() >= 3, "a branch of fewer than three keys split");
  // With 5 keys and 6 children d = 2: the left branch gets children 0 to 2 with keys 0 and 1, the
  // right one children 3 to 5 with keys 3 and 4. Key 2 is in neither and goes to the caller as the
  // separator for the level above.
  size_t d = keys_.size() / 2;
  std::lock_guard<std::mutex> lock(tracker_.mutex);
  PageMut left = NB_TRY(build_range(0, d + 1));
  PageMut right = NB_TRY(build_range(d + 1, children_.size()));
  return Split{std::move(left), std::move(right), keys_[d]};
}

Result<BranchAssembler::Finished, StorageError> BranchAssembler::build_or_single_child(
    uint32_t page_size) {
  NB_INVARIANT(!children_.empty(), "a branch left without children");
  if (children_.size() == 1) {
    // The child keeps the checksum it was pushed with, so a link to an unchanged page stays valid
    // and the tree loses a level here.
    return Finished{children_[0].page, children_[0].checksum, false, false};
  }
  // build() takes the tracker's mutex itself, so it must not be held here.
  PageMut page = NB_TRY(build());
  size_t used = branch_required_size(keys_.size(), key_bytes_, key_width_);
  // Judged by the bytes the content needs, not by the size of the allocated page. For 4096 the
  // bound is 1365: 1364 bytes count as underfull, 1365 do not.
  return Finished{page.get_page_number(), DEFERRED_CHECKSUM, true, used < page_size / 3};
}

}  // namespace nimbat::tarn
