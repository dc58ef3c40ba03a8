// An open-addressing hash table from 64-bit keys to values, for the page caches and page sets
// that are consulted on every page access.
//
// Keys and values sit in one array (linear probing, no tombstones: erasing shifts the following
// entries of the cluster back), so a lookup usually touches one cache line instead of a bucket,
// a node and the value behind it. The all-ones key is reserved as the empty marker (never found;
// inserting it aborts). Pointers to values stay valid only until the next insert or erase.
//
// Not synchronised: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/invariant.h"

namespace nimbat::tarn {

template <class V, class Hash>
class FlatTable {
 public:
  static constexpr uint64_t EMPTY_KEY = ~uint64_t{0};

  explicit FlatTable(Hash hash = Hash()) : hash_(hash) {}

  V* find(uint64_t key) {
    if (size_ == 0 || key == EMPTY_KEY) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == EMPTY_KEY) return nullptr;
    }
  }
  const V* find(uint64_t key) const { return const_cast<FlatTable*>(this)->find(key); }

  // Inserts when the key is absent; returns its value and whether it was inserted.
  std::pair<V*, bool> try_emplace(uint64_t key, V value) {
    NB_INVARIANT(key != EMPTY_KEY, "the empty-slot key stored in a flat table");
    if ((size_ + 1) * 8 > slots_.size() * 7) grow();
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return {&s.value, false};
      if (s.key == EMPTY_KEY) {
        s.key = key;
        s.value = std::move(value);
        ++size_;
        return {&s.value, true};
      }
    }
  }

  // Removes the key, moving its value to `out` when given; false when absent.
  bool erase(uint64_t key, V* out = nullptr) {
    if (size_ == 0 || key == EMPTY_KEY) return false;
    size_t i = home(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == EMPTY_KEY) return false;
      i = (i + 1) & mask_;
    }
    if (out != nullptr) *out = std::move(slots_[i].value);
    slots_[i].value = V();
    slots_[i].key = EMPTY_KEY;
    --size_;
    // Backward shift: an entry whose home lies cyclically outside (i, j] moves into the hole.
    for (size_t j = (i + 1) & mask_; slots_[j].key != EMPTY_KEY; j = (j + 1) & mask_) {
      size_t k = home(slots_[j].key);
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i].key = slots_[j].key;
      slots_[i].value = std::move(slots_[j].value);
      slots_[j].value = V();
      slots_[j].key = EMPTY_KEY;
      i = j;
    }
    return true;
  }

  void clear() {
    // A table that grew large for one transaction gives its memory back rather than being
    // swept slot by slot after every later, small one: a sweep (and every walk over the entries)
    // costs the slots the table once needed, not the entries it holds now.
    if (slots_.size() > 4096 || (slots_.size() > 64 && size_ * 8 < slots_.size())) {
      std::vector<Slot>().swap(slots_);
      mask_ = 0;
    } else {
      for (Slot& s : slots_) {
        if (s.key != EMPTY_KEY) {
          s.key = EMPTY_KEY;
          s.value = V();
        }
      }
    }
    size_ = 0;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void swap(FlatTable& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(mask_, other.mask_);
    std::swap(size_, other.size_);
    std::swap(hash_, other.hash_);
  }

  struct Slot {
    uint64_t key = EMPTY_KEY;
    V value{};
  };

  // Iterates the keys in slot order.
  class KeyIterator {
   public:
    KeyIterator(const Slot* at, const Slot* end) : at_(at), end_(end) { skip(); }
    uint64_t operator*() const { return at_->key; }
    KeyIterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const KeyIterator& other) const { return at_ == other.at_; }
    bool operator!=(const KeyIterator& other) const { return at_ != other.at_; }

   private:
    void skip() {
      while (at_ != end_ && at_->key == EMPTY_KEY) ++at_;
    }
    const Slot* at_;
    const Slot* end_;
  };
  KeyIterator keys_begin() const {
    return KeyIterator(slots_.data(), slots_.data() + slots_.size());
  }
  KeyIterator keys_end() const {
    return KeyIterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
  }

  // Visits every entry (key, value&) in slot order; the callback must not insert or erase.
  template <class F>
  void for_each(F&& f) {
    for (Slot& s : slots_) {
      if (s.key != EMPTY_KEY) f(s.key, s.value);
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.key != EMPTY_KEY) f(s.key, s.value);
    }
  }

 private:
  size_t home(uint64_t key) const { return static_cast<size_t>(hash_(key)) & mask_; }

  void grow() {
    size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (Slot& s : old) {
      if (s.key == EMPTY_KEY) continue;
      size_t i = home(s.key);
      while (slots_[i].key != EMPTY_KEY) i = (i + 1) & mask_;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  Hash hash_;
};

}  // namespace nimbat::tarn
