#include "kvstore/tree_store/page_layout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nimbat::tarn {
namespace {

StorageError corrupted(const std::string& text) { return StorageError::corrupted(text); }

uint32_t checked_u32(uint64_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) {
    tree_fatal("called `Result::unwrap()` on an `Err` value");
  }
  return static_cast<uint32_t>(v);
}

uint64_t var_offsets(std::optional<uint32_t> width, uint64_t n) { return width ? 0 : 4 * n; }

// Checks that n end offsets (stored at `table`, 4 bytes apart) rise from `start` and stay within
// the page; returns the last end.
Result<uint64_t, StorageError> check_ends(ByteView page, size_t table, size_t n, uint64_t start,
                                          const std::string& page_name, const char* what) {
  uint64_t prev = start;
  for (size_t i = 0; i < n; ++i) {
    uint64_t end = load_u32_le(page.data() + table + 4 * i);
    if (end < prev || end > page.size()) {
      return fail(corrupted(page_name + " corrupted. " + what + " " + std::to_string(i) +
                            " ends at " + std::to_string(end) + ", outside " +
                            std::to_string(prev) + ".." + std::to_string(page.size())));
    }
    prev = end;
  }
  return prev;
}

Result<uint64_t, StorageError> check_fixed(ByteView page, uint64_t start, uint64_t n,
                                           uint64_t width, const std::string& page_name,
                                           const char* what) {
  uint64_t end = start + n * width;
  if (end > page.size()) {
    return fail(corrupted(page_name + " corrupted. " + what + " end at " + std::to_string(end) +
                          ", beyond end of data " + std::to_string(page.size())));
  }
  return end;
}

}  // namespace

