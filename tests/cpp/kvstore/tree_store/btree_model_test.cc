// Trees against std::map: random inserts, overwrites and removes, checked against the model every
// few operations, with simulated commits (see TreeHarness::commit for what each one checks).
//
// NIMBAT_TREE_MODEL_OPS sets the number of operations (default 300,000);
// NIMBAT_TREE_MODEL_SEED the seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvstore/tree_store/btree.h"
#include "tree_harness.h"

namespace nimbat::tarn {
namespace {

using testing::bytes_of;
using testing::string_of;
using testing::TreeHarness;

// The fallback applies only when the variable is unset. Text that does not start with a number
// parses as 0, so a mistyped operation count runs no operations at all.
uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Sorts the model with the tree's own comparison function, so that iteration and lower_bound in
// the map give the order the tree must give. The function is a runtime value: a Model has to be
// constructed with an OrderOf, since a default-constructed one would call a null pointer.
struct OrderOf {
  KeyCompareFn compare;
  bool operator()(const std::string& a, const std::string& b) const {
    return compare(ByteView(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                   ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size())) < 0;
  }
};
using Model = std::map<std::string, std::string, OrderOf>;

// One tree and its model.
struct Subject {
  std::string name;
  BtreeEditor tree;
  Model model;
  std::vector<std::string> keys;  // the key pool this tree draws from
  bool small_values = false;      // many entries per page: deep trees, branch splits and merges
};

class ModelTest : public ::testing::Test {
 protected:
  // Every random choice, including those made in check(), draws from this one generator. A seed
  // therefore replays a run, and one added or removed draw changes everything after it.
  std::mt19937_64 rng{env_or("NIMBAT_TREE_MODEL_SEED", 20240611)};
  TreeHarness h;
  // Shared by all the trees of a run: at most three values of 1 MiB or more are made in total.
  int huge_values_left = 3;

  // n must not be zero.
  uint64_t below(uint64_t n) { return rng() % n; }

  std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  // Of 1000 picks, 800 give fewer than 120 bytes, 170 fewer than 4096, and the rest 4096 to 44095,
  // apart from the few huge ones. The fill letter follows the operation (op 27 gives 'b') and
  // every 97th byte is random, so a stale value of the same length is likely to show. Length 0 is
  // possible.
  std::string value_for(uint64_t op) {
    uint64_t pick = below(1000);
    size_t size;
    if (pick == 0 && huge_values_left > 0) {
      --huge_values_left;
      size = (1u << 20) + below(300000);
    } else if (pick < 30) {
      size = 4096 + below(40000);
    } else if (pick < 200) {
      size = below(4096);
    } else {
      size = below(120);
    }
    std::string v(size, static_cast<char>('a' + op % 26));
    for (size_t i = 0; i < size; i += 97) v[i] = static_cast<char>(rng());
    return v;
  }

  // The pool may contain the empty key and repeated keys.
  std::vector<std::string> byte_keys(size_t count) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
      uint64_t kind = below(10);
      if (kind < 6) {
        keys.push_back(random_bytes(below(16)));
      } else if (kind < 9 && !keys.empty()) {
        // Shares a prefix with an earlier key: exercises the shorter-first rule.
        std::string base = keys[below(keys.size())];
        // The prefix may be the whole earlier key, and the suffix may be empty.
        keys.push_back(base.substr(0, below(base.size() + 1)) + random_bytes(below(4)));
      } else {
        keys.push_back(random_bytes(below(301)));
      }
    }
    return keys;
  }

