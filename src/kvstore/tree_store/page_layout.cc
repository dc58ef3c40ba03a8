/*
 * Defines how B-tree leaf and branch pages are laid out in bytes, and reads, searches, builds and
 * edits them under that layout. Variable-width keys and values are located through tables of end
 * offsets counted from the page start, while fixed-width ones need no table and are found by
 * arithmetic. `open` checks a page before handing out a reader, and the searches and edits then
 * rely on what it checked. A page buffer can remember the layout it passed, so that later opens
 * skip the walk over its offsets. The writers lay out whole pages, the editors change a page in
 * place to the same layout, and the checksum functions find where the used bytes stop.
 */
#include "kvstore/tree_store/page_layout.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace nimbat::tarn {
namespace {

StorageError corrupted(const std::string& text) { return StorageError::corrupted(text); }

uint32_t checked_u32(uint64_t v) {
  NB_INVARIANT(v <= std::numeric_limits<uint32_t>::max(), "page offset beyond 32 bits");
  return static_cast<uint32_t>(v);
}

// Bytes taken by one table of end offsets: 4 per entry for a variable width, none for a fixed one.
// Three variable-width keys need 12 bytes.
uint64_t var_offsets(std::optional<uint32_t> width, uint64_t n) { return width ? 0 : 4 * n; }

// "Leaf page r0.1/0", built only when a message needs it.
std::string page_name(const char* what, PageNumber page) { return what + page_label(page); }

// Checks that n end offsets (stored at `table`, 4 bytes apart) rise from `start` and stay within
// the page; returns the last end.
Result<uint64_t, StorageError> check_ends(ByteView page, size_t table, size_t n, uint64_t start,
                                          const char* page_what, PageNumber page_number,
                                          const char* what) {
  // The caller must already have checked that the table lies within the page, since the entries
  // are read here without a bounds test. `start` is the end of the header for keys and the end of
  // the keys for values, so no entry can point back into the part before its own.
  uint64_t prev = start;
  const uint8_t* at = page.data() + table;
  const uint64_t size = page.size();
  for (size_t i = 0; i < n; ++i) {
    uint64_t end = load_u32_le(at + 4 * i);
    // An end equal to the previous one passes, because it stands for an empty key or value.
    if (end < prev || end > size) [[unlikely]] {
      return fail(corrupted(page_name(page_what, page_number) + " corrupted. " + what + " " +
                            std::to_string(i) + " ends at " + std::to_string(end) + ", outside " +
                            std::to_string(prev) + ".." + std::to_string(page.size())));
    }
    prev = end;
  }
  return prev;
}

Result<uint64_t, StorageError> check_fixed(ByteView page, uint64_t start, uint64_t n,
                                           uint64_t width, const char* page_what,
                                           PageNumber page_number, const char* what) {
  // This cannot overflow: n comes from a 16-bit count and width from 32 bits, so the product stays
  // below 2^48.
  uint64_t end = start + n * width;
  if (end > page.size()) {
    return fail(corrupted(page_name(page_what, page_number) + " corrupted. " + what + " end at " +
                          std::to_string(end) + ", beyond end of data " +
                          std::to_string(page.size())));
  }
  return end;
}

// The tag under which a page buffer remembers a passed check: kind and both widths. Widths too
// large to pack are never remembered (0).
uint64_t layout_tag(uint8_t kind, std::optional<uint32_t> key_width,
                    std::optional<uint32_t> value_width) {
  // Each width is stored plus one, so that 0 can mean variable: a fixed width of 0 packs as 1, a
  // width of 8 as 9. With widths below 2^30 the stored number needs at most 31 bits, so the key's
  // part fills bits 2 to 32 and the value's part bits 33 to 63 without overlapping.
  constexpr uint32_t LIMIT = 1u << 30;
  if ((key_width && *key_width >= LIMIT) || (value_width && *value_width >= LIMIT)) return 0;
  uint64_t k = key_width ? *key_width + 1ull : 0;
  uint64_t v = value_width ? *value_width + 1ull : 0;
  return kind | (k << 2) | (v << 33);
}

}  // namespace

std::string page_label(PageNumber page) {
  return "r" + std::to_string(page.region) + "." + std::to_string(page.page_index) + "/" +
         std::to_string(page.page_order);
}

