// Storage backends for tests: a wrapper that counts every call and can fail a chosen one.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kvstore/tree_store/page_store/backend.h"

namespace nimbat::tarn::testing {

// Call counters, shared so that a test keeps them after the backend moved into a cached file.
struct BackendCounters {
  std::atomic<int> opens{0};
  std::atomic<int> locks{0};
  std::atomic<int> directory_syncs{0};
  std::atomic<int> len{0};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> set_lens{0};
  std::atomic<int> grows{0};
  std::atomic<int> syncs{0};

  // When positive, the n-th call (counting from 1) of that kind fails: with EACCES (open), EIO
  // (lock, directory sync, len, read, write, sync) or ENOSPC (set_len, grow; the file keeps its
  // length, as a full disk leaves it).
  std::atomic<int> fail_open_at{0};
  std::atomic<int> fail_lock_at{0};
  std::atomic<int> fail_directory_sync_at{0};
  std::atomic<int> fail_len_at{0};
  std::atomic<int> fail_read_at{0};
  std::atomic<int> fail_write_at{0};
  std::atomic<int> fail_set_len_at{0};
  std::atomic<int> fail_grow_at{0};
  std::atomic<int> fail_sync_at{0};
  // The lock is held by another open.
  std::atomic<bool> lock_held{false};
  // A device that holds no more than this: growth beyond it fails with ENOSPC and leaves the
  // length as it was.
  std::atomic<uint64_t> device_bytes{~uint64_t{0}};

  // The ranges handed to fill_grown, in order.
  std::mutex fills_mutex;
  std::vector<std::pair<uint64_t, uint64_t>> fills;  // offset, length; guarded by fills_mutex

  // When positive, the n-th write stops before it reaches the file until resume_write(), so that
  // a test can act while a writer is in the middle of it.
  std::atomic<int> pause_write_at{0};
  void wait_for_paused_write() {
    std::unique_lock<std::mutex> lock(pause_mutex);
    pause_changed.wait(lock, [&] { return write_paused; });
  }
  void resume_write() {
    {
      std::lock_guard<std::mutex> lock(pause_mutex);
      write_resumed = true;
    }
    pause_changed.notify_all();
  }
  void pause_here() {
    std::unique_lock<std::mutex> lock(pause_mutex);
    write_paused = true;
    pause_changed.notify_all();
    pause_changed.wait(lock, [&] { return write_resumed; });
  }
  std::mutex pause_mutex;
  std::condition_variable pause_changed;
  bool write_paused = false;   // guarded by pause_mutex
  bool write_resumed = false;  // guarded by pause_mutex
};

class CountingBackend final : public StorageBackend {
 public:
  CountingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<BackendCounters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  std::string debug_string() const override { return "CountingBackend"; }

  Result<bool, IoError> open() override {
    if (++counters_->opens == counters_->fail_open_at) return fail(IoError::from_errno(EACCES));
    return inner_->open();
  }
  Result<bool, IoError> lock() override {
    if (++counters_->locks == counters_->fail_lock_at) return fail(IoError::from_errno(EIO));
    if (counters_->lock_held) return false;
    return inner_->lock();
  }
  Status<IoError> sync_directory() override {
    if (++counters_->directory_syncs == counters_->fail_directory_sync_at) {
      return fail(IoError::from_errno(EIO));
    }
    return inner_->sync_directory();
  }
  Result<uint64_t, IoError> len() const override {
    if (++counters_->len == counters_->fail_len_at) return fail(IoError::from_errno(EIO));
    return inner_->len();
  }
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override {
    if (++counters_->reads == counters_->fail_read_at) return fail(IoError::from_errno(EIO));
    return inner_->read(offset, length);
  }
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) override {
    const int n = ++counters_->writes;
    if (n == counters_->pause_write_at) counters_->pause_here();
    if (n == counters_->fail_write_at) return fail(IoError::from_errno(EIO));
    return inner_->write(offset, bytes);
  }
  Status<IoError> set_len(uint64_t length) override {
    if (++counters_->set_lens == counters_->fail_set_len_at) {
      return fail(IoError::from_errno(ENOSPC));
    }
    return inner_->set_len(length);
  }
  Status<IoError> grow(uint64_t length) override {
    if (++counters_->grows == counters_->fail_grow_at || length > counters_->device_bytes) {
      return fail(IoError::from_errno(ENOSPC));
    }
    return inner_->grow(length);
  }
  Status<IoError> sync_data() override {
    if (++counters_->syncs == counters_->fail_sync_at) return fail(IoError::from_errno(EIO));
    return inner_->sync_data();
  }
  void fill_grown(uint64_t offset, uint64_t length) override {
    {
      std::lock_guard<std::mutex> lock(counters_->fills_mutex);
      counters_->fills.emplace_back(offset, length);
    }
    inner_->fill_grown(offset, length);
  }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<BackendCounters> counters_;
};

// A counting backend over an in-memory file.
inline std::unique_ptr<CountingBackend> counting_memory_backend(
    const std::shared_ptr<MemoryFile>& file, const std::shared_ptr<BackendCounters>& counters) {
  return std::make_unique<CountingBackend>(std::make_unique<MemoryBackend>(file), counters);
}

}  // namespace nimbat::tarn::testing
