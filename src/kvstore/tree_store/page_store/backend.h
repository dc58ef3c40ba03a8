// The storage engine's one door to the file system.
//
// The cached file owns a StorageBackend and performs every read, write, resize and sync of the
// database through it, so tests can put a recording, fault-injecting or in-memory backend in place
// of the real file. All I/O is positional; a backend keeps no position and takes no lock of its
// own beyond what its implementation needs to be thread-safe.
//
// Durability contract: once sync_data(false) returns, every write issued before it is on stable
// storage. sync_data(true) need only order earlier writes before later ones.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"

namespace nimbat::tarn {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  virtual std::string debug_string() const = 0;
  // Current length of the file in bytes.
  virtual Result<uint64_t, IoError> len() const = 0;
  // Exactly `length` bytes at `offset`; a read past the end fails with "failed to fill whole
  // buffer". A length of 0 returns an empty buffer without touching the file.
  virtual Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const = 0;
  // Extends the file with zero bytes or cuts it.
  virtual Status<IoError> set_len(uint64_t length) = 0;
  virtual Status<IoError> sync_data(bool eventual) = 0;
  // Writes all the bytes at `offset`; empty input returns at once.
  virtual Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) = 0;
};

// The real file. Opened for reading and writing (created with mode 0666 when missing, close-on-
// exec), with an exclusive non-blocking flock held for the backend's life.
class FileBackend final : public StorageBackend {
 public:
  // AlreadyOpen when another open file description holds the lock; Storage(Io) for any other
  // failure. When the file is created here, its directory is synced once so that the new name
  // itself survives a power loss.
  static Result<std::unique_ptr<FileBackend>, OpenError> open(const std::string& path);
  ~FileBackend() override;

  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::string debug_string() const override;
  Result<uint64_t, IoError> len() const override;
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override;
  Status<IoError> set_len(uint64_t length) override;
  Status<IoError> sync_data(bool eventual) override;
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) override;

  int fd() const { return fd_; }

 private:
  explicit FileBackend(int fd) : fd_(fd) {}
  int fd_;
};

// A file held in memory. The bytes live in a shared MemoryFile, so a test can drop a database and
// open the same "file" again, or inspect it. Two backends over one MemoryFile are not locked
// against each other.
class MemoryFile {
 public:
  std::vector<uint8_t> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  void replace(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = std::move(bytes);
  }
  uint64_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
  }

 private:
  friend class MemoryBackend;
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;  // guarded by mutex_
};

class MemoryBackend final : public StorageBackend {
 public:
  MemoryBackend() : file_(std::make_shared<MemoryFile>()) {}
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}

  const std::shared_ptr<MemoryFile>& file() const { return file_; }

  std::string debug_string() const override;
  Result<uint64_t, IoError> len() const override;
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override;
  Status<IoError> set_len(uint64_t length) override;
  Status<IoError> sync_data(bool eventual) override;
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) override;

 private:
  std::shared_ptr<MemoryFile> file_;
};

}  // namespace nimbat::tarn
