/*
 * Writes leaf and branch pages into plain buffers, compares their raw bytes and reads them back
 * through the page readers. The first tests pin sizes and offsets with literal values, so
 * write_leaf and write_branch can serve as the reference for the in-place edits tested later.
 * Those tests edit one page, write the expected content afresh into another, and compare the two.
 * Further tests cover key orders, the rules for when an edit fits, the remembered check of a
 * PageBuffer and the errors for damaged pages. Key and value widths are passed to writer and
 * reader alike, so a page is opened with the widths it was written with.
 */
#include "kvstore/tree_store/page_layout.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kvstore/tree_store/key_order.h"

namespace nimbat::tarn {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out(8);
  store_u64_le(out.data(), v);
  return out;
}

TEST(PageLayoutTest, VariableLeafGoldenBytes) {
  auto a = bytes_of("a"), xy = bytes_of("xy"), bc = bytes_of("bc"), empty = bytes_of("");
  std::vector<LeafPair> pairs = {{a, xy}, {bc, empty}};
  // A 4-byte header, two 4-byte end offsets for each of two pairs, 3 key bytes and 2 value bytes:
  // 4 + 16 + 3 + 2 = 25.
  ASSERT_EQ(leaf_required_size(2, 3, 2, std::nullopt, std::nullopt), 25u);
  std::vector<uint8_t> page(4096, 0);
  write_leaf(page, pairs, std::nullopt, std::nullopt);
  // Offsets are ends counted from the page start, first both key ends, then both value ends. Data
  // begins at 20, so "a" ends at 21 and "bc" at 23. "xy" ends at 25 and so does the empty value,
  // which is how a zero length is stored. The keys lie together ahead of the values, not pair by
  // pair.
  std::vector<uint8_t> expected = {0x01, 0x00, 0x02, 0x00, 21, 0, 0, 0,   23,  0,   0,   0,  25,
                                   0,    0,    0,    25,   0,  0, 0, 'a', 'b', 'c', 'x', 'y'};
  EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + 25), expected);

  auto leaf = LeafReader::open(page, std::nullopt, std::nullopt, PageNumber(0, 1, 0));
  ASSERT_TRUE(leaf) << leaf.error();
  EXPECT_EQ(leaf->num_pairs(), 2u);
  EXPECT_EQ(leaf->data_end(), 25u);
  EXPECT_EQ(std::string(leaf->key(1).begin(), leaf->key(1).end()), "bc");
  EXPECT_TRUE(leaf->value(1).empty());
  // Key and value bytes of both pairs, 3 + 2, without their offsets.
  EXPECT_EQ(leaf->pairs_length(0, 2), 5u);
  auto end = leaf_checksum_end(page, std::nullopt, std::nullopt, PageNumber(0, 1, 0));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 25u);
}

TEST(PageLayoutTest, FixedWidthLeavesHaveNoOffsetArrays) {
  // Unit keys (width 0) with 8-byte values: the value sits right after the 4-byte header.
  auto value = le64(0x0102030405060708);
  std::vector<uint8_t> empty;
  std::vector<LeafPair> pairs = {{empty, value}};
  // The nonzero filler makes a stray write past the data end visible. The end is 4 + 1 * (0 + 8) =
  // 12, so byte 12 is the first that has to keep it.
  std::vector<uint8_t> page(64, 0xEE);
  write_leaf(page, pairs, 0, 8);
  EXPECT_EQ(page[0], 1);
  EXPECT_EQ(page[2], 1);
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 4, page.begin() + 12), value);
  EXPECT_EQ(page[12], 0xEE) << "bytes after the data end are left alone";

  // 16-byte keys, fixed 4-byte values: data end 4 + n(K + V).
  std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(16, 1),
                                            std::vector<uint8_t>(16, 2)};
  std::vector<uint8_t> v4(4, 9);
  std::vector<LeafPair> fixed = {{keys[0], v4}, {keys[1], v4}};
  std::vector<uint8_t> page2(128, 0);
  write_leaf(page2, fixed, 16, 4);
  auto leaf = LeafReader::open(page2, 16, 4, PageNumber());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->data_end(), 4u + 2 * (16 + 4));
  EXPECT_EQ(*leaf_checksum_end(page2, 16, 4, PageNumber()), 44u);
}

