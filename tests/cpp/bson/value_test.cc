#include "bson/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace nimbat::bson {
namespace {

TEST(Document, RemoveAndReplaceKeepOrder) {
  Document d{{"a", 1}, {"b", "x"}, {"c", 2.5}};
  d.set("b", Value(int64_t{7}));
  EXPECT_EQ(d.at(1).key, "b");
  EXPECT_EQ(d.get("b")->kind(), Kind::Int64);
  d.remove("a");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at(0).key, "b");
  EXPECT_EQ(d.at(1).key, "c");
  d.set("z", Null{});
  EXPECT_EQ(d.at(2).key, "z");
}

// Lookups in a document of many fields go through an index of its keys once it has been searched
// often: whatever changes it meets (appends, replaced and removed fields, repeated keys, mutable
// access, copies and moves), every lookup answers as a walk of the fields would.
TEST(Document, LookupsAnswerAsAWalkOfTheFieldsWhateverTheChanges) {
  auto walk = [](const Document& d, std::string_view key) -> std::optional<size_t> {
    for (size_t i = 0; i < d.size(); ++i) {
      if (d.fields()[i].key == key) return i;
    }
    return std::nullopt;
  };
  auto check = [&](const Document& d, const std::string& when) {
    for (int k = -1; k < 130; ++k) {
      const std::string key = "k" + std::to_string(k);
      const std::optional<size_t> expected = walk(d, key);
      ASSERT_EQ(d.index_of(key), expected) << key << " " << when;
      ASSERT_EQ(d.get(key), expected ? &d.fields()[*expected].value : nullptr)
          << key << " " << when;
    }
  };
  Document d;
  for (int k = 0; k < 100; ++k) d.append("k" + std::to_string(k), Value(k));
  d.append("k5", Value("second k5"));  // a repeated key: lookups find the first
  check(d, "built");
  check(d, "indexed");
  for (int k = 100; k < 120; ++k) d.set("k" + std::to_string(k), Value(k));
  d.set("k7", Value("replaced"));
  check(d, "after set");
  EXPECT_EQ(*d.get("k7"), Value("replaced"));
  d.remove("k3");
  d.remove("k5");
  check(d, "after remove");
  EXPECT_EQ(*d.get("k5"), Value("second k5"));
  d.insert_at(0, "k125", Value(125));
  check(d, "after insert_at");
  d.at(10).key = "k126";
  check(d, "after a key changed through at()");
  for (auto& field : d) {
    if (field.key == "k20") field.key = "k127";
  }
  check(d, "after a key changed through iteration");
  Document copy = d;
  check(copy, "copy");
  Document moved = std::move(copy);
  check(moved, "moved");
  moved.append("k128", Value(1));
  check(moved, "appended after the move");
  d = moved;
  check(d, "assigned");
  d.clear();
  check(d, "cleared");
}

// Hiding fields (the removals of a many-field $unset or $rename) answers every lookup as removing
// them would, and once the hidden fields are dropped the document is the one the removals leave:
// across repeated keys (hiding the first uncovers the next), appends of hidden keys, replacements,
// small documents (which remove at once) and large ones (which keep an index of their keys).
TEST(Document, HidingAnswersAsRemovingAndDropsToTheSameDocument) {
  for (const int fields : {10, 200}) {
    Document hidden;
    Document removed;
    for (int k = 0; k < fields; ++k) {
      for (Document* d : {&hidden, &removed})
        d->append("k" + std::to_string(k % (fields - 5)), Value(k));
    }
    auto check = [&](const std::string& when) {
      for (int k = -1; k <= fields; ++k) {
        const std::string key = "k" + std::to_string(k);
        const Value* expected = removed.get(key);
        const Value* got = hidden.get(key);
        ASSERT_EQ(got == nullptr, expected == nullptr) << key << " " << when;
        if (got != nullptr) {
          ASSERT_EQ(*got, *expected) << key << " " << when;
        }
      }
    };
    uint32_t state = 7;
    for (int step = 0; step < 4 * fields; ++step) {
      state = state * 1103515245 + 12345;
      const std::string key = "k" + std::to_string((state >> 8) % (fields + 3));
      if (step % 3 == 2) {
        hidden.set(key, Value(step));
        removed.set(key, Value(step));
      } else {
        const std::optional<Value> taken = hidden.hide(key);
        const std::optional<Value> expected = removed.remove(key);
        ASSERT_EQ(taken, expected) << key << " at step " << step;
      }
      check("at step " + std::to_string(step));
    }
    hidden.drop_hidden();
    EXPECT_EQ(hidden, removed) << fields << " fields";
  }
}

TEST(Value, EqualityIsStructural) {
  EXPECT_NE(Value(1), Value(int64_t{1}));
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value(Document{{"a", Array{1, 2}}}), Value(Document{{"a", Array{1, 2}}}));
}

}  // namespace
}  // namespace nimbat::bson
