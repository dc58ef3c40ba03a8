#include "kvstore/tree_store/btree_mutator.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace nimbat::tarn {
namespace {

std::vector<uint8_t> copy_of(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

// A key this transaction wrote leads, through pages of this transaction, back to where it was
// written, unless the tree's keys are out of order (only damaged pages are).
StorageError written_key_lost(PageNumber page) {
  return StorageError::corrupted("Page " + page_label(page) +
                                 " corrupted. Keys out of order: a key written in this "
                                 "transaction is not where its tree leads");
}

}  // namespace

// ---- Shared helpers

Result<PageRef, StorageError> BtreeMutation::read(PageLink link, size_t depth) {
  return read_tree_page(mem_, link, types_, depth);
}

Result<std::optional<PageMut>, StorageError> BtreeMutation::reopen_exclusive(PageRef page) {
  PageNumber number = page.get_page_number();
  { PageRef released = std::move(page); }
  PageMut mut = NB_TRY(mem_.get_page_mut(number));
  if (mut.buffer().use_count() != 1) return std::nullopt;
  return std::optional<PageMut>(std::move(mut));
}

Result<PageMut, StorageError> BtreeMutation::copy_page(const PageRef& page,
                                                       PageManager::Placement placement) {
  ByteView bytes = page.memory();
  std::optional<PageMut> copy;
  {
    std::lock_guard<std::mutex> lock(tracker_.mutex);
    copy.emplace(NB_TRY(mem_.allocate(bytes.size(), tracker_.state, placement)));
  }
  std::span<uint8_t> target = copy->memory_mut_same_layout();
  NB_INVARIANT(target.size() == bytes.size(), "a page copied into a page of another size");
  std::memcpy(target.data(), bytes.data(), bytes.size());
  copy->buffer()->set_checked_layout(page.buffer()->checked_layout());
  return std::move(*copy);
}

Status<StorageError> BtreeMutation::relink_child(PageMut& branch, size_t i,
                                                 const InsertStep& below) const {
  if (!below.sibling) {
    branch_write_child(branch.memory_mut_same_layout(), i, below.page, below.checksum);
    return {};
  }
  BranchReader same = NB_TRY(
      BranchReader::open(*branch.buffer(), types_.key.fixed_width, branch.get_page_number()));
  branch_insert_child(branch.memory_mut(), same, i, {below.page, below.checksum},
                      below.sibling->separator, {below.sibling->page, below.sibling->checksum});
  mark_branch_checked(*branch.buffer(), same.key_width());
  return {};
}

Result<LeafReader, StorageError> BtreeMutation::leaf_reader(const PageRef& page) const {
  return LeafReader::open(*page.buffer(), types_.key.fixed_width, types_.value_width,
                          page.get_page_number());
}

Result<LeafReader, StorageError> BtreeMutation::leaf_reader(const PageMut& page) const {
  return LeafReader::open(*page.buffer(), types_.key.fixed_width, types_.value_width,
                          page.get_page_number());
}

Result<BranchReader, StorageError> BtreeMutation::branch_reader(const PageRef& page) const {
  return BranchReader::open(*page.buffer(), types_.key.fixed_width, page.get_page_number());
}

EntryGuardMut BtreeMutation::value_slot(PageMut page, size_t index) const {
  auto leaf = LeafReader::open(*page.buffer(), types_.key.fixed_width, types_.value_width,
                               page.get_page_number());
  NB_INVARIANT(leaf.has_value(), "a leaf just written does not read back");
  size_t start = leaf->value_start(index);
  size_t length = leaf->value_end(index) - start;
  return EntryGuardMut(std::move(page), start, length);
}

void BtreeMutation::free_now(PageNumber page) {
  std::lock_guard<std::mutex> lock(tracker_.mutex);
  mem_.free(page, tracker_.state);
}

void BtreeMutation::free_or_queue_page(PageNumber page) {
  if (edit_in_place_) {
    std::lock_guard<std::mutex> lock(tracker_.mutex);
    if (mem_.free_if_uncommitted(page, tracker_.state)) return;
  }
  freed_.push_back(page);
}

// ---- Insert

Result<BtreeMutation::Inserted, StorageError> BtreeMutation::insert(std::optional<BtreeRoot>& root,
                                                                    ByteView key, ByteView value) {
  if (!root) {
    LeafAssembler single = leaf_assembler(1);
    single.push(key, value);
    PageMut page = NB_TRY(single.build());
    root = BtreeRoot{page.get_page_number(), DEFERRED_CHECKSUM, 1};
    return Inserted{value_slot(std::move(page), 0), std::nullopt};
  }
  PageRef page = NB_TRY(read(PageLink::root_of(*root)));
  Placed placed;
  InsertStep step = NB_TRY(insert_step(std::move(page), root->checksum, key, value, 0, placed));
  PageNumber new_root = step.page;
  Checksum checksum = step.checksum;
  if (step.sibling) {
    BranchAssembler top = branch_assembler(2);
    top.push_child(step.page, step.checksum);
    top.push_key(step.sibling->separator);
    top.push_child(step.sibling->page, step.sibling->checksum);
    PageMut built = NB_TRY(top.build());
    new_root = built.get_page_number();
    checksum = DEFERRED_CHECKSUM;
  }
  uint64_t length = root->length + (placed.previous ? 0 : 1);
  root = BtreeRoot{new_root, checksum, length};
  return Inserted{std::move(*placed.inserted), std::move(placed.previous)};
}

Status<StorageError> BtreeMutation::fill_empty(std::optional<BtreeRoot>& root,
                                               std::span<const LeafPair> pairs, LeafFill fill) {
  NB_INVARIANT(!root, "a tree that is not empty filled as a new one");
  if (pairs.empty()) return {};
  const std::optional<uint32_t> key_width = types_.key.fixed_width;
  // Each page of a level and the last key under it (its separator in the level above).
  struct Built {
    PageNumber page;
    ByteView last_key;
  };
  std::vector<Built> level;

  // Leaves as full as a page allows, as an ascending load leaves them, or up to the room left
  // free; a pair too large for a page alone gets a larger one.
  const size_t leaf_limit = fill == LeafFill::WithRoom ? page_size_ - page_size_ / 16 : page_size_;
  size_t begin = 0;
  size_t key_bytes = 0;
  size_t value_bytes = 0;
  auto build_leaf = [&](size_t end) -> Status<StorageError> {
    LeafAssembler leaf = leaf_assembler(end - begin);
    for (size_t i = begin; i < end; ++i) leaf.push(pairs[i].key, pairs[i].value);
    PageMut built = NB_TRY(leaf.build());
    level.push_back({built.get_page_number(), pairs[end - 1].key});
    begin = end;
    return {};
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    size_t keys = key_bytes + pairs[i].key.size();
    size_t values = value_bytes + pairs[i].value.size();
    if (i > begin && leaf_required_size(i - begin + 1, keys, values, key_width,
                                        types_.value_width) > leaf_limit) {
      NB_CHECK(build_leaf(i));
      keys = pairs[i].key.size();
      values = pairs[i].value.size();
    }
    key_bytes = keys;
    value_bytes = values;
  }
  NB_CHECK(build_leaf(pairs.size()));

  // Branches over each level until one page holds the top.
  while (level.size() > 1) {
    // Children [first, end) of each branch: as many as fit a page, at least two.
    std::vector<std::pair<size_t, size_t>> groups;
    for (size_t first = 0; first < level.size();) {
      size_t end = first + 1;
      size_t separator_bytes = 0;
      while (end < level.size()) {
        size_t with_next = separator_bytes + level[end - 1].last_key.size();
        if (end - first >= 2 &&
            branch_required_size(end - first, with_next, key_width) > page_size_) {
          break;
        }
        separator_bytes = with_next;
        ++end;
      }
      groups.emplace_back(first, end);
      first = end;
    }
    // A last branch of one child takes one from the branch before it (full, so it has three or
    // more), or joins it when that one has only two.
    if (groups.size() > 1 && groups.back().second - groups.back().first == 1) {
      auto& before = groups[groups.size() - 2];
      if (before.second - before.first > 2) {
        --before.second;
        --groups.back().first;
      } else {
        before.second = groups.back().second;
        groups.pop_back();
      }
    }
    std::vector<Built> upper;
    upper.reserve(groups.size());
    for (const auto& [first, end] : groups) {
      BranchAssembler branch = branch_assembler(end - first);
      for (size_t j = first; j < end; ++j) {
        branch.push_child(level[j].page, DEFERRED_CHECKSUM);
        if (j + 1 < end) branch.push_key(level[j].last_key);
      }
      PageMut built = NB_TRY(branch.build());
      upper.push_back({built.get_page_number(), level[end - 1].last_key});
    }
    level = std::move(upper);
  }
  root = BtreeRoot{level.front().page, DEFERRED_CHECKSUM, pairs.size()};
  return {};
}

Result<BtreeMutation::InsertStep, StorageError> BtreeMutation::insert_step(
    PageRef page, Checksum checksum, ByteView key, ByteView value, size_t depth, Placed& placed) {
  uint8_t kind = NB_TRY(page_kind(page.memory(), page.get_page_number()));
  if (kind == PAGE_KIND_LEAF) return insert_leaf(std::move(page), checksum, key, value, placed);
  return insert_branch(std::move(page), checksum, key, value, depth, placed);
}

Result<BtreeMutation::InsertStep, StorageError> BtreeMutation::insert_leaf(
    PageRef page, Checksum checksum, ByteView key, ByteView value, Placed& placed) {
  PageNumber number = page.get_page_number();
  // Nearly every insert shifts all of the leaf's used bytes: their lines are asked for at once, to
  // arrive while the search runs. The first lines (the count and the offset tables, which say
  // where the used bytes end) go first; of the unused end only the lines the new pair grows into
  // are asked for, the rest would only take the place of lines that are needed.
  constexpr size_t FIRST_BYTES = 512;
  constexpr size_t GROWTH_BYTES = 128;
  const uint8_t* bytes = page.memory().data();
  const size_t size = page.memory().size();
  prefetch_range(bytes, std::min(FIRST_BYTES, size));
  LeafReader leaf = NB_TRY(leaf_reader(page));
  if (size_t used = std::min(leaf.data_end() + GROWTH_BYTES, size); used > FIRST_BYTES) {
    prefetch_range(bytes + FIRST_BYTES, used - FIRST_BYTES);
  }
  SearchResult pos = leaf.find(key, types_.key.compare);
  size_t n = leaf.num_pairs();

  // A leaf whose single pair fills a page is left alone: the new pair gets a leaf of its own.
  if (n == 1 && !pos.found && leaf.data_end() >= page_size_) {
    LeafAssembler single = leaf_assembler(1);
    single.push(key, value);
    PageMut built = NB_TRY(single.build());
    PageNumber built_number = built.get_page_number();
    placed.inserted = value_slot(std::move(built), 0);
    if (pos.index == 0) {
      return InsertStep{built_number, DEFERRED_CHECKSUM, Sibling{copy_of(key), number, checksum}};
    }
    return InsertStep{number, checksum,
                      Sibling{copy_of(leaf.key(0)), built_number, DEFERRED_CHECKSUM}};
  }

  if (editable(page) && LeafEditor::fits_in_place(leaf, number.page_order, pos.index, pos.found,
                                                  key.size(), value.size())) {
    // The old value is about to be overwritten: the caller gets a copy.
    std::optional<EntryGuard> previous;
    if (pos.found) previous = EntryGuard::over_owned(copy_of(leaf.value(pos.index)));
    std::optional<PageMut> mut = NB_TRY(reopen_exclusive(std::move(page)));
    if (mut) {
      // Opened through the buffer, whose remembered check usually makes this free.
      LeafReader checked = NB_TRY(leaf_reader(*mut));
      LeafEditor(mut->memory_mut(), checked).insert(pos.index, pos.found, key, value);
      mark_leaf_checked(*mut->buffer(), types_.key.fixed_width, types_.value_width);
      placed.inserted = value_slot(std::move(*mut), pos.index);
      placed.previous = std::move(previous);
      return InsertStep{number, DEFERRED_CHECKSUM, std::nullopt};
    }
    page = NB_TRY(read({number, checksum}));
    leaf = NB_TRY(leaf_reader(page));
  }

  // A key past the last one (an ascending load) that does not fit: the leaf stays as it is, full,
  // and the new pair starts the right leaf on its own. Nothing is copied or freed.
  if (!pos.found && pos.index == n &&
      leaf_required_size(n + 1, leaf.pairs_length(0, n) + key.size(), value.size(),
                         types_.key.fixed_width, types_.value_width) > page_size_) {
    LeafAssembler single = leaf_assembler(1);
    single.push(key, value);
    PageMut built = NB_TRY(single.build());
    PageNumber built_number = built.get_page_number();
    placed.inserted = value_slot(std::move(built), 0);
    return InsertStep{number, checksum,
                      Sibling{copy_of(leaf.key(n - 1)), built_number, DEFERRED_CHECKSUM}};
  }

  InsertStep result{number, DEFERRED_CHECKSUM, std::nullopt};
  if (number.page_order == 0 &&
      LeafEditor::fits_in_place(leaf, 0, pos.index, pos.found, key.size(), value.size())) {
    // The pair fits a page of an earlier commit (or one a reader still shares): it goes into a
    // copy of the page, edited as the transaction's own pages are.
    PageMut copy = NB_TRY(copy_page(page, placement_of_copy(page, leaf, pos, key, value)));
    LeafReader checked = NB_TRY(leaf_reader(copy));
    LeafEditor(copy.memory_mut(), checked).insert(pos.index, pos.found, key, value);
    mark_leaf_checked(*copy.buffer(), types_.key.fixed_width, types_.value_width);
    result.page = copy.get_page_number();
    placed.inserted = value_slot(std::move(copy), pos.index);
  } else {
    LeafAssembler assembler = leaf_assembler(n + 1, page);
    for (size_t j = 0; j < n; ++j) {
      if (j == pos.index) {
        assembler.push(key, value);
        if (pos.found) continue;
      }
      assembler.push(leaf.key(j), leaf.value(j));
    }
    if (pos.index == n) assembler.push(key, value);

    if (assembler.required_size() > page_size_ && assembler.size() > 1) {
      LeafAssembler::Split split = NB_TRY(assembler.build_split());
      result.page = split.left.get_page_number();
      result.sibling = Sibling{copy_of(assembler.pair(split.left_count - 1).key),
                               split.right.get_page_number(), DEFERRED_CHECKSUM};
      placed.inserted = pos.index < split.left_count
                            ? value_slot(std::move(split.left), pos.index)
                            : value_slot(std::move(split.right), pos.index - split.left_count);
    } else {
      PageMut built = NB_TRY(assembler.build());
      result.page = built.get_page_number();
      placed.inserted = value_slot(std::move(built), pos.index);
    }
  }

  if (pos.found) {
    size_t offset = leaf.value_start(pos.index);
    size_t length = leaf.value_end(pos.index) - offset;
    if (editable(page)) {
      SharedPageBuffer buffer = page.buffer();
      { PageRef released = std::move(page); }
      free_now(number);
      placed.previous = EntryGuard::over_shared(std::move(buffer), offset, length);
    } else {
      freed_.push_back(number);
      placed.previous = EntryGuard::over_page(std::move(page), offset, length);
    }
  } else {
    free_or_queue_page(number);
  }
  return result;
}

Result<BtreeMutation::InsertStep, StorageError> BtreeMutation::insert_branch(
    PageRef page, Checksum checksum, ByteView key, ByteView value, size_t depth, Placed& placed) {
  PageNumber number = page.get_page_number();
  BranchReader branch = NB_TRY(branch_reader(page));
  size_t i = branch.child_index_for(key, types_.key.compare);
  PageRef child = NB_TRY(read(branch.child(i), depth + 1));
  InsertStep below = NB_TRY(
      insert_step(std::move(child), branch.child_checksum(i), key, value, depth + 1, placed));

  size_t n = branch.num_keys();
  if (editable(page) && !below.sibling && below.page == branch.child_page(i) &&
      below.checksum == DEFERRED_CHECKSUM && branch.child_checksum(i) == DEFERRED_CHECKSUM) {
    // The usual case deep into a transaction: the child was edited in place and this branch
    // already refers to it with the deferred checksum, so there is nothing to write.
    return InsertStep{number, DEFERRED_CHECKSUM, std::nullopt};
  }
  // Otherwise the branch changes in its page (a new child link, or, for a child that split, the
  // grown branch when it still fits the page): in place when the transaction wrote it, else in
  // a copy.
  bool fits = true;
  if (below.sibling) {
    size_t key_bytes = branch.used_length() - branch.key_start(0) + below.sibling->separator.size();
    fits = branch_required_size(n + 1, key_bytes, branch.key_width()) <=
           std::min<size_t>(page_size_, branch.page().size());
  }
  if (fits && editable(page)) {
    std::optional<PageMut> mut = NB_TRY(reopen_exclusive(std::move(page)));
    if (mut) {
      NB_CHECK(relink_child(*mut, i, below));
      return InsertStep{number, DEFERRED_CHECKSUM, std::nullopt};
    }
    page = NB_TRY(read({number, checksum}));
    branch = NB_TRY(branch_reader(page));
  }
  if (fits && number.page_order == 0) {
    PageMut copy = NB_TRY(copy_page(page));
    NB_CHECK(relink_child(copy, i, below));
    free_or_queue_page(number);
    return InsertStep{copy.get_page_number(), DEFERRED_CHECKSUM, std::nullopt};
  }
  BranchAssembler assembler = branch_assembler(n + 2, page);
  for (size_t c = 0; c <= n; ++c) {
    if (c == i) {
      assembler.push_child(below.page, below.checksum);
      if (below.sibling) {
        assembler.push_key(below.sibling->separator);
        assembler.push_child(below.sibling->page, below.sibling->checksum);
      }
    } else {
      assembler.push_child(branch.child_page(c), branch.child_checksum(c));
    }
    if (c < n) assembler.push_key(branch.key(c));
  }

  InsertStep result{number, DEFERRED_CHECKSUM, std::nullopt};
  if (assembler.should_split(page_size_)) {
    BranchAssembler::Split split = NB_TRY(assembler.build_split());
    result.page = split.left.get_page_number();
    result.sibling =
        Sibling{copy_of(split.middle_key), split.right.get_page_number(), DEFERRED_CHECKSUM};
  } else {
    PageMut built = NB_TRY(assembler.build());
    result.page = built.get_page_number();
  }
  free_or_queue_page(number);
  return result;
}

// ---- Replace in place

Status<StorageError> BtreeMutation::replace_in_place(std::optional<BtreeRoot>& root, ByteView key,
                                                     ByteView value) {
  NB_INVARIANT(root.has_value(), "value replaced in place in an empty tree");
  NB_CHECK(replace_step(root->root, key, value, 0));
  root->checksum = DEFERRED_CHECKSUM;
  return {};
}

Status<StorageError> BtreeMutation::replace_step(PageNumber page, ByteView key, ByteView value,
                                                 size_t depth) {
  if (!mem_.uncommitted(page)) return fail(written_key_lost(page));
  if (depth > MAX_TREE_DEPTH) {
    return fail(StorageError::corrupted("Page " + page_label(page) +
                                        " corrupted. Tree deeper than " +
                                        std::to_string(MAX_TREE_DEPTH) + " levels"));
  }
  PageMut mut = NB_TRY(mem_.get_page_mut(page));
  uint8_t kind = NB_TRY(page_kind(mut.memory(), page));
  if (kind == PAGE_KIND_LEAF) {
    LeafReader leaf =
        NB_TRY(LeafReader::open(*mut.buffer(), types_.key.fixed_width, types_.value_width, page));
    SearchResult pos = leaf.find(key, types_.key.compare);
    if (!pos.found || value.size() > leaf.value(pos.index).size()) {
      return fail(written_key_lost(page));
    }
    LeafEditor(mut.memory_mut(), types_.key.fixed_width, types_.value_width)
        .insert(pos.index, true, key, value);
    return {};
  }
  BranchReader branch = NB_TRY(BranchReader::open(*mut.buffer(), types_.key.fixed_width, page));
  size_t i = branch.child_index_for(key, types_.key.compare);
  PageNumber child = branch.child_page(i);
  NB_CHECK(replace_step(child, key, value, depth + 1));
  branch_write_child(mut.memory_mut_same_layout(), i, child, DEFERRED_CHECKSUM);
  return {};
}

}  // namespace nimbat::tarn