TEST(PageLayoutTest, OneKeyBranchGoldenLayout) {
  std::vector<uint8_t> page(4096, 0);
  auto key = le64(42);
  std::vector<PageLink> children = {{PageNumber(3, 5, 2), Checksum(0x11, 0x22)},
                                    {PageNumber(0, 7, 0), Checksum(0x33, 0x44)}};
  std::vector<ByteView> keys = {key};
  // An 8-byte header, a 16-byte checksum and an 8-byte page number for each of two children, then
  // the key: 8 + 32 + 16 + 8 = 64. A branch has one child more than it has keys.
  ASSERT_EQ(branch_required_size(1, 8, 8), 64u);
  write_branch(page, children, keys, 8);

  // All checksums come first, at 8 and 24, then the page numbers at 40 and 48, then the key at 56.
  // The bytes left at zero here are compared too.
  std::vector<uint8_t> expected(64, 0);
  expected[0] = 2;
  expected[2] = 1;
  Checksum(0x11, 0x22).to_le_bytes(&expected[8]);
  Checksum(0x33, 0x44).to_le_bytes(&expected[24]);
  // Index 5 sits in the low bits, region 3 is shifted left by 20 (0x300000) and order 2 by 59
  // (0x1000000000000000). The literal checks the packing without going through to_le_bytes.
  store_u64_le(&expected[40], 0x1000000000300005);  // r3.5/2 packed
  PageNumber(0, 7, 0).to_le_bytes(&expected[48]);
  std::copy(key.begin(), key.end(), expected.begin() + 56);
  EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + 64), expected);

  auto branch = BranchReader::open(page, 8, PageNumber());
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->used_length(), 64u);
  EXPECT_EQ(branch->child_page(0), PageNumber(3, 5, 2));
  EXPECT_EQ(branch->child_checksum(1), Checksum(0x33, 0x44));
  EXPECT_EQ(*branch_checksum_end(page, 8, PageNumber()), 64u);

  // Variable-width keys add a 4-byte end offset per key before the keys.
  std::vector<uint8_t> page2(4096, 0);
  auto name = bytes_of("table");
  std::vector<ByteView> names = {name};
  write_branch(page2, children, names, std::nullopt);
  // The children's part ends at 56 as before, the offset takes 56..60 and the five name bytes end
  // at 65. As in a leaf, the offset counts from the page start.
  EXPECT_EQ(load_u32_le(&page2[56]), 65u);
  EXPECT_EQ(std::string(page2.begin() + 60, page2.begin() + 65), "table");
  auto var = BranchReader::open(page2, std::nullopt, PageNumber());
  ASSERT_TRUE(var);
  EXPECT_EQ(var->used_length(), 65u);
  EXPECT_EQ(*branch_checksum_end(page2, std::nullopt, PageNumber()), 65u);
}