Result<uint8_t, StorageError> page_kind(ByteView page, PageNumber page_number) {
  // Four bytes hold the kind at byte 0 and the count at bytes 2 and 3, so once this passes the
  // `open` functions can read the count without a length test of their own.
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
  const char* name = "Leaf page ";
  if (kind != PAGE_KIND_LEAF) {
    return fail(corrupted(page_name(name, page_number) +
                          " corrupted. Found a branch where a leaf was expected"));
  }
  size_t n = load_u16_le(page.data() + 2);
  // The rest of the reader counts on at least one pair: the end of the data is the end of pair n -
  // 1, which does not exist for n = 0.
  if (n == 0) {
    return fail(corrupted(page_name(name, page_number) + " corrupted. Number of pairs is zero"));
  }
  // The header has to fit before anything else is looked at, because the offset checks below read
  // their tables from inside it.
  uint64_t header = 4 + var_offsets(key_width, n) + var_offsets(value_width, n);
  if (header > page.size()) {
    return fail(corrupted(page_name(name, page_number) + " corrupted. Header of " +
                          std::to_string(n) + " pairs beyond end of data " +
                          std::to_string(page.size())));
  }
  // Values begin where the last key ends, so the end of the keys, computed or read, becomes the
  // lower bound for the values. A first value end below it is rejected as corruption.
  uint64_t keys_end =
      key_width ? NB_TRY(check_fixed(page, header, n, *key_width, name, page_number, "Keys"))
                : NB_TRY(check_ends(page, 4, n, header, name, page_number, "Key"));
  if (value_width) {
    NB_TRY(check_fixed(page, keys_end, n, *value_width, name, page_number, "Values"));
  } else {
    NB_TRY(
        check_ends(page, 4 + var_offsets(key_width, n), n, keys_end, name, page_number, "Value"));
  }
  return LeafReader(page, key_width, value_width, n);
}

Result<LeafReader, StorageError> LeafReader::open(const PageBuffer& buffer,
                                                  std::optional<uint32_t> key_width,
                                                  std::optional<uint32_t> value_width,
                                                  PageNumber page_number) {
  ByteView page = buffer.bytes();
  // The tag includes both widths, so bytes checked under one pair of widths are checked again when
  // opened under another. A tag of 0 never counts as a match, which means that widths too large to
  // pack take the full check on every open.
  uint64_t tag = layout_tag(PAGE_KIND_LEAF, key_width, value_width);
  if (tag != 0 && buffer.checked_layout() == tag) {
    return LeafReader(page, key_width, value_width, load_u16_le(page.data() + 2));
  }
  LeafReader reader = NB_TRY(open(page, key_width, value_width, page_number));
  // Reached only when the check passed; NB_TRY returns early on corruption and leaves the buffer's
  // remembered layout alone.
  buffer.set_checked_layout(tag);
  return reader;
}

size_t LeafReader::pairs_length(size_t start, size_t end) const {
  // Sums the key and value bytes of pairs start to end - 1, without their offset table entries.
  // The early return also keeps `end - 1` from wrapping when end is 0.
  if (start >= end) return 0;
  return (key_end(end - 1) - key_start(start)) + (value_end(end - 1) - value_start(start));
}