  std::vector<std::string> long_keys(size_t count) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(random_bytes(120 + below(181)));
    return keys;
  }

  // Two little-endian integers. With only 64 values for the first, many keys agree in it and
  // differ only in the second. Byte order is not numeric order here: 256 begins 00 01 and 1 begins
  // 01 00.
  std::vector<std::string> paginated_keys(size_t count) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
      std::string k(16, '\0');
      store_u64_le(reinterpret_cast<uint8_t*>(k.data()), below(64));
      store_u64_le(reinterpret_cast<uint8_t*>(k.data()) + 8, below(1 << 20));
      keys.push_back(k);
    }
    return keys;
  }

  // Borrows the string's bytes, so the string must outlive the view.
  static ByteView view(const std::string& s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  // One operation in three is a remove. The model is looked up first, because its old entry says
  // what the tree must return, and is changed only after that comparison.
  void apply_one(Subject& s, uint64_t op) {
    const std::string& key = s.keys[below(s.keys.size())];
    auto found = s.model.find(key);
    if (below(3) == 0) {
      auto removed = s.tree.remove(view(key));
      ASSERT_TRUE(removed) << removed.error();
      // The outer result reports a storage error; the inner optional tells whether the key was
      // present.
      ASSERT_EQ(removed->has_value(), found != s.model.end()) << s.name << " op " << op;
      if (found != s.model.end()) {
        ASSERT_EQ(string_of((*removed)->value()), found->second) << s.name << " op " << op;
        s.model.erase(found);
      }
      return;
    }
    std::string value = s.small_values ? random_bytes(below(24)) : value_for(op);
    auto previous = s.tree.insert_bytes(view(key), view(value));
    ASSERT_TRUE(previous) << previous.error();
    ASSERT_EQ(previous->has_value(), found != s.model.end()) << s.name << " op " << op;
    if (found != s.model.end()) {
      ASSERT_EQ(string_of((*previous)->value()), found->second) << s.name << " op " << op;
    }
    // The value is moved only now, after the tree has read it through a view.
    s.model[key] = std::move(value);
  }

  // Compares the length, one full scan in a random direction, and two scans from a random start.
  void check(const Subject& s, uint64_t op) {
    ASSERT_EQ(s.tree.len(), s.model.size()) << s.name << " op " << op;
    bool reverse = below(2) == 0;
    auto range = s.tree.range(RangeBound::unbounded(), RangeBound::unbounded());
    ASSERT_TRUE(range);
    auto expect = s.model.begin();
    auto expect_back = s.model.rbegin();
    size_t seen = 0;
    while (true) {
      auto item = reverse ? range->next_back() : range->next();
      ASSERT_TRUE(item) << item.error();
      if (!*item) break;
      // Stops a tree with surplus entries before the model's iterator is dereferenced past its
      // end.
      ASSERT_LT(seen, s.model.size());
      const auto& want = reverse ? *expect_back++ : *expect++;
      ASSERT_EQ(string_of((*item)->key()), want.first) << s.name << " op " << op;
      ASSERT_EQ(string_of((*item)->value()), want.second) << s.name << " op " << op;
      ++seen;
    }
    ASSERT_EQ(seen, s.model.size());

    // A bounded scan from a random key, compared with the model's own bounds.
    if (s.model.empty()) return;
    // Taken from the pool, not the model, so the start key is often absent from the tree.
    const std::string& from = s.keys[below(s.keys.size())];
    bool included = below(2) == 0;
    auto bounded =
        s.tree.range(included ? RangeBound::included(view(from)) : RangeBound::excluded(view(from)),
                     RangeBound::unbounded());
    ASSERT_TRUE(bounded);
    // lower_bound matches an included start and upper_bound an excluded one.
    auto it = included ? s.model.lower_bound(from) : s.model.upper_bound(from);
    for (int i = 0; i < 20; ++i) {
      auto item = bounded->next();
      ASSERT_TRUE(item);
      if (it == s.model.end()) {
        ASSERT_FALSE(*item);
        break;
      }
      ASSERT_TRUE(*item);
      ASSERT_EQ(string_of((*item)->key()), it->first);
      ++it;
    }

    // The same as plain views, up to an end bound a few entries on (or past the last).
    auto first = included ? s.model.lower_bound(from) : s.model.upper_bound(from);
    auto last = first;
    for (uint64_t n = below(40); n > 0 && last != s.model.end(); --n) ++last;
    const bool end_included = below(2) == 0;
    const RangeBound end = last == s.model.end() ? RangeBound::unbounded()
                           : end_included        ? RangeBound::included(view(last->first))
                                                 : RangeBound::excluded(view(last->first));
    // From here last is one past the final expected entry. With keys a, b, c, d, first at b and
    // one step, last is c: an included end expects b and c, an excluded end only b. The step must
    // follow the construction of end, which uses the key last pointed to.
    if (last != s.model.end() && end_included) ++last;
    auto viewed = s.tree.range(
        included ? RangeBound::included(view(from)) : RangeBound::excluded(view(from)), end);
    ASSERT_TRUE(viewed);
    // The item is fetched before the end test, so the range is also asked once more after its
    // final entry.
    for (auto want = first;; ++want) {
      auto item = viewed->next_view(true);
      ASSERT_TRUE(item);
      if (want == last) {
        ASSERT_FALSE(*item) << s.name << " op " << op;
        break;
      }
      ASSERT_TRUE(*item) << s.name << " op " << op;
      ASSERT_EQ(string_of((*item)->key), want->first);
      ASSERT_EQ(string_of((*item)->value), want->second);
    }
  }
};