TEST(PageLayoutTest, KeyOrders) {
  auto pag = [](uint64_t a, uint64_t b) {
    std::vector<uint8_t> k = le64(a);
    auto hi = le64(b);
    k.insert(k.end(), hi.begin(), hi.end());
    return k;
  };
  // Builds a 5-byte key: the tag, then the region for tag 0 or four filler bytes for other tags.
  // The filler lets two keys differ in bytes that the order has to ignore.
  auto alloc = [](uint8_t tag, uint32_t region, uint8_t junk) {
    std::vector<uint8_t> k(5, junk);
    k[0] = tag;
    if (tag == 0) store_u32_le(&k[1], region);
    return k;
  };
  // expected is the exact result of compare(a, b), so a comparator that returned another negative
  // or positive number would fail.
  struct Case {
    const char* name;
    KeyCompareFn compare;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    int expected;
  };
  // The numeric cases are picked so that a byte comparison gets them wrong: 256 is stored as 00 01
  // and 1 as 01 00, so by bytes 256 would come first. The first eight-byte case works the other
  // way round: read as a little-endian number, its trailing 0xff would outweigh the leading 1
  // against 2.
  std::vector<Case> cases = {
      {"bytes prefix first", compare_bytes, bytes_of("a"), bytes_of("ab"), -1},
      {"bytes unsigned", compare_bytes, {0x7f}, {0x80}, -1},
      {"bytes: the first of eight bytes decides",
       compare_bytes,
       {1, 0, 0, 0, 0, 0, 0, 0xff},
       {2, 0, 0, 0, 0, 0, 0, 0},
       -1},
      {"bytes unsigned within the first eight",
       compare_bytes,
       {0, 0, 0, 0x7f, 0, 0, 0, 0, 9},
       {0, 0, 0, 0x80, 0, 0, 0, 0, 1},
       -1},
      {"bytes after the first eight", compare_bytes, bytes_of("abcdefgh2"), bytes_of("abcdefgh1"),
       1},
      {"bytes: eight-byte prefix first", compare_bytes, bytes_of("abcdefgh"), bytes_of("abcdefghi"),
       -1},
      {"bytes equal past eight", compare_bytes, bytes_of("abcdefghij"), bytes_of("abcdefghij"), 0},
      {"uppercase before lowercase", compare_str_keys, bytes_of("Z"), bytes_of("a"), -1},
      {"u64 numeric not bytewise", compare_u64_keys, le64(256), le64(1), 1},
      {"paginated first number", compare_paginated_keys, pag(1, 900), pag(2, 0), -1},
      {"paginated second number", compare_paginated_keys, pag(5, 256), pag(5, 2), 1},
      {"allocator tags", compare_allocator_state_keys, alloc(1, 0, 0), alloc(2, 0, 0), -1},
      {"allocator regions numeric", compare_allocator_state_keys, alloc(0, 256, 0), alloc(0, 3, 0),
       1},
      {"allocator tag 1 ignores the rest", compare_allocator_state_keys, alloc(1, 0, 7),
       alloc(1, 0, 9), 0},
      {"allocator tag 0 before tag 1", compare_allocator_state_keys, alloc(0, 0xFFFFFFFF, 0),
       alloc(1, 0, 0), -1},
      {"unit keys all equal", compare_unit_keys, {}, {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.compare(c.a, c.b), c.expected) << c.name;
    // Swapping the arguments has to flip the sign, and equal keys have to stay at 0.
    EXPECT_EQ(c.compare(c.b, c.a), -c.expected) << c.name;
  }
}

// The in-place editor must leave exactly what a fresh write of the new pair list gives, and keep
// the bytes after the data end.
TEST(PageLayoutTest, InPlaceEditsEqualAFreshlyWrittenLeaf) {
  // The fixed seed makes the same rounds come up on each run, so the round number in a failure
  // message is enough to find the case again.
  std::mt19937 rng(7);
  // The length is drawn from 0 to max inclusive, so empty keys and values occur as well.
  auto random_bytes = [&](size_t max) {
    std::vector<uint8_t> v(rng() % (max + 1));
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  for (int round = 0; round < 600; ++round) {
    // Every combination of fixed and variable key and value widths.
    std::optional<uint32_t> kw = round % 2 == 0 ? std::optional<uint32_t>(4) : std::nullopt;
    std::optional<uint32_t> vw = round % 4 >= 2 ? std::optional<uint32_t>(6) : std::nullopt;
    // For a fixed width the result can be shorter than vw, so callers resize it, which pads it
    // with zeros.
    auto new_value = [&](size_t max) { return vw ? random_bytes(*vw) : random_bytes(max); };
    std::vector<std::vector<uint8_t>> keys, values;
    size_t n = 1 + rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      // Variable keys are neither sorted nor distinct; the edits below go by index, so key order
      // plays no part.
      keys.push_back(kw ? std::vector<uint8_t>(4, static_cast<uint8_t>(i)) : random_bytes(12));
      std::vector<uint8_t> v = new_value(20);
      if (vw) v.resize(*vw);
      values.push_back(v);
    }
    // Built anew at each call, so the second write picks up the changes made to keys and values in
    // between.
    auto pairs_of = [&] {
      std::vector<LeafPair> p;
      for (size_t i = 0; i < keys.size(); ++i) p.push_back({keys[i], values[i]});
      return p;
    };
    // The largest result is seven pairs of 12 + 20 bytes with 8 bytes of offsets each, ending at 4
    // + 7 * 40 = 284. It fits in 512 bytes, so no round has to ask fits_in_place first.
    std::vector<uint8_t> page(512, 0xAB);
    write_leaf(page, pairs_of(), kw, vw);
    // Has to be read before the edit, because a removal or a shorter value moves the end down.
    size_t old_end = LeafReader::open(page, kw, vw, PageNumber())->data_end();
    int op = static_cast<int>(rng() % 3);
    // Ranges over 0..n, where n means appending. Overwrite and removal reduce it to an existing
    // pair.
    size_t i = rng() % (n + 1);
    LeafEditor editor(page, kw, vw);
    // Removing from a leaf of one pair becomes an insert instead, since LeafReader::open rejects a
    // leaf without pairs.
    if (op == 0 || (op == 2 && n == 1)) {
      auto k = kw ? std::vector<uint8_t>(4, 0xCD) : random_bytes(12);
      auto v = new_value(20);
      if (vw) v.resize(*vw);
      // false puts a new pair at i and moves the later ones up; true, as used below, replaces the
      // value of pair i.
      editor.insert(i, false, k, v);
      keys.insert(keys.begin() + i, k);
      values.insert(values.begin() + i, v);
    } else if (op == 1) {
      i %= n;
      auto v = new_value(30);
      if (vw) v.resize(*vw);
      editor.insert(i, true, keys[i], v);
      values[i] = v;
    } else {
      i %= n;
      editor.remove(i);
      keys.erase(keys.begin() + i);
      values.erase(values.begin() + i);
    }
    std::vector<uint8_t> expected(512, 0xAB);
    write_leaf(expected, pairs_of(), kw, vw);
    auto leaf = LeafReader::open(expected, kw, vw, PageNumber());
    ASSERT_TRUE(leaf);
    size_t end = leaf->data_end();
    ASSERT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + end),
              std::vector<uint8_t>(expected.begin(), expected.begin() + end))
        << "round " << round << " op " << op;
    // Nothing past the data end is touched.
    size_t untouched = std::max(end, old_end);
    // After a shrinking edit, the bytes between the new and the old end may still hold old pairs,
    // while the fresh page has filler there. The comparison therefore starts at the larger of the
    // two ends.
    ASSERT_EQ(std::vector<uint8_t>(page.begin() + untouched, page.end()),
              std::vector<uint8_t>(expected.begin() + untouched, expected.end()))
        << "round " << round << " op " << op;
  }
}

