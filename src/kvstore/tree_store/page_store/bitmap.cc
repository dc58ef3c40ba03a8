/*
 * Keeps the bitmaps that tell taken bits from available ones, either flat or as a stack of levels
 * in which each upper level sums up the words of the one below. Setting or clearing a leaf bit
 * repairs the levels above it, and that lets a search go from the root to the lowest clear bit by
 * reading one word per level. Encoding appends to the caller's buffer. Decoding checks lengths,
 * nesting and summary bits before it returns a bitmap, because the bit operations index words by
 * them.
 */
#include "kvstore/tree_store/page_store/bitmap.h"

#include <bit>

#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Rounds up, so 70 bits take 2 words and 0 bits take none. Widening before the addition keeps a
// count near 2^32 from wrapping.
size_t words_for(uint32_t bits) { return (static_cast<size_t>(bits) + 63) / 64; }

StorageError bad_bitmap(const char* what) {
  return StorageError::corrupted(std::string("Invalid allocator state: ") + what);
}

}  // namespace

FlatBitmap::FlatBitmap(uint32_t len) : words_(words_for(len), 0), len_(len) {}

// Padding is set too, so that a partly used last word equals ALL_ONES once its real bits are set.
// With 70 bits, word 1 holds 6 real bits and 58 of padding.
FlatBitmap FlatBitmap::all_set(uint32_t len) {
  FlatBitmap b(len);
  for (auto& w : b.words_) w = ALL_ONES;
  return b;
}

bool FlatBitmap::get(uint32_t bit) const {
  // The bound is len_, not the words held, so padding bits stay out of reach here; only whole-word
  // reads see them.
  NB_INVARIANT(bit < len_, "bit index beyond the bitmap");
  return (words_[bit / 64] >> (bit % 64)) & 1;
}

void FlatBitmap::set(uint32_t bit) {
  NB_INVARIANT(bit < len_, "bit index beyond the bitmap");
  words_[bit / 64] |= uint64_t{1} << (bit % 64);
}

void FlatBitmap::clear(uint32_t bit) {
  NB_INVARIANT(bit < len_, "bit index beyond the bitmap");
  words_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

std::optional<uint32_t> FlatBitmap::first_clear_in_word(size_t i) const {
  uint64_t w = words_[i];
  // A full word must leave here: countr_one would give 64, a position in the next word. For a word
  // ending in binary 0111 it gives 3.
  if (w == ALL_ONES) return std::nullopt;
  return static_cast<uint32_t>(std::countr_one(w));
}

void FlatBitmap::encode(std::vector<uint8_t>& out) const {
  size_t at = out.size();
  out.resize(at + encoded_len());
  store_u32_le(out.data() + at, len_);
  for (size_t i = 0; i < words_.size(); ++i) store_u64_le(out.data() + at + 4 + 8 * i, words_[i]);
}

Result<FlatBitmap, StorageError> FlatBitmap::decode(std::span<const uint8_t> bytes) {
  // The size test comes first because the subtraction would wrap on fewer than 4 bytes.
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) return fail(bad_bitmap("bitmap length"));
  FlatBitmap b;
  b.len_ = load_u32_le(bytes.data());
  size_t n = (bytes.size() - 4) / 8;
  // Every later get/set trusts len against the words held.
  if (words_for(b.len_) > n) return fail(bad_bitmap("bitmap bit count"));
  b.words_.resize(n);
  for (size_t i = 0; i < n; ++i) b.words_[i] = load_u64_le(bytes.data() + 4 + 8 * i);
  return b;
}

// Builds from the leaf up until a level fits in one word, then reverses the order. A capacity of
// 5000 gives a leaf of 79 words, a level of 79 bits in 2 words, and a root of 2 bits.
HierarchicalBitmap::HierarchicalBitmap(uint32_t capacity) {
  NB_INVARIANT(capacity != 0, "hierarchical bitmap of capacity 0");
  std::vector<FlatBitmap> bottom_up;
  uint32_t bits = capacity;
  while (true) {
    bottom_up.push_back(FlatBitmap::all_set(bits));
    if (bits <= 64) break;
    bits = static_cast<uint32_t>(words_for(bits));
  }
  levels_.assign(bottom_up.rbegin(), bottom_up.rend());
}

const FlatBitmap& HierarchicalBitmap::leaf() const {
  NB_INVARIANT(!levels_.empty(), "hierarchical bitmap without levels");
  return levels_.back();
}

bool HierarchicalBitmap::get(uint32_t i) const { return leaf().get(i); }

void HierarchicalBitmap::set(uint32_t i) {
  NB_INVARIANT(!levels_.empty(), "hierarchical bitmap without levels");
  size_t k = levels_.size() - 1;
  levels_[k].set(i);
  uint32_t child = i;
  while (k > 0) {
    uint32_t parent = child / 64;
    // Read before k moves up, since the word belongs to the child level and its summary bit to the
    // parent level.
    bool full = levels_[k].word(parent) == ALL_ONES;
    --k;
    if (full) {
      levels_[k].set(parent);
    } else {
      levels_[k].clear(parent);
    }
    child = parent;
  }
}

// Needs no look at the words: one clear bit means no word above it can be full. Clearing 4500 in
// three levels clears bits 4500, 70 and 1.
void HierarchicalBitmap::clear(uint32_t i) {
  NB_INVARIANT(!levels_.empty(), "hierarchical bitmap without levels");
  uint32_t bit = i;
  for (size_t k = levels_.size(); k-- > 0;) {
    levels_[k].clear(bit);
    bit /= 64;
  }
}