TEST_F(ModelTest, TreesMatchAnOrderedMapThroughCommits) {
  const uint64_t ops = env_or("NIMBAT_TREE_MODEL_OPS", 300000);
  std::vector<Subject> subjects;
  subjects.push_back(Subject{"bytes", h.editor(std::nullopt, BYTES_TREE),
                             Model(OrderOf{compare_bytes}), byte_keys(600)});
  subjects.push_back(Subject{"paginated",
                             h.editor(std::nullopt, TreeTypes{PAGINATED_KEY_ORDER, std::nullopt}),
                             Model(OrderOf{compare_paginated_keys}), paginated_keys(400)});
  subjects.push_back(Subject{"long keys", h.editor(std::nullopt, BYTES_TREE),
                             Model(OrderOf{compare_bytes}), long_keys(3000), true});
  // These pointers aim into subjects, which must not grow from here on.
  std::vector<BtreeEditor*> trees;
  for (Subject& s : subjects) trees.push_back(&s.tree);

  for (uint64_t op = 1; op <= ops; ++op) {
    Subject& s = subjects[below(subjects.size())];
    ASSERT_NO_FATAL_FAILURE(apply_one(s, op));
    // 97 and 331 are both prime, so checks fall at changing distances from the commits; the two
    // first coincide at operation 32107.
    if (op % 97 == 0) {
      for (const Subject& each : subjects) ASSERT_NO_FATAL_FAILURE(check(each, op));
    }
    if (op % 331 == 0) {
      ASSERT_NO_FATAL_FAILURE(h.commit(trees));
    }
    // Now and then empty a tree almost completely, to exercise merges up to the root.
    if (op % 1500 == 0) {
      Subject& victim = subjects[below(subjects.size())];
      // The keys are copied first because the loop erases from the model.
      std::vector<std::string> present;
      for (const auto& [k, v] : victim.model) present.push_back(k);
      // Leaves the three last keys: of 10, indexes 0 to 6 go. Adding to i instead of subtracting
      // from the size avoids unsigned wraparound when fewer than three are present.
      for (size_t i = 0; i + 3 < present.size(); ++i) {
        auto removed = victim.tree.remove(view(present[i]));
        ASSERT_TRUE(removed && *removed);
        victim.model.erase(present[i]);
      }
      ASSERT_NO_FATAL_FAILURE(check(victim, op));
    }
  }
  for (const Subject& each : subjects) ASSERT_NO_FATAL_FAILURE(check(each, ops));
  ASSERT_NO_FATAL_FAILURE(h.commit(trees));

  // Everything removed: no root, and every page the trees used is free again.
  for (Subject& s : subjects) {
    // The model is left unchanged, so the iteration stays valid; it no longer describes the tree
    // afterwards.
    for (const auto& [k, v] : s.model) ASSERT_TRUE(s.tree.remove(view(k)));
    EXPECT_FALSE(s.tree.get_root());
  }
  // Replaced pages that were already committed are only queued, so the count is taken after
  // another commit.
  ASSERT_NO_FATAL_FAILURE(h.commit(trees));
  EXPECT_EQ(h.allocated_base_pages(), h.baseline_pages);
}

}  // namespace
}  // namespace nimbat::tarn