TEST(PageLayoutTest, InPlaceFitRules) {
  std::vector<uint8_t> page(8192, 0);
  auto k = bytes_of("k"), v = std::vector<uint8_t>(100, 1);
  std::vector<LeafPair> pairs = {{k, v}};
  write_leaf(page, pairs, std::nullopt, std::nullopt);
  // The single pair ends at 4 + 8 + 1 + 100 = 113, which leaves 8079 of the 8192 bytes free.
  auto leaf = *LeafReader::open(page, std::nullopt, std::nullopt, PageNumber(0, 0, 1));
  // A page of order 1: a pair before the last one forces a rebuild, after it fits.
  EXPECT_FALSE(LeafEditor::fits_in_place(leaf, 1, 0, false, 1, 10));
  EXPECT_TRUE(LeafEditor::fits_in_place(leaf, 1, 1, false, 1, 10));
  // The same insert in front of the pair is accepted for order 0, so it was not a lack of room
  // that refused it above.
  EXPECT_TRUE(LeafEditor::fits_in_place(leaf, 0, 0, false, 1, 10));
  // A shrinking overwrite always fits, a growing one only within the free room.
  EXPECT_TRUE(LeafEditor::fits_in_place(leaf, 0, 0, true, 1, 0));
  size_t room = page.size() - leaf.data_end();
  // The old value's 100 bytes are given back, so 100 + room fills the page to its last byte and
  // one more no longer fits.
  EXPECT_TRUE(LeafEditor::fits_in_place(leaf, 0, 0, true, 1, 100 + room));
  EXPECT_FALSE(LeafEditor::fits_in_place(leaf, 0, 0, true, 1, 101 + room));
  // A new pair costs its key, its value and two 4-byte offsets: 1 + (room - 9) + 8 is exactly
  // room.
  EXPECT_TRUE(LeafEditor::fits_in_place(leaf, 0, 1, false, 1, room - 9));
  EXPECT_FALSE(LeafEditor::fits_in_place(leaf, 0, 1, false, 1, room - 8));
}

