/*
 * Walks B-trees from a root link and hands single changes to a BtreeMutation. A lookup opens each
 * page by its kind, follows branch links down to one leaf and returns a guard that keeps that
 * leaf's buffer alive. BtreeReader pins its root page for its whole life, while BtreeEditor reads
 * the root anew because its root changes. Editor passes that record replaced pages in the shared
 * freed list hold that list's mutex throughout; the others work on a list of their own or of the
 * caller. At commit finalize_checksums() must run before the root is used as a committed one.
 */
#include "kvstore/tree_store/btree.h"

#include <mutex>

#include "kvstore/tree_store/page_checksum.h"

namespace nimbat::tarn {
namespace {

// Point lookup from a root page already read.
Result<std::optional<EntryGuard>, StorageError> lookup(PageManager& mem, const TreeTypes& types,
                                                       PageRef page, ByteView key, bool read_hint) {
  // Depth 0 is the root already in hand; each child is requested at depth + 1, so a cycle of links
  // ends in read_tree_page's depth error instead of looping forever.
  for (size_t depth = 0;; ++depth) {
    PageNumber number = page.get_page_number();
    uint8_t kind = NB_TRY(page_kind(page.memory(), number));
    if (kind == PAGE_KIND_LEAF) {
      LeafReader leaf = NB_TRY(
          LeafReader::open(*page.buffer(), types.key.fixed_width, types.value_width, number));
      SearchResult pos = leaf.find(key, types.key.compare);
      if (!pos.found) return std::nullopt;
      size_t start = leaf.value_start(pos.index);
      size_t length = leaf.value_end(pos.index) - start;
      // Start and length are worked out first because the leaf reader views the page that is moved
      // into the guard here.
      return EntryGuard::over_page(std::move(page), start, length);
    }
    BranchReader branch = NB_TRY(BranchReader::open(*page.buffer(), types.key.fixed_width, number));
    // The link is held by value: the next assignment to `page` lets go of the buffer that `branch`
    // reads from.
    PageLink child = branch.child(branch.child_index_for(key, types.key.compare));
    page = NB_TRY(read_tree_page(mem, child, types, depth + 1, read_hint));
  }
}

}  // namespace

// ---- BtreeReader

Result<BtreeReader, StorageError> BtreeReader::create(std::optional<BtreeRoot> root, bool read_hint,
                                                      TransactionGuardRef guard,
                                                      std::shared_ptr<PageManager> mem,
                                                      TreeTypes types) {
  std::optional<PageRef> root_page;
  // A damaged or unreadable root fails here, not at the first get. Without a root nothing is read
  // and root_page_ stays empty, which is how get() and last() recognise an empty tree.
  if (root) root_page = NB_TRY(read_tree_page(*mem, PageLink::root_of(*root), types, 0, read_hint));
  return BtreeReader(root, std::move(root_page), read_hint, std::move(guard), std::move(mem),
                     types);
}

Result<std::optional<EntryGuard>, StorageError> BtreeReader::get(ByteView key) const {
  if (!root_page_) return std::nullopt;
  if (read_hint_) return lookup_cached(key);
  // The root page is passed as a copy, so the descent can overwrite it level by level while this
  // reader keeps its own.
  return lookup(*mem_, types_, *root_page_, key, read_hint_);
}

// The lookup of a committed snapshot: the root and the cached branches are read through plain
// pointers (their buffers are held by this reader), so the shared cache and the reference counts
// every thread touches are only used for pages seen for the first time and for the leaf.
Result<std::optional<EntryGuard>, StorageError> BtreeReader::lookup_cached(ByteView key) const {
  // `buffer` points at whichever holder owns the current page: the root, an entry of branches_, or
  // `fetched`. Following the pointer avoids touching a reference count at each level.
  const SharedPageBuffer* buffer = &root_page_->buffer();
  PageNumber number = root_page_->get_page_number();
  SharedPageBuffer fetched;
  for (size_t depth = 0;; ++depth) {
    const PageBuffer& page = **buffer;
    uint8_t kind = NB_TRY(page_kind(page.bytes(), number));
    if (kind == PAGE_KIND_LEAF) {
      LeafReader leaf =
          NB_TRY(LeafReader::open(page, types_.key.fixed_width, types_.value_width, number));
      SearchResult pos = leaf.find(key, types_.key.compare);
      if (!pos.found) return std::nullopt;
      size_t start = leaf.value_start(pos.index);
      size_t length = leaf.value_end(pos.index) - start;
      // A leaf just fetched gives up its reference by move. When the root itself is the leaf, its
      // reference is copied, since the reader still needs it for later lookups.
      SharedPageBuffer held = buffer == &fetched ? std::move(fetched) : SharedPageBuffer(*buffer);
      return EntryGuard::over_page(PageRef(std::move(held), number), start, length);
    }
    BranchReader branch = NB_TRY(BranchReader::open(page, types_.key.fixed_width, number));
    PageLink child = branch.child(branch.child_index_for(key, types_.key.compare));
    // Cache hits below bypass read_tree_page and its depth limit, so without this test a cycle of
    // cached branches would never end. With a limit of 64, a branch at depth 63 may still descend
    // and one at depth 64 may not.
    if (depth + 1 > MAX_TREE_DEPTH) {
      // The same refusal as read_tree_page's.
      NB_TRY(read_tree_page(*mem_, child, types_, depth + 1, read_hint_));
    }
    uint64_t slot = child.page.to_u64();
    // The table is keyed by the packed number. A page number that does not survive the round trip
    // could share a key with another page, so it is read through the page manager every time.
    bool cacheable = PageNumber::from_u64(slot) == child.page;
    if (const SharedPageBuffer* hit = cacheable ? branches_.pages.find(slot) : nullptr) {
      hit->prefetch();
      buffer = hit;
    } else {
      PageRef ref = NB_TRY(read_tree_page(*mem_, child, types_, depth + 1, read_hint_));
      fetched = ref.buffer();
      buffer = &fetched;
      ByteView bytes = fetched->bytes();
      // Leaves stay out of the table, and nothing is evicted: once 256 branches are held, further
      // ones are fetched again on each visit.
      if (cacheable && !bytes.empty() && bytes[0] == PAGE_KIND_BRANCH &&
          branches_.pages.size() < BranchCache::MAX_PAGES) {
        // From here the table entry is the holder, so `fetched` can be overwritten at a lower
        // level without freeing this branch.
        buffer = branches_.pages.try_emplace(slot, fetched).first;
      }
    }
    number = child.page;
  }
}

Result<std::optional<std::pair<EntryGuard, EntryGuard>>, StorageError> BtreeReader::last() const {
  if (!root_page_) return std::nullopt;
  PageRef page = *root_page_;
  for (size_t depth = 0;; ++depth) {
    PageNumber number = page.get_page_number();
    uint8_t kind = NB_TRY(page_kind(page.memory(), number));
    if (kind == PAGE_KIND_LEAF) {
      LeafReader leaf = NB_TRY(
          LeafReader::open(*page.buffer(), types_.key.fixed_width, types_.value_width, number));
      // Pairs are in key order, so the last pair of the rightmost leaf is the greatest key.
      size_t i = leaf.num_pairs() - 1;
      // Both guards take their own reference to the page, so either may be released before the
      // other.
      EntryGuard key = EntryGuard::over_page(page, leaf.key_start(i), leaf.key(i).size());
      EntryGuard value = EntryGuard::over_page(page, leaf.value_start(i), leaf.value(i).size());
      return std::make_pair(std::move(key), std::move(value));
    }
    BranchReader branch =
        NB_TRY(BranchReader::open(*page.buffer(), types_.key.fixed_width, number));
    // Children number one more than keys: with 3 keys, child(3) is the fourth and rightmost child.
    page = NB_TRY(
        read_tree_page(*mem_, branch.child(branch.num_keys()), types_, depth + 1, read_hint_));
  }
}

Result<BtreeRange, StorageError> BtreeReader::range(RangeBound start, RangeBound end) const {
  return BtreeRange::create(std::move(start), std::move(end), root_, mem_, types_);
}

// ---- BtreeEditor

Result<std::optional<EntryGuard>, StorageError> BtreeEditor::insert_bytes(ByteView key,
                                                                          ByteView value) {
  if (value.size() > MAX_VALUE_LENGTH) return fail(StorageError::value_too_large(value.size()));
  if (key.size() > MAX_VALUE_LENGTH) return fail(StorageError::value_too_large(key.size()));
  // Each part may pass alone and the sum still fail: a 1 GiB key with a 3 GiB value makes 4 GiB,
  // over the 3.75 GiB limit. The error then reports the sum.
  if (key.size() + value.size() > MAX_PAIR_LENGTH) {
    return fail(StorageError::value_too_large(key.size() + value.size()));
  }
  return insert(key, value);
}

Result<std::optional<EntryGuard>, StorageError> BtreeEditor::insert(ByteView key, ByteView value) {
  std::lock_guard<std::mutex> lock(freed_->mutex);
  BtreeMutation mutation(*mem_, freed_->pages, *tracker_, types_, true);
  BtreeMutation::Inserted inserted = NB_TRY(mutation.insert(root_, key, value));
  return std::move(inserted.previous);
}

Result<bool, StorageError> BtreeEditor::fill_empty(std::span<const LeafPair> pairs, LeafFill fill) {
  if (root_) return false;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const LeafPair& pair = pairs[i];
    if (pair.key.size() > MAX_VALUE_LENGTH || pair.value.size() > MAX_VALUE_LENGTH ||
        pair.key.size() + pair.value.size() > MAX_PAIR_LENGTH) {
      return false;
    }
    // Equal keys are refused as well as descending ones: a, c, b fails at the third pair and a, a
    // at the second. All pairs are checked before the mutation starts, so a refusal leaves no
    // pages behind.
    if (i > 0 && types_.key.compare(pairs[i - 1].key, pair.key) >= 0) return false;
  }
  std::lock_guard<std::mutex> lock(freed_->mutex);
  BtreeMutation mutation(*mem_, freed_->pages, *tracker_, types_, true);
  NB_CHECK(mutation.fill_empty(root_, pairs, fill));
  return true;
}

