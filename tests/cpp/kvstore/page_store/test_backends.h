// Storage backends for tests: a wrapper that counts every call and can fail a chosen one.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "kvstore/tree_store/page_store/backend.h"

namespace nimbat::tarn::testing {

// Call counters, shared so that a test keeps them after the backend moved into a cached file.
struct BackendCounters {
  std::atomic<int> len{0};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> set_lens{0};
  std::atomic<int> syncs{0};
  std::atomic<int> eventual_syncs{0};

  // When positive, the n-th call (counting from 1) of that kind fails with EIO.
  std::atomic<int> fail_read_at{0};
  std::atomic<int> fail_write_at{0};
  std::atomic<int> fail_set_len_at{0};
  std::atomic<int> fail_sync_at{0};
};

class CountingBackend final : public StorageBackend {
 public:
  CountingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<BackendCounters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  std::string debug_string() const override { return "CountingBackend"; }

  Result<uint64_t, IoError> len() const override {
    ++counters_->len;
    return inner_->len();
  }
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override {
    int n = ++counters_->reads;
    if (n == counters_->fail_read_at) return fail(IoError::from_errno(EIO));
    return inner_->read(offset, length);
  }
  Status<IoError> set_len(uint64_t length) override {
    int n = ++counters_->set_lens;
    if (n == counters_->fail_set_len_at) return fail(IoError::from_errno(ENOSPC));
    return inner_->set_len(length);
  }
  Status<IoError> sync_data(bool eventual) override {
    int n = ++counters_->syncs;
    if (eventual) ++counters_->eventual_syncs;
    if (n == counters_->fail_sync_at) return fail(IoError::from_errno(EIO));
    return inner_->sync_data(eventual);
  }
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) override {
    int n = ++counters_->writes;
    if (n == counters_->fail_write_at) return fail(IoError::from_errno(EIO));
    return inner_->write(offset, bytes);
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