// A page buffer is checked once; a change through its writable bytes makes the next open check
// it again, so bytes damaged after a successful open are still reported, never trusted. A check
// passed under other widths does not count either.
TEST(PageLayoutTest, RememberedChecksAreForgottenOnChange) {
  PageBuffer buffer(256);
  std::vector<uint8_t> k = bytes_of("key"), v = bytes_of("value");
  std::vector<LeafPair> pairs = {{k, v}, {k, v}};
  write_leaf(buffer.mutable_bytes(), pairs, std::nullopt, std::nullopt);
  PageNumber at(0, 5, 0);
  ASSERT_TRUE(LeafReader::open(buffer, std::nullopt, std::nullopt, at));
  // The buffer has just passed as a leaf, and that must not let it through as a branch.
  EXPECT_FALSE(BranchReader::open(buffer, std::nullopt, at));
  // Two keys of 200 bytes cannot lie within 256, so this fails once the widths are taken into
  // account.
  EXPECT_FALSE(LeafReader::open(buffer, 200, std::nullopt, at));

  // The value bytes may change without a new check; the layout may not.
  buffer.mutable_bytes_same_layout()[20] ^= 0xFF;
  ASSERT_TRUE(LeafReader::open(buffer, std::nullopt, std::nullopt, at));
  // Key 1 still ends at 26, so the ends now run backwards. The error names the key whose end is
  // out of range, not the one that was changed.
  store_u32_le(buffer.mutable_bytes().data() + 4, 200);  // key 0 ends beyond key 1
  auto damaged = LeafReader::open(buffer, std::nullopt, std::nullopt, at);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().to_string(),
            "DB corrupted: Leaf page r0.5/0 corrupted. Key 1 ends at 26, outside 200..256");

  // Mended, it passes again; a copy keeps the verdict of the bytes it copies.
  store_u32_le(buffer.mutable_bytes().data() + 4, 23);
  ASSERT_TRUE(LeafReader::open(buffer, std::nullopt, std::nullopt, at));
  PageBuffer copy(buffer);
  EXPECT_EQ(copy.checked_layout(), buffer.checked_layout());
  // Two buffers that remembered nothing would be equal as well, so the value must also be nonzero.
  EXPECT_NE(copy.checked_layout(), 0u);
}