Result<EntryGuardMut, StorageError> BtreeEditor::insert_reserve(ByteView key,
                                                                uint32_t value_length) {
  // The zeros only serve as the inserted value and must live until the insert returns. The caller
  // then writes through the returned slot, after the mutex has been released.
  std::vector<uint8_t> zeros(value_length);
  std::lock_guard<std::mutex> lock(freed_->mutex);
  BtreeMutation mutation(*mem_, freed_->pages, *tracker_, types_, true);
  BtreeMutation::Inserted inserted = NB_TRY(mutation.insert(root_, key, zeros));
  return std::move(inserted.value);
}

Status<StorageError> BtreeEditor::replace_in_place(ByteView key, ByteView value) {
  // The pass neither allocates nor frees: a closed tracker and a private list make sure of it.
  std::vector<PageNumber> fake_freed_pages;
  PageTracker closed(PageTrackerState::Mode::Closed);
  // No mutex is taken, because the pass is given only the local list and tracker and leaves the
  // shared ones alone.
  BtreeMutation mutation(*mem_, fake_freed_pages, closed, types_, true);
  NB_CHECK(mutation.replace_in_place(root_, key, value));
  NB_INVARIANT(fake_freed_pages.empty(), "a replacement in place freed a page");
  return {};
}

Result<std::optional<EntryGuard>, StorageError> BtreeEditor::remove(ByteView key) {
  std::lock_guard<std::mutex> lock(freed_->mutex);
  BtreeMutation mutation(*mem_, freed_->pages, *tracker_, types_, true);
  // The mutex is released on return while the guard lives on, so a removal still pending in the
  // guard runs later, outside this lock.
  return mutation.remove(root_, key);
}