// Binary search over sorted keys. On a miss the index is that of the first greater key, which is
// where the new pair belongs, or n_ when there is none. With keys b, d, f and a search for e: d at
// index 1 is smaller, so lo = 2; f at 2 is greater, so hi = 2; the result is {2, false}.
template <class Compare>
SearchResult LeafReader::search(ByteView key, Compare compare) const {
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

SearchResult LeafReader::find(ByteView key, KeyCompareFn compare) const {
  // Fetches the header with its offset tables and then the key bytes ahead of the search, which
  // jumps between them. Values are left out, as the search never reads them. The result does not
  // depend on this step.
  if (n_ > 2) {
    prefetch_range(page_.data(), header_len_);
    prefetch_range(page_.data() + header_len_, key_end(n_ - 1) - header_len_);
  }
  // Most trees order their keys bytewise: that comparison is inlined.
  if (is_bytewise(compare)) return search(key, BytewiseCompare{});
  return search(key, compare);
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
  const char* name = "Branch page ";
  if (kind != PAGE_KIND_BRANCH) {
    return fail(corrupted(page_name(name, page_number) +
                          " corrupted. Found a leaf where a branch was expected"));
  }
  size_t n = load_u16_le(page.data() + 2);
  if (n == 0) {
    return fail(corrupted(page_name(name, page_number) + " corrupted. Number of keys is zero"));
  }
  // Before the keys come 8 bytes of head, n + 1 checksums of 16 bytes, n + 1 page numbers of 8
  // bytes, and the key end table if the width is variable: 8 + 16(n + 1) + 8(n + 1) = 24n + 32.
  uint64_t keys_start = 24 * static_cast<uint64_t>(n) + 32 + var_offsets(key_width, n);
  if (keys_start > page.size()) {
    return fail(corrupted(page_name(name, page_number) + " corrupted. Header of " +
                          std::to_string(n) + " keys beyond end of data " +
                          std::to_string(page.size())));
  }
  if (key_width) {
    NB_TRY(check_fixed(page, keys_start, n, *key_width, name, page_number, "Keys"));
  } else {
    NB_TRY(check_ends(page, 24 * n + 32, n, keys_start, name, page_number, "Key"));
  }
  return BranchReader(page, key_width, n);
}

Result<BranchReader, StorageError> BranchReader::open(const PageBuffer& buffer,
                                                      std::optional<uint32_t> key_width,
                                                      PageNumber page_number) {
  ByteView page = buffer.bytes();
  // A branch has no values, so the value width in its tag is left as variable.
  // `mark_branch_checked` must build the tag in the same way for its mark to be recognised here.
  uint64_t tag = layout_tag(PAGE_KIND_BRANCH, key_width, std::nullopt);
  if (tag != 0 && buffer.checked_layout() == tag) {
    return BranchReader(page, key_width, load_u16_le(page.data() + 2));
  }
  BranchReader reader = NB_TRY(open(page, key_width, page_number));
  buffer.set_checked_layout(tag);
  return reader;
}

size_t BranchReader::child_index_for(ByteView key, KeyCompareFn compare) const {
  if (n_ > 2) {
    // The checksums and page numbers before this point are not needed to compare keys, so fetching
    // starts at the key end table. For fixed-width keys that table is empty and the first range
    // has length 0.
    size_t table = 24 * n_ + 32;
    prefetch_range(page_.data() + table, keys_start_ - table);
    prefetch_range(page_.data() + keys_start_, key_end(n_ - 1) - keys_start_);
  }
  if (is_bytewise(compare)) return search(key, BytewiseCompare{});
  return search(key, compare);
}

// Key i is the inclusive upper bound of child i, so an equal key leads to the child on its left.
// With keys 10 and 20, a search for 10 gives child 0, for 20 child 1, and for 21 child 2. Anything
// above the last key gives n_, which is a valid index because a branch has one more child than
// keys.
template <class Compare>
size_t BranchReader::search(ByteView key, Compare compare) const {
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

// Records the layout as checked without looking at the bytes, so the next open with these widths
// skips each test, including those of the count and the header. The caller must therefore hold a
// page that `LeafReader::open` would accept.
void mark_leaf_checked(const PageBuffer& buffer, std::optional<uint32_t> key_width,
                       std::optional<uint32_t> value_width) {
  buffer.set_checked_layout(layout_tag(PAGE_KIND_LEAF, key_width, value_width));
}

// The branch counterpart of `mark_leaf_checked`, with the same duty on the caller.
void mark_branch_checked(const PageBuffer& buffer, std::optional<uint32_t> key_width) {
  buffer.set_checked_layout(layout_tag(PAGE_KIND_BRANCH, key_width, std::nullopt));
}

// ---- Writers

size_t leaf_required_size(size_t n, size_t key_bytes, size_t value_bytes,
                          std::optional<uint32_t> key_width, std::optional<uint32_t> value_width) {
  return 4 + var_offsets(key_width, n) + var_offsets(value_width, n) + key_bytes + value_bytes;
}

// The pairs must already be in key order and must not point into `page`, whose header and tables
// are written while the pairs are still being read. With variable widths, the pairs (a, xy) and
// (bc, z) give a header of 4 + 8 + 8 = 20 bytes, key ends 21 and 23, and value ends 25 and 26.
// Byte 1 and the bytes after the last value are left as they were.
void write_leaf(std::span<uint8_t> page, std::span<const LeafPair> pairs,
                std::optional<uint32_t> key_width, std::optional<uint32_t> value_width) {
  size_t n = pairs.size();
  NB_INVARIANT(n <= std::numeric_limits<uint16_t>::max(), "more pairs than a leaf can count");
  size_t key_bytes = 0;
  size_t value_bytes = 0;
  for (const LeafPair& p : pairs) {
    NB_INVARIANT(!key_width || p.key.size() == *key_width, "key of the wrong fixed width");
    NB_INVARIANT(!value_width || p.value.size() == *value_width, "value of the wrong fixed width");
    key_bytes += p.key.size();
    value_bytes += p.value.size();
  }
  size_t header = 4 + var_offsets(key_width, n) + var_offsets(value_width, n);
  NB_INVARIANT(header + key_bytes + value_bytes <= page.size(), "leaf larger than its page");
  uint8_t* base = page.data();
  base[0] = PAGE_KIND_LEAF;
  store_u16_le(base + 2, static_cast<uint16_t>(n));
  size_t value_table = 4 + var_offsets(key_width, n);
  size_t key_at = header;
  // All keys are stored before all values, so the total key length has to be known before the
  // first value can be placed. That is why the sizes are summed in a pass of their own.
  size_t value_at = header + key_bytes;
  for (size_t i = 0; i < n; ++i) {
    const LeafPair& p = pairs[i];
    if (!p.key.empty()) std::memmove(base + key_at, p.key.data(), p.key.size());
    // The position is advanced before it is stored, because the tables hold ends rather than
    // starts.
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

// The keys must be in order and must not point into `page`, since children are stored over it
// before the keys are copied. Byte 1, bytes 4 to 7 and everything after the last key keep their
// old contents.
void write_branch(std::span<uint8_t> page, std::span<const PageLink> children,
                  std::span<const ByteView> keys, std::optional<uint32_t> key_width) {
  size_t n = keys.size();
  NB_INVARIANT(n > 0, "branch without keys");
  NB_INVARIANT(children.size() == n + 1, "branch children do not number keys + 1");
  NB_INVARIANT(n <= std::numeric_limits<uint16_t>::max(), "more keys than a branch can count");
  size_t key_bytes = 0;
  for (ByteView k : keys) {
    NB_INVARIANT(!key_width || k.size() == *key_width, "key of the wrong fixed width");
    key_bytes += k.size();
  }
  NB_INVARIANT(branch_required_size(n, key_bytes, key_width) <= page.size(),
               "branch larger than its page");
  uint8_t* base = page.data();
  base[0] = PAGE_KIND_BRANCH;
  store_u16_le(base + 2, static_cast<uint16_t>(n));
  // Runs to n inclusive for the extra child. Checksums and page numbers form two separate arrays,
  // the second starting right after the n + 1 checksums at 8 + 16(n + 1) = 16n + 24.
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
  // Signed arithmetic, because an overwrite with a shorter value gives a negative change, which
  // has to compare as fitting.
  int64_t free_space =
      static_cast<int64_t>(leaf.page().size()) - static_cast<int64_t>(leaf.data_end());
  if (overwrite) {
    // The offset tables keep their size on an overwrite, so only the pair's own bytes count.
    // Replacing a 3-byte key and 10-byte value by the same key and 14 bytes needs 4 free bytes.
    int64_t delta = static_cast<int64_t>(key_len + value_len) -
                    static_cast<int64_t>(leaf.pairs_length(i, i + 1));
    return delta <= free_space;
  }
  // On pages of an order above 0 only an append is done in place; an insert before an existing
  // pair is turned down even when there is room for it.
  if (page_order > 0 && i < leaf.num_pairs()) return false;
  return static_cast<int64_t>(added_length(leaf, key_len, value_len)) <= free_space;
}

LeafReader LeafEditor::reader() const {
  // A reader already opened over this very span is reused, which saves walking the offsets again.
  // Otherwise the page is checked here, and a failure breaks an invariant instead of being
  // reported as corruption. The default PageNumber would only have served the error text.
  if (checked_ && checked_->page().data() == page_.data() &&
      checked_->page().size() == page_.size()) {
    return *checked_;
  }
  auto reader = LeafReader::open(page_, key_width_, value_width_, PageNumber());
  NB_INVARIANT(reader.has_value(), "leaf under edit is not a valid leaf");
  return *reader;
}

// The edits produce exactly what write_leaf makes of the new pair list over the used prefix and
// leave the bytes after the new data end as they were. An insert or overwrite moves the pairs in
// place, segment by segment from the right, and then rewrites the offset tables.
void LeafEditor::insert(size_t i, bool overwrite, ByteView key, ByteView value) {
  // `key` and `value` must lie outside the page, because bytes are moved within it before they are
  // copied in. On an overwrite the stored key stays and `key` is not used.
  LeafReader leaf = reader();
  size_t n = leaf.num_pairs();
  NB_INVARIANT(i <= n && (!overwrite || i < n), "leaf edit beyond its pairs");
  uint8_t* base = page_.data();
  const bool var_keys = !key_width_;
  const bool var_values = !value_width_;
  // Both ends are taken now because `leaf` views the same bytes that the moves below change.
  const size_t keys_end = leaf.key_end(n - 1);
  const size_t values_end = leaf.data_end();

  if (overwrite) {
    NB_INVARIANT(!value_width_ || value.size() == *value_width_, "value of the wrong fixed width");
    size_t start = leaf.value_start(i);
    size_t old_end = leaf.value_end(i);
    size_t new_end = values_end - (old_end - start) + value.size();
    NB_INVARIANT(new_end <= page_.size(), "value replaced in place does not fit its leaf");
    size_t shifted_end = start + value.size();
    // The values behind the replaced one move first, or a longer value would be written over them.
    // The range moved may overlap its target, hence memmove.
    if (old_end != shifted_end)
      std::memmove(base + shifted_end, base + old_end, values_end - old_end);
    if (!value.empty()) std::memmove(base + start, value.data(), value.size());
    // Pair i and those after it shift by the same difference, while earlier ends stay valid. If
    // the old value ended at 110 and the new one ends at 114, a later end of 130 becomes 134. Each
    // end from i on is at least old_end, so the subtraction cannot wrap.
    if (var_values && old_end != shifted_end) {
      size_t table = 4 + var_offsets(key_width_, n);
      for (size_t j = i; j < n; ++j) {
        uint64_t end = load_u32_le(base + table + 4 * j) - old_end + shifted_end;
        store_u32_le(base + table + 4 * j, checked_u32(end));
      }
    }
    return;
  }

  NB_INVARIANT(!key_width_ || key.size() == *key_width_, "key of the wrong fixed width");
  NB_INVARIANT(!value_width_ || value.size() == *value_width_, "value of the wrong fixed width");
  NB_INVARIANT(n + 1 <= std::numeric_limits<uint16_t>::max(), "more pairs than a leaf can count");
  const size_t header = 4 + var_offsets(key_width_, n) + var_offsets(value_width_, n);
  // One more pair lengthens each offset table that exists by one entry, which pushes even the
  // first key to the right.
  const size_t grow = (var_keys ? 4 : 0) + (var_values ? 4 : 0);
  const size_t new_end = values_end + grow + key.size() + value.size();
  NB_INVARIANT(new_end <= page_.size(), "pair inserted in place does not fit its leaf");
  // An append has no pair i to take the place of, so its key goes after the last key and its value
  // after the last value.
  const size_t key_at = i == n ? keys_end : leaf.key_start(i);
  const size_t value_at = i == n ? values_end : leaf.value_start(i);

  // The old offset tables, read before the moves overwrite them.
  thread_local std::vector<uint32_t> old_ends;
  // The key table and the value table are adjacent, so one run from offset 4 reads both. The value
  // ends start at index n if the keys have a table, else at 0.
  old_ends.resize((var_keys ? n : 0) + (var_values ? n : 0));
  for (size_t j = 0; j < old_ends.size(); ++j) old_ends[j] = load_u32_le(base + 4 + 4 * j);

  // Inserting (b, w) at index 1 of a leaf holding (a, xy) and (bc, z), all variable, gives shifts
  // of 8, 9 and 10. The value z moves from 25 to 35, w goes to 34, xy from 23 to 32, bc from 21 to
  // 30, b goes to 29, and a moves from 20 to 28. The data end grows from 26 to 36.
  const size_t key_shift = grow;                         // keys before i
  const size_t value_shift = grow + key.size();          // keys from i, values before i
  const size_t tail_shift = value_shift + value.size();  // values from i
  // Each segment moves right or stays, so going from the last to the first means that a target
  // covers only bytes already moved or free. In another order a segment would overwrite its
  // right-hand neighbour before that had been saved.
  std::memmove(base + value_at + tail_shift, base + value_at, values_end - value_at);
  if (!value.empty()) std::memmove(base + value_at + value_shift, value.data(), value.size());
  std::memmove(base + keys_end + value_shift, base + keys_end, value_at - keys_end);
  std::memmove(base + key_at + value_shift, base + key_at, keys_end - key_at);
  if (!key.empty()) std::memmove(base + key_at + key_shift, key.data(), key.size());
  std::memmove(base + header + key_shift, base + header, key_at - header);

  store_u16_le(base + 2, static_cast<uint16_t>(n + 1));
  // Every end offset lies within the page, so one check covers them all; the loops below then
  // add a constant to a run of offsets, which the compiler turns into vector code (this runs for
  // every pair a transaction puts into a leaf).
  NB_INVARIANT(new_end <= std::numeric_limits<uint32_t>::max(), "leaf offsets beyond 32 bits");
  auto shifted = [base](size_t at, const uint32_t* from, size_t count, size_t shift) {
    const uint32_t by = static_cast<uint32_t>(shift);
    for (size_t j = 0; j < count; ++j) store_u32_le(base + at + 4 * j, from[j] + by);
  };
  // Ends before i take the smaller shift, the new entry is written at i, and the old entries from
  // i on land one slot later with the larger shift. In the example above, key ends 21 and 23
  // become 29, 30 and 32, and value ends 25 and 26 become 34, 35 and 36.
  size_t at = 4;
  if (var_keys) {
    shifted(at, old_ends.data(), i, key_shift);
    store_u32_le(base + at + 4 * i, static_cast<uint32_t>(key_at + key_shift + key.size()));
    shifted(at + 4 * (i + 1), old_ends.data() + i, n - i, value_shift);
    at += 4 * (n + 1);
  }
  if (var_values) {
    const uint32_t* ends = old_ends.data() + (var_keys ? n : 0);
    shifted(at, ends, i, value_shift);
    store_u32_le(base + at + 4 * i, static_cast<uint32_t>(value_at + tail_shift));
    shifted(at + 4 * (i + 1), ends + i, n - i, tail_shift);
  }
}

void LeafEditor::remove(size_t i) {
  LeafReader leaf = reader();
  size_t n = leaf.num_pairs();
  NB_INVARIANT(i < n, "removal beyond the leaf's pairs");
  // A leaf without pairs would be rejected by `LeafReader::open`, so the removal of the last pair
  // has to be handled by the caller.
  NB_INVARIANT(n > 1, "removal of a leaf's last pair in place");
  // These pairs are views into the page itself. The new leaf is therefore built in a separate
  // buffer and copied back only when it is complete.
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
  // `write_leaf` does not set byte 1, and the scratch buffer starts out as zeros, so without this
  // line the copy back would clear that byte of the page.
  scratch[1] = page_[1];
  write_leaf(scratch, pairs, key_width_, value_width_);
  std::memcpy(page_.data(), scratch.data(), new_end);
}

// Only fixed-size slots change; the count, the keys and the used length stay the same. `finalize`
// in page_checksum.cc depends on this, as it measures the used length before writing the children
// and hashes that length afterwards. With 2 keys, child 1 has its checksum at 24 and its page
// number at 64.
void branch_write_child(std::span<uint8_t> page, size_t i, PageNumber child, Checksum checksum) {
  NB_INVARIANT(page.size() >= 4 && page[0] == PAGE_KIND_BRANCH, "child written into a non-branch");
  size_t n = load_u16_le(page.data() + 2);
  NB_INVARIANT(i <= n && 24 * n + 32 <= page.size(), "child index beyond the branch");
  checksum.to_le_bytes(page.data() + 8 + 16 * i);
  child.to_le_bytes(page.data() + 16 * n + 24 + 8 * i);
}

// Replaces child i by `left` and `right` with `key` between them. For children A, B, C with keys
// 10 and 20, splitting child 1 at 15 gives A, left, right, C with keys 10, 15, 20. `key` is not
// copied before the page is rewritten, so it must not point into `page`. `branch` still describes
// the old layout afterwards and must not be used again.
void branch_insert_child(std::span<uint8_t> page, const BranchReader& branch, size_t i,
                         PageLink left, ByteView key, PageLink right) {
  NB_INVARIANT(branch.page().data() == page.data(), "branch edited through another page's reader");
  NB_INVARIANT(i < branch.num_children(), "child index beyond the branch");
  // The new layout moves every part of the page, so the keys are read from a copy of the old one.
  thread_local std::vector<uint8_t> copy;
  thread_local std::vector<PageLink> children;
  thread_local std::vector<ByteView> keys;
  // Only the used bytes are copied. The vectors keep their capacity between calls on a thread, and
  // the views in `keys` refer to `copy`, so they hold only until the next call.
  copy.assign(page.begin(), page.begin() + static_cast<ptrdiff_t>(branch.used_length()));
  auto old = BranchReader::open(ByteView(copy), branch.key_width(), PageNumber());
  NB_INVARIANT(old.has_value(), "a checked branch no longer reads as one");
  children.clear();
  keys.clear();
  for (size_t c = 0; c < old->num_children(); ++c) {
    if (c == i) {
      children.push_back(left);
      children.push_back(right);
      keys.push_back(key);
    } else {
      children.push_back(old->child(c));
    }
    // The old key i follows the new one, as it still bounds what is now the right-hand child. The
    // last child has no key after it.
    if (c < old->num_keys()) keys.push_back(old->key(c));
  }
  write_branch(page, children, keys, branch.key_width());
}

// ---- Checksum coverage

Result<size_t, StorageError> leaf_checksum_end(ByteView page, std::optional<uint32_t> key_width,
                                               std::optional<uint32_t> value_width,
                                               PageNumber page_number) {
  // A lambda, so that the text is built only on failure.
  auto name = [&] { return page_name("Leaf page ", page_number); };
  uint64_t n = page.size() >= 4 ? load_u16_le(page.data() + 2) : 0;
  if (n == 0) return fail(corrupted(name() + " corrupted. Number of pairs is zero"));
  uint64_t end;
  if (key_width && value_width) {
    end = 4 + n * *key_width + n * *value_width;
  } else {
    // Position of the last entry of the last table. With two tables it is 4 + 4n + 4(n - 1) = 8n,
    // with one it is 4 + 4(n - 1) = 4n. Earlier entries are not read; checking that they rise is
    // left to `LeafReader::open`.
    uint64_t at = (!key_width && !value_width) ? 8 * n : 4 * n;
    if (at + 4 > page.size()) {
      return fail(
          corrupted(name() + " corrupted. Couldn't find offset for pair " + std::to_string(n - 1)));
    }
    end = load_u32_le(page.data() + at);
    // With fixed-width values the only table is that of the keys, so the offset read is the end of
    // the keys and the values are added to it.
    if (value_width) end += n * *value_width;
  }
  if (end > page.size()) {
    return fail(corrupted(name() + " corrupted. Last offset " + std::to_string(end) +
                          " beyond end of data " + std::to_string(page.size())));
  }
  return static_cast<size_t>(end);
}

Result<size_t, StorageError> branch_checksum_end(ByteView page, std::optional<uint32_t> key_width,
                                                 PageNumber page_number) {
  auto name = [&] { return page_name("Branch page ", page_number); };
  uint64_t n = page.size() >= 4 ? load_u16_le(page.data() + 2) : 0;
  if (n == 0) return fail(corrupted(name() + " corrupted. Number of keys is zero"));
  uint64_t end;
  if (key_width) {
    // The same sum as 24n + 32 + n * width. The width is widened to 64 bits first so that adding
    // 24 cannot wrap.
    end = 32 + n * (static_cast<uint64_t>(*key_width) + 24);
  } else {
    // The key end table starts at 24n + 32 and its last entry lies 4(n - 1) further on, at 28n +
    // 28. For 2 keys that is 80 + 4 = 84.
    uint64_t at = 28 * n + 28;
    if (at + 4 > page.size()) {
      return fail(
          corrupted(name() + " corrupted. Can't find offset for key " + std::to_string(n - 1)));
    }
    end = load_u32_le(page.data() + at);
  }
  if (end > page.size()) {
    return fail(corrupted(name() + " corrupted. Last offset " + std::to_string(end) +
                          " beyond end of data " + std::to_string(page.size())));
  }
  return static_cast<size_t>(end);
}

}  // namespace nimbat::tarn