// Damaged pages are reported, never read out of bounds.
TEST(PageLayoutTest, CorruptPagesAreReportedWithTheirPage) {
  PageNumber at(3, 17, 0);
  // Makes a zeroed 64-byte leaf with the count n and the given offsets at the given positions. It
  // does not ask whether n pairs fit, which is what the damaged cases need.
  auto leaf_with = [](uint16_t n, std::vector<std::pair<size_t, uint32_t>> offsets) {
    std::vector<uint8_t> page(64, 0);
    page[0] = 1;
    store_u16_le(&page[2], n);
    for (auto [pos, value] : offsets) store_u32_le(&page[pos], value);
    return page;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> page;
    bool branch;
    std::string open_text;      // LeafReader/BranchReader::open
    std::string checksum_text;  // the checksum end of the page
  };
  std::vector<uint8_t> unknown(64, 0);
  unknown[0] = 7;
  std::vector<uint8_t> empty_branch(64, 0);
  empty_branch[0] = 2;
  std::vector<uint8_t> wide_branch(64, 0);
  wide_branch[0] = 2;
  store_u16_le(&wide_branch[2], 3);
  // open checks the whole layout, while the checksum end goes by the count and the last offset, so
  // one kind of damage can give two messages. Nine pairs need a header of 4 + 9 * 8 = 76 bytes,
  // and the last offset would lie at 72, both beyond 64. For three branch keys the last offset
  // would lie at 8 + 4 * 24 + 8 = 112.
  std::vector<Case> cases = {
      {"unknown kind", unknown, false, "Page r3.17/0 corrupted. Unknown page kind 7",
       "Leaf page r3.17/0 corrupted. Number of pairs is zero"},
      {"no pairs", leaf_with(0, {}), false, "Leaf page r3.17/0 corrupted. Number of pairs is zero",
       "Leaf page r3.17/0 corrupted. Number of pairs is zero"},
      {"offset table beyond page", leaf_with(9, {}), false,
       "Leaf page r3.17/0 corrupted. Header of 9 pairs beyond end of data 64",
       "Leaf page r3.17/0 corrupted. Couldn't find offset for pair 8"},
      {"last offset beyond page", leaf_with(1, {{4, 14}, {8, 200}}), false,
       "Leaf page r3.17/0 corrupted. Value 0 ends at 200, outside 14..64",
       "Leaf page r3.17/0 corrupted. Last offset 200 beyond end of data 64"},
      {"key offset backwards", leaf_with(2, {{4, 20}, {8, 19}, {12, 30}, {16, 31}}), false,
       "Leaf page r3.17/0 corrupted. Key 1 ends at 19, outside 20..64", ""},
      {"branch without keys", empty_branch, true,
       "Branch page r3.17/0 corrupted. Number of keys is zero",
       "Branch page r3.17/0 corrupted. Number of keys is zero"},
      {"branch header beyond page", wide_branch, true,
       "Branch page r3.17/0 corrupted. Header of 3 keys beyond end of data 64",
       "Branch page r3.17/0 corrupted. Can't find offset for key 2"},
  };
  for (const Case& c : cases) {
    std::string open_text;
    if (c.branch) {
      auto r = BranchReader::open(c.page, std::nullopt, at);
      ASSERT_FALSE(r) << c.name;
      open_text = r.error().to_string();
    } else {
      auto r = LeafReader::open(c.page, std::nullopt, std::nullopt, at);
      ASSERT_FALSE(r) << c.name;
      open_text = r.error().to_string();
    }
    EXPECT_EQ(open_text, "DB corrupted: " + c.open_text) << c.name;
    // An empty text leaves the checksum end unchecked. This applies to the backwards key offset,
    // where the last offset, 31, still lies within the page.
    if (c.checksum_text.empty()) continue;
    auto end = c.branch ? branch_checksum_end(c.page, std::nullopt, at)
                        : leaf_checksum_end(c.page, std::nullopt, std::nullopt, at);
    ASSERT_FALSE(end) << c.name;
    EXPECT_TRUE(end.error().is_corrupted());
    EXPECT_EQ(end.error().corrupted_text(), c.checksum_text) << c.name;
  }
}