Result<std::optional<EntryGuard>, StorageError> BtreeEditor::remove_with(
    ByteView key, std::vector<PageNumber>& freed, bool edit_in_place) {
  // `freed` belongs to the caller and is not locked here; the caller must keep other threads off
  // it.
  BtreeMutation mutation(*mem_, freed, *tracker_, types_, edit_in_place);
  return mutation.remove(root_, key);
}

Result<std::optional<EntryGuard>, StorageError> BtreeEditor::get(ByteView key) const {
  if (!root_) return std::nullopt;
  PageRef root = NB_TRY(read_tree_page(*mem_, PageLink::root_of(*root_), types_, 0));
  return lookup(*mem_, types_, std::move(root), key, false);
}

Result<BtreeRange, StorageError> BtreeEditor::range(RangeBound start, RangeBound end) const {
  return BtreeRange::create(std::move(start), std::move(end), root_, mem_, types_);
}

Result<BtreeReader, StorageError> BtreeEditor::reader(TransactionGuardRef guard) const {
  // The hint is off because this transaction may still edit its pages in place: branches kept by
  // lookup_cached() could go stale.
  return BtreeReader::create(root_, false, std::move(guard), mem_, types_);
}

Result<std::optional<BtreeRoot>, StorageError> BtreeEditor::finalize_checksums() {
  // Any change rewrites the path up to the root, so a committed root means nothing below it
  // changed and its stored checksum still holds.
  if (root_ && mem_->uncommitted(root_->root)) {
    root_->checksum = NB_TRY(finalize_tree_checksums(*mem_, types_, root_->root));
  }
  return root_;
}

// ---- BtreeDrain

BtreeDrain::~BtreeDrain() {
  // A moved-from drain has null pointers; the new owner holds the pending pages and settles them.
  if (!mem_) return;
  std::lock_guard<std::mutex> freed_lock(freed_->mutex);
  // The freed list is locked before the tracker. Code that needs both must keep this order, or two
  // threads can deadlock.
  std::lock_guard<std::mutex> tracker_lock(tracker_->mutex);
  for (PageNumber page : pending_) {
    // A false result means the page was not freed here, so it is queued on the freed list for a
    // later commit.
    if (!mem_->free_if_uncommitted(page, tracker_->state)) freed_->pages.push_back(page);
  }
}

}  // namespace nimbat::tarn
