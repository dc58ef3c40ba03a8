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
#include <unordered_map>
#include <utility>

namespace nimbat::tarn {

template <class V>
class LruCache {
 public:
  LruCache() : map_(0, KeyedHash{draw_seed()}) {}

  // Returns the old value when the key was present (its queue position is kept).
  std::optional<V> insert(uint64_t key, V value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      V old = std::exchange(it->second.value, std::move(value));
      it->second.used.store(0, std::memory_order_relaxed);
      return old;
    }
    map_.try_emplace(key, std::move(value));
    queue_.push_back(key);
    return std::nullopt;
  }

  // Marks the entry used; safe under a shared lock.
  const V* get(uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.used.store(1, std::memory_order_relaxed);
    return &it->second.value;
  }

  V* get_mut(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.used.store(1, std::memory_order_relaxed);
    return &it->second.value;
  }

  bool contains(uint64_t key) const { return map_.find(key) != map_.end(); }

  std::optional<V> remove(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second.value);
    map_.erase(it);
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        uint64_t k = queue_.front();
        queue_.pop_front();
        auto live = map_.find(k);
        if (live != map_.end()) {
          live->second.used.store(0, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return value;
  }

  std::optional<std::pair<uint64_t, V>> evict_one() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      uint64_t k = queue_.front();
      queue_.pop_front();
      auto it = map_.find(k);
      if (it == map_.end()) continue;
      uint8_t expected = 1;
      if (it->second.used.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
        queue_.push_back(k);
        continue;
      }
      std::pair<uint64_t, V> out(k, std::move(it->second.value));
      map_.erase(it);
      return out;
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
    for (auto& [key, entry] : map_) f(key, entry.value);
  }

 private:
  struct Entry {
    explicit Entry(V v) : value(std::move(v)) {}
    V value;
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
  std::unordered_map<uint64_t, Entry, KeyedHash> map_;
};

}  // namespace nimbat::tarn