TEST(PageLayoutTest, BranchChildSearchAndEdit) {
  auto b = bytes_of("b"), d = bytes_of("d");
  std::vector<ByteView> keys = {b, d};
  std::vector<PageLink> children = {{PageNumber(0, 1, 0), Checksum(1, 0)},
                                    {PageNumber(0, 2, 0), Checksum(2, 0)},
                                    {PageNumber(0, 3, 0), Checksum(3, 0)}};
  std::vector<uint8_t> page(256, 0);
  write_branch(page, children, keys, std::nullopt);
  auto branch = *BranchReader::open(page, std::nullopt, PageNumber());
  // A separator is the inclusive upper bound of the child to its left: "b" itself goes to child 0,
  // "c" to child 1 because it is not above "d", and a key beyond the last separator to the last
  // child.
  EXPECT_EQ(branch.child_index_for(bytes_of("a"), compare_bytes), 0u);
  EXPECT_EQ(branch.child_index_for(bytes_of("b"), compare_bytes), 0u);
  EXPECT_EQ(branch.child_index_for(bytes_of("c"), compare_bytes), 1u);
  EXPECT_EQ(branch.child_index_for(bytes_of("e"), compare_bytes), 2u);
  // Replaces the page number and checksum of child 1 where they stand. Child 2 is read back below
  // to show that its neighbour was left alone.
  branch_write_child(page, 1, PageNumber(1, 9, 3), Checksum(7, 8));
  auto edited = *BranchReader::open(page, std::nullopt, PageNumber());
  EXPECT_EQ(edited.child_page(1), PageNumber(1, 9, 3));
  EXPECT_EQ(edited.child_checksum(1), Checksum(7, 8));
  EXPECT_EQ(edited.child_page(2), PageNumber(0, 3, 0));
}

// A split child recorded in place gives the bytes a freshly written branch of the grown child
// list has, at the first, a middle and the last child, with variable and fixed-width keys.
TEST(PageLayoutTest, ChildInsertedInPlaceEqualsAFreshlyWrittenBranch) {
  for (std::optional<uint32_t> width : {std::optional<uint32_t>(), std::optional<uint32_t>(2)}) {
    std::vector<std::vector<uint8_t>> names = {bytes_of("bb"), bytes_of("dd"), bytes_of("ff")};
    // A fixed width of 2 calls for a two-byte separator. The variable case takes nine bytes, so
    // the keys after it move by more than their own length.
    std::vector<uint8_t> sep = width ? bytes_of("xx") : bytes_of("separator");
    // Three keys have four children, so i runs up to names.size() inclusive.
    for (size_t i = 0; i <= names.size(); ++i) {
      std::vector<ByteView> keys(names.begin(), names.end());
      std::vector<PageLink> children;
      for (uint32_t c = 0; c <= names.size(); ++c) {
        children.push_back({PageNumber(0, c + 1, 0), Checksum(c + 1, 0)});
      }
      std::vector<uint8_t> page(512, 0xEE);
      write_branch(page, children, keys, width);
      auto branch = BranchReader::open(page, width, PageNumber());
      ASSERT_TRUE(branch) << branch.error();
      PageLink left{PageNumber(2, 40, 0), Checksum(8, 8)};
      PageLink right{PageNumber(2, 41, 0), Checksum(9, 9)};
      // Child i becomes left, right goes in after it, and sep becomes key i between them. With i =
      // 1, children 1 2 3 4 turn into 1 left right 3 4 and the keys into bb sep dd ff. The reader
      // describes the page before the insert, so it has to be opened first.
      branch_insert_child(page, *branch, i, left, sep, right);

      children[i] = left;
      children.insert(children.begin() + static_cast<ptrdiff_t>(i) + 1, right);
      keys.insert(keys.begin() + static_cast<ptrdiff_t>(i), ByteView(sep));
      std::vector<uint8_t> expected(512, 0xEE);
      write_branch(expected, children, keys, width);
      // The three names come to 6 bytes. With four keys and five children the used length is 8 + 5
      // * 24 + 4 * 4 + 15 = 159 for variable keys and 8 + 120 + 8 = 136 for fixed ones.
      size_t used = branch_required_size(keys.size(), 6 + sep.size(), width);
      EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + used),
                std::vector<uint8_t>(expected.begin(), expected.begin() + used))
          << "child " << i << (width ? " fixed" : " variable");
      auto grown = BranchReader::open(page, width, PageNumber());
      ASSERT_TRUE(grown) << grown.error();
      EXPECT_EQ(grown->num_keys(), 4u);
    }
  }
}

}  // namespace
}  // namespace nimbat::tarn