void tree_fatal(const char* message) {
  std::fprintf(stderr, "tarn: fatal internal error: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

std::string page_label(PageNumber page) {
  return "r" + std::to_string(page.region) + "." + std::to_string(page.page_index) + "/" +
         std::to_string(page.page_order);
}

Result<uint8_t, StorageError> page_kind(ByteView page, PageNumber page_number) {
  if (page.size() < 4) {
    return fail(corrupted("Page " + page_label(page_number) + " corrupted. Length " +
                          std::to_string(page.size()) + " is too short"));
  }
  uint8_t kind = page[0];
  if (kind != PAGE_KIND_LEAF && kind != PAGE_KIND_BRANCH) {
    return fail(corrupted("Page " + page_label(page_number) + " corrupted. Unknown page kind " +
                          std::to_string(kind)));
  }
  return kind;
}

// ---- LeafReader

LeafReader::LeafReader(ByteView page, std::optional<uint32_t> key_width,
                       std::optional<uint32_t> value_width, size_t n)
    : page_(page),
      key_width_(key_width),
      value_width_(value_width),
      n_(n),
      header_len_(4 + var_offsets(key_width, n) + var_offsets(value_width, n)) {}

Result<LeafReader, StorageError> LeafReader::open(ByteView page, std::optional<uint32_t> key_width,
                                                  std::optional<uint32_t> value_width,
                                                  PageNumber page_number) {
  uint8_t kind = NB_TRY(page_kind(page, page_number));
  std::string name = "Leaf page " + page_label(page_number);
  if (kind != PAGE_KIND_LEAF) {
    return fail(corrupted(name + " corrupted. Found a branch where a leaf was expected"));
  }
  size_t n = load_u16_le(page.data() + 2);
  if (n == 0) return fail(corrupted(name + " corrupted. Number of pairs is zero"));
  uint64_t header = 4 + var_offsets(key_width, n) + var_offsets(value_width, n);
  if (header > page.size()) {
    return fail(corrupted(name + " corrupted. Header of " + std::to_string(n) +
                          " pairs beyond end of data " + std::to_string(page.size())));
  }
  uint64_t keys_end = key_width ? NB_TRY(check_fixed(page, header, n, *key_width, name, "Keys"))
                                : NB_TRY(check_ends(page, 4, n, header, name, "Key"));
  if (value_width) {
    NB_TRY(check_fixed(page, keys_end, n, *value_width, name, "Values"));
  } else {
    NB_TRY(check_ends(page, 4 + var_offsets(key_width, n), n, keys_end, name, "Value"));
  }
  return LeafReader(page, key_width, value_width, n);
}

size_t LeafReader::key_end(size_t i) const {
  if (key_width_) return header_len_ + (i + 1) * static_cast<size_t>(*key_width_);
  return load_u32_le(page_.data() + 4 + 4 * i);
}

size_t LeafReader::value_end(size_t i) const {
  if (value_width_) return key_end(n_ - 1) + (i + 1) * static_cast<size_t>(*value_width_);
  size_t table = 4 + var_offsets(key_width_, n_);
  return load_u32_le(page_.data() + table + 4 * i);
}

size_t LeafReader::pairs_length(size_t start, size_t end) const {
  if (start >= end) return 0;
  return (key_end(end - 1) - key_start(start)) + (value_end(end - 1) - value_start(start));
}

SearchResult LeafReader::find(ByteView key, KeyCompareFn compare) const {
  size_t lo = 0;
  size_t hi = n_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compare(key, this->key(mid));
    if (c == 0) return {mid, true};
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
}

// ---- BranchReader

BranchReader::BranchReader(ByteView page, std::optional<uint32_t> key_width, size_t n)
    : page_(page),
      key_width_(key_width),
      n_(n),
      keys_start_(24 * n + 32 + var_offsets(key_width, n)) {}

Result<BranchReader, StorageError> BranchReader::open(ByteView page,
                                                      std::optional<uint32_t> key_width,
                                                      PageNumber page_number) {
  uint8_t kind = NB_TRY(page_kind(page, page_number));
  std::string name = "Branch page " + page_label(page_number);
  if (kind != PAGE_KIND_BRANCH) {
    return fail(corrupted(name + " corrupted. Found a leaf where a branch was expected"));
  }
  size_t n = load_u16_le(page.data() + 2);
  if (n == 0) return fail(corrupted(name + " corrupted. Number of keys is zero"));
  uint64_t keys_start = 24 * static_cast<uint64_t>(n) + 32 + var_offsets(key_width, n);
  if (keys_start > page.size()) {
    return fail(corrupted(name + " corrupted. Header of " + std::to_string(n) +
                          " keys beyond end of data " + std::to_string(page.size())));
  }
  if (key_width) {
    NB_TRY(check_fixed(page, keys_start, n, *key_width, name, "Keys"));
  } else {
    NB_TRY(check_ends(page, 24 * n + 32, n, keys_start, name, "Key"));
  }
  return BranchReader(page, key_width, n);
}

size_t BranchReader::key_end(size_t i) const {
  if (key_width_) return keys_start_ + (i + 1) * static_cast<size_t>(*key_width_);
  return load_u32_le(page_.data() + 24 * n_ + 32 + 4 * i);
}

PageNumber BranchReader::child_page(size_t i) const {
  return PageNumber::from_le_bytes(page_.data() + 16 * n_ + 24 + 8 * i);
}

Checksum BranchReader::child_checksum(size_t i) const {
  return Checksum::from_le_bytes(page_.data() + 8 + 16 * i);
}

size_t BranchReader::child_index_for(ByteView key, KeyCompareFn compare) const {
  size_t lo = 0;
  size_t hi = n_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compare(key, this->key(mid));
    if (c == 0) return mid;
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// ---- Writers

size_t leaf_required_size(size_t n, size_t key_bytes, size_t value_bytes,
                          std::optional<uint32_t> key_width, std::optional<uint32_t> value_width) {
  return 4 + var_offsets(key_width, n) + var_offsets(value_width, n) + key_bytes + value_bytes;
}

void write_leaf(std::span<uint8_t> page, std::span<const LeafPair> pairs,
                std::optional<uint32_t> key_width, std::optional<uint32_t> value_width) {
  size_t n = pairs.size();
  if (n > std::numeric_limits<uint16_t>::max()) {
    tree_fatal("called `Result::unwrap()` on an `Err` value");
  }
  size_t key_bytes = 0;
  size_t value_bytes = 0;
  for (const LeafPair& p : pairs) {
    if (key_width && p.key.size() != *key_width) tree_fatal("assertion failed: key width");
    if (value_width && p.value.size() != *value_width) tree_fatal("assertion failed: value width");
    key_bytes += p.key.size();
    value_bytes += p.value.size();
  }
  size_t header = 4 + var_offsets(key_width, n) + var_offsets(value_width, n);
  TARN_TREE_CHECK(header + key_bytes + value_bytes <= page.size(), "leaf fits its page");
  uint8_t* base = page.data();
  base[0] = PAGE_KIND_LEAF;
  store_u16_le(base + 2, static_cast<uint16_t>(n));
  size_t value_table = 4 + var_offsets(key_width, n);
  size_t key_at = header;
  size_t value_at = header + key_bytes;
  for (size_t i = 0; i < n; ++i) {
    const LeafPair& p = pairs[i];
    if (!p.key.empty()) std::memmove(base + key_at, p.key.data(), p.key.size());
    key_at += p.key.size();
    if (!key_width) store_u32_le(base + 4 + 4 * i, checked_u32(key_at));
    if (!p.value.empty()) std::memmove(base + value_at, p.value.data(), p.value.size());
    value_at += p.value.size();
    if (!value_width) store_u32_le(base + value_table + 4 * i, checked_u32(value_at));
  }
}

size_t branch_required_size(size_t num_keys, size_t key_bytes, std::optional<uint32_t> key_width) {
  return 24 * num_keys + 32 + var_offsets(key_width, num_keys) + key_bytes;
}

void write_branch(std::span<uint8_t> page, std::span<const BranchChild> children,
                  std::span<const ByteView> keys, std::optional<uint32_t> key_width) {
  size_t n = keys.size();
  TARN_TREE_CHECK(n > 0, "num_keys > 0");
  TARN_TREE_CHECK(children.size() == n + 1, "children == keys + 1");
  if (n > std::numeric_limits<uint16_t>::max()) {
    tree_fatal("called `Result::unwrap()` on an `Err` value");
  }
  size_t key_bytes = 0;
  for (ByteView k : keys) {
    if (key_width && k.size() != *key_width) tree_fatal("assertion failed: key width");
    key_bytes += k.size();
  }
  TARN_TREE_CHECK(branch_required_size(n, key_bytes, key_width) <= page.size(),
                  "branch fits its page");
  uint8_t* base = page.data();
  base[0] = PAGE_KIND_BRANCH;
  store_u16_le(base + 2, static_cast<uint16_t>(n));
  for (size_t i = 0; i <= n; ++i) {
    children[i].checksum.to_le_bytes(base + 8 + 16 * i);
    children[i].page.to_le_bytes(base + 16 * n + 24 + 8 * i);
  }
  size_t key_at = 24 * n + 32 + var_offsets(key_width, n);
  for (size_t i = 0; i < n; ++i) {
    if (!keys[i].empty()) std::memmove(base + key_at, keys[i].data(), keys[i].size());
    key_at += keys[i].size();
    if (!key_width) store_u32_le(base + 24 * n + 32 + 4 * i, checked_u32(key_at));
  }
}

// ---- In-place edits

bool LeafEditor::fits_in_place(const LeafReader& leaf, uint8_t page_order, size_t i, bool overwrite,
                               size_t key_len, size_t value_len) {
  int64_t free_space =
      static_cast<int64_t>(leaf.page().size()) - static_cast<int64_t>(leaf.data_end());
  if (overwrite) {
    int64_t delta = static_cast<int64_t>(key_len + value_len) -
                    static_cast<int64_t>(leaf.pairs_length(i, i + 1));
    return delta <= free_space;
  }
  if (page_order > 0 && i < leaf.num_pairs()) return false;
  uint64_t needed = key_len + value_len + (leaf.key_width() ? 0 : 4) + (leaf.value_width() ? 0 : 4);
  return static_cast<int64_t>(needed) <= free_space;
}

LeafReader LeafEditor::reader() const {
  auto reader = LeafReader::open(page_, key_width_, value_width_, PageNumber());
  if (!reader) tree_fatal("leaf under edit is not a valid leaf");
  return *reader;
}

// The edits rewrite the pairs into a scratch image and copy it back over the used prefix: the
// result is by construction exactly what write_leaf makes of the new pair list, and the bytes after
// the new data end stay as they were.
void LeafEditor::insert(size_t i, bool overwrite, ByteView key, ByteView value) {
  LeafReader leaf = reader();
  size_t n = leaf.num_pairs();
  TARN_TREE_CHECK(i <= n && (!overwrite || i < n), "i < num_pairs");
  std::vector<LeafPair> pairs;
  pairs.reserve(n + 1);
  size_t key_bytes = 0;
  size_t value_bytes = 0;
  for (size_t j = 0; j < n; ++j) {
    if (j == i) {
      if (overwrite) {
        pairs.push_back({leaf.key(j), value});
        key_bytes += leaf.key(j).size();
        value_bytes += value.size();
        continue;
      }
      pairs.push_back({key, value});
      key_bytes += key.size();
      value_bytes += value.size();
    }
    pairs.push_back({leaf.key(j), leaf.value(j)});
    key_bytes += leaf.key(j).size();
    value_bytes += leaf.value(j).size();
  }
  if (i == n) {
    pairs.push_back({key, value});
    key_bytes += key.size();
    value_bytes += value.size();
  }
  size_t new_end =
      leaf_required_size(pairs.size(), key_bytes, value_bytes, key_width_, value_width_);
  if (new_end > page_.size()) {
    tree_fatal(
        "assertion failed: isize::try_from(accessor.total_length()).unwrap() + required_delta <=\n"
        "    isize::try_from(self.page.memory().len()).unwrap()");
  }
  std::vector<uint8_t> scratch(new_end);
  scratch[1] = page_[1];
  write_leaf(scratch, pairs, key_width_, value_width_);
  std::memcpy(page_.data(), scratch.data(), new_end);
}

void LeafEditor::remove(size_t i) {
  LeafReader leaf = reader();
  size_t n = leaf.num_pairs();
  TARN_TREE_CHECK(i < n, "i < num_pairs");
  TARN_TREE_CHECK(n > 1, "num_pairs > 1");
  std::vector<LeafPair> pairs;
  pairs.reserve(n - 1);
  size_t key_bytes = 0;
  size_t value_bytes = 0;
  for (size_t j = 0; j < n; ++j) {
    if (j == i) continue;
    pairs.push_back({leaf.key(j), leaf.value(j)});
    key_bytes += leaf.key(j).size();
    value_bytes += leaf.value(j).size();
  }
  size_t new_end =
      leaf_required_size(pairs.size(), key_bytes, value_bytes, key_width_, value_width_);
  std::vector<uint8_t> scratch(new_end);
  scratch[1] = page_[1];
  write_leaf(scratch, pairs, key_width_, value_width_);
  std::memcpy(page_.data(), scratch.data(), new_end);
}

void branch_write_child(std::span<uint8_t> page, size_t i, PageNumber child, Checksum checksum) {
  TARN_TREE_CHECK(!page.empty() && page[0] == PAGE_KIND_BRANCH, "page kind == branch");
  size_t n = load_u16_le(page.data() + 2);
  TARN_TREE_CHECK(i <= n && 24 * n + 32 <= page.size(), "child index within the branch");
  checksum.to_le_bytes(page.data() + 8 + 16 * i);
  child.to_le_bytes(page.data() + 16 * n + 24 + 8 * i);
}

// ---- Checksum coverage

Result<size_t, StorageError> leaf_checksum_end(ByteView page, std::optional<uint32_t> key_width,
                                               std::optional<uint32_t> value_width,
                                               PageNumber page_number) {
  std::string name = "Leaf page " + page_label(page_number);
  uint64_t n = page.size() >= 4 ? load_u16_le(page.data() + 2) : 0;
  if (n == 0) return fail(corrupted(name + " corrupted. Number of pairs is zero"));
  uint64_t end;
  if (key_width && value_width) {
    end = 4 + n * *key_width + n * *value_width;
  } else {
    uint64_t at = (!key_width && !value_width) ? 8 * n : 4 * n;
    if (at + 4 > page.size()) {
      return fail(
          corrupted(name + " corrupted. Couldn't find offset for pair " + std::to_string(n - 1)));
    }
    end = load_u32_le(page.data() + at);
    if (value_width) end += n * *value_width;
  }
  if (end > page.size()) {
    return fail(corrupted(name + " corrupted. Last offset " + std::to_string(end) +
                          " beyond end of data " + std::to_string(page.size())));
  }
  return static_cast<size_t>(end);
}

Result<size_t, StorageError> branch_checksum_end(ByteView page, std::optional<uint32_t> key_width,
                                                 PageNumber page_number) {
  std::string name = "Branch page " + page_label(page_number);
  uint64_t n = page.size() >= 4 ? load_u16_le(page.data() + 2) : 0;
  if (n == 0) return fail(corrupted(name + " corrupted. Number of keys is zero"));
  uint64_t end;
  if (key_width) {
    end = 32 + n * (static_cast<uint64_t>(*key_width) + 24);
  } else {
    uint64_t at = 28 * n + 28;
    if (at + 4 > page.size()) {
      return fail(
          corrupted(name + " corrupted. Can't find offset for key " + std::to_string(n - 1)));
    }
    end = load_u32_le(page.data() + at);
  }
  if (end > page.size()) {
    return fail(corrupted(name + " corrupted. Last offset " + std::to_string(end) +
                          " beyond end of data " + std::to_string(page.size())));
  }
  return static_cast<size_t>(end);
}

}  // namespace nimbat::tarn