std::optional<uint32_t> HierarchicalBitmap::find_first_clear() const {
  NB_INVARIANT(!levels_.empty(), "hierarchical bitmap without levels");
  // Holds a word index on entering a level and a bit index after it; the bit found in one level
  // names the word to read in the next. Positions 1, 6 and 20 lead to 1, then 70, then 4500.
  uint64_t j = 0;
  for (size_t k = 0; k < levels_.size(); ++k) {
    const FlatBitmap& level = levels_[k];
    if (j >= level.word_count()) return std::nullopt;
    auto pos = level.first_clear_in_word(j);
    if (!pos) {
      // Only the root may be full, which means nothing is available. Lower down, the clear parent
      // bit promised a clear bit in this word.
      NB_INVARIANT(k == 0, "hierarchical bitmap: clear parent bit over a full word");
      return std::nullopt;
    }
    j = 64 * j + *pos;
  }
  // A clear padding bit can only come from damaged bytes; it is not a real bit.
  if (j >= leaf().len()) return std::nullopt;
  return static_cast<uint32_t>(j);
}

bool HierarchicalBitmap::any_clear() const {
  const FlatBitmap& l = leaf();
  for (size_t i = 0; i < l.word_count(); ++i) {
    if (l.word(i) != ALL_ONES) return true;
  }
  return false;
}

uint32_t HierarchicalBitmap::len() const { return leaf().len(); }

// Counts whole leaf words, so a length of 70 gives 128.
uint32_t HierarchicalBitmap::capacity() const {
  return static_cast<uint32_t>(leaf().word_count() * 64);
}

size_t HierarchicalBitmap::encoded_len() const {
  size_t n = 4 + 4 * levels_.size();
  for (const auto& l : levels_) n += l.encoded_len();
  return n;
}

// Each end offset is filled in after its level is written, relative to start, so the bytes already
// in the buffer don't matter. For 100 bits the header takes 12 bytes, the root ends at 24 and the
// leaf at 44.
void HierarchicalBitmap::encode(std::vector<uint8_t>& out) const {
  size_t start = out.size();
  size_t header = 4 + 4 * levels_.size();
  out.resize(start + header);
  store_u32_le(out.data() + start, static_cast<uint32_t>(levels_.size()));
  for (size_t k = 0; k < levels_.size(); ++k) {
    levels_[k].encode(out);
    store_u32_le(out.data() + start + 4 + 4 * k, static_cast<uint32_t>(out.size() - start));
  }
}

Result<HierarchicalBitmap, StorageError> HierarchicalBitmap::decode(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return fail(bad_bitmap("hierarchical bitmap header"));
  uint32_t height = load_u32_le(bytes.data());
  if (height == 0 || height > 8 || bytes.size() < 4 + 4 * static_cast<size_t>(height)) {
    return fail(bad_bitmap("hierarchical bitmap height"));
  }
  HierarchicalBitmap b;
  size_t start = 4 + 4 * static_cast<size_t>(height);
  for (uint32_t k = 0; k < height; ++k) {
    size_t end = load_u32_le(bytes.data() + 4 + 4 * k);
    // Each level starts where the last one ended, and an end before that would make the subspan
    // length wrap.
    if (end < start || end > bytes.size()) return fail(bad_bitmap("hierarchical bitmap offset"));
    auto level = FlatBitmap::decode(bytes.subspan(start, end - start));
    if (!level) return fail(std::move(level).error());
    b.levels_.push_back(std::move(*level));
    start = end;
  }
  // The levels must nest the way the bit operations assume: each level has one bit per word of
  // the level below, and the root fits in one word.
  if (b.levels_.front().len() > 64) return fail(bad_bitmap("hierarchical bitmap root"));
  for (size_t k = 0; k + 1 < b.levels_.size(); ++k) {
    // FlatBitmap::decode accepts more words than the bit count needs, so the word count of each
    // summary level is checked as well.
    if (b.levels_[k].len() != b.levels_[k + 1].word_count() ||
        b.levels_[k].word_count() != words_for(b.levels_[k].len())) {
      return fail(bad_bitmap("hierarchical bitmap levels"));
    }
    // A parent bit is set exactly when its child word is all ones; the searches rely on it.
    const FlatBitmap& parent = b.levels_[k];
    const FlatBitmap& child = b.levels_[k + 1];
    for (uint32_t j = 0; j < parent.len(); ++j) {
      if (parent.get(j) != (child.word(j) == ALL_ONES)) {
        return fail(bad_bitmap("hierarchical bitmap summary bits"));
      }
    }
  }
  return b;
}

std::vector<uint8_t> encode_bitmap(const FlatBitmap& bitmap) {
  std::vector<uint8_t> out;
  bitmap.encode(out);
  return out;
}

Result<FlatBitmap, StorageError> decode_bitmap(std::span<const uint8_t> bytes) {
  return FlatBitmap::decode(bytes);
}

std::vector<uint8_t> encode_hierarchical_bitmap(const HierarchicalBitmap& bitmap) {
  std::vector<uint8_t> out;
  bitmap.encode(out);
  return out;
}

Result<HierarchicalBitmap, StorageError> decode_hierarchical_bitmap(
    std::span<const uint8_t> bytes) {
  return HierarchicalBitmap::decode(bytes);
}

}  // namespace nimbat::tarn
