// A least-recently-used map from file offsets to values, with second chances.
//
// A lookup only sets an atomic "used" flag (allowed under a shared lock), so readers never
// reorder the queue. Eviction pops from the front: a used entry has its flag cleared and goes to
// the back once more; the first unused one is evicted. Removal leaves its key in the queue as a
// stale key; stale keys are dropped lazily, two per removal once they outnumber live ones.
//
// Not synchronised: the owner guards it (shared lock for get, exclusive for everything else).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <utility>

#include "kvstore/tree_store/page_store/flat_table.h"

namespace nimbat::tarn {

template <class V>
class LruCache {
 public:
  LruCache() : map_(KeyedHash{draw_seed()}) {}

  // Returns the old value when the key was present (its queue position is kept).
  std::optional<V> insert(uint64_t key, V value) {
    if (Entry* e = map_.find(key)) {
      V old = std::exchange(e->value, std::move(value));
      e->used.store(0, std::memory_order_relaxed);
      return old;
    }
    map_.try_emplace(key, Entry(std::move(value)));
    queue_.push_back(key);
    return std::nullopt;
  }

  // Marks the entry used; safe under a shared lock.
  const V* get(uint64_t key) const {
    const Entry* e = map_.find(key);
    if (e == nullptr) return nullptr;
    if (e->used.load(std::memory_order_relaxed) == 0) {
      e->used.store(1, std::memory_order_relaxed);
    }
    return &e->value;
  }

  V* get_mut(uint64_t key) {
    Entry* e = map_.find(key);
    if (e == nullptr) return nullptr;
    e->used.store(1, std::memory_order_relaxed);
    return &e->value;
  }

  bool contains(uint64_t key) const { return map_.find(key) != nullptr; }

  std::optional<V> remove(uint64_t key) {
    Entry removed;
    if (!map_.erase(key, &removed)) return std::nullopt;
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        uint64_t k = queue_.front();
        queue_.pop_front();
        if (Entry* live = map_.find(k)) {
          live->used.store(0, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return std::move(removed.value);
  }

  std::optional<std::pair<uint64_t, V>> evict_one() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      uint64_t k = queue_.front();
      queue_.pop_front();
      Entry* e = map_.find(k);
      if (e == nullptr) continue;
      uint8_t expected = 1;
      if (e->used.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
        queue_.push_back(k);
        continue;
      }
      Entry out;
      map_.erase(k, &out);
      return std::pair<uint64_t, V>(k, std::move(out.value));
    }
    return std::nullopt;
  }

  void clear() {
    map_.clear();
    queue_.clear();
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // Visits every entry in the map's own order.
  template <class F>
  void for_each(F&& f) {
    map_.for_each([&](uint64_t key, Entry& entry) { f(key, entry.value); });
  }

 private:
  // Movable so that the table can shift entries; a move happens only under the exclusive lock.
  struct Entry {
    Entry() = default;
    explicit Entry(V v) : value(std::move(v)) {}
    Entry(Entry&& other) noexcept
        : value(std::move(other.value)), used(other.used.load(std::memory_order_relaxed)) {}
    Entry& operator=(Entry&& other) noexcept {
      value = std::move(other.value);
      used.store(other.used.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    V value{};
    mutable std::atomic<uint8_t> used{0};
  };

  // Keyed per cache so that offsets chosen by a file's contents cannot force collisions.
  struct KeyedHash {
    uint64_t seed;
    size_t operator()(uint64_t key) const noexcept {
      uint64_t x = key ^ seed;
      x += 0x9e3779b97f4a7c15ULL;
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
      return static_cast<size_t>(x ^ (x >> 31));
    }
  };

  static uint64_t draw_seed() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }

  std::deque<uint64_t> queue_;
  FlatTable<Entry, KeyedHash> map_;
};

}  // namespace nimbat::tarn
