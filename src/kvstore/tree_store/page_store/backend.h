// The storage engine's one door to the file system.
//
// Everything the engine does to its file goes through a StorageBackend: creating and opening it,
// the lock, the directory sync that makes a new file's name durable, growth, reads, writes, cuts
// and syncs. The page store opens the backend (PageManager::open) and the cached file then holds
// it, so tests can put a recording, fault-injecting or in-memory backend in place of the real
// file. All I/O is positional; a backend keeps no position and takes no lock of its own beyond
// what its implementation needs to be thread-safe.
//
// Durability contract: once sync_data returns, every write issued before it is on stable storage.
// Space contract: every byte below the length that grow() set (or that the file had when it was
// opened) has its space on the device, so a write inside the file cannot fail for want of space;
// growth is the one place where a full device shows, and a failed grow leaves the length as it
// was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"

namespace nimbat::tarn {

// The id of the calling process. A fork handler refreshes the copy this reads in the child, so the
// checks that keep a forked child away from its parent's open file cost one load.
pid_t current_process_id();

// Why everything done in a forked child through a database its parent opened fails: the child's
// copy of the engine state goes stale at the fork, and writing the shared file from it would
// corrupt what the parent writes.
inline constexpr const char* OPENED_IN_ANOTHER_PROCESS_TEXT =
    "the database was opened in another process before a fork; open it again in this process";

class StorageBackend {
 public:
  // Releases the lock and the file.
  virtual ~StorageBackend() = default;

  virtual std::string debug_string() const = 0;

  // ---- Opening: called once each, in this order, before anything else (see open_backend).
  // Opens the file for reading and writing, creating it when missing; true when this call
  // created it.
  virtual Result<bool, IoError> open() = 0;
  // Takes the exclusive lock, held for the backend's life; false when another open holds it.
  virtual Result<bool, IoError> lock() = 0;
  // Makes the name of a file that open() created durable: syncs the directory that holds it.
  virtual Status<IoError> sync_directory() = 0;

  // ---- The open file.
  // Current length of the file in bytes.
  virtual Result<uint64_t, IoError> len() const = 0;
  // Exactly `length` bytes at `offset`; a read past the end fails with "failed to fill whole
  // buffer". A length of 0 returns an empty buffer without touching the file.
  virtual Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const = 0;
  // As read(), into `out` (its size is the length): the page cache reads into buffers of its own
  // pool. This default reads through read() and copies.
  virtual Status<IoError> read_into(uint64_t offset, std::span<uint8_t> out) const;
  // Writes all the bytes at `offset`; empty input returns at once.
  virtual Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Writes the parts one after the other from `offset` on, as one contiguous run (the file
  // backend makes it one pwritev). This default joins them and makes one write() of the run.
  virtual Status<IoError> write_vectored(uint64_t offset,
                                         std::span<const std::span<const uint8_t>> parts);
  // Cuts the file to `length` bytes (or extends it with zero bytes, reserving nothing).
  virtual Status<IoError> set_len(uint64_t length) = 0;
  // Extends the file to `length` zero bytes and reserves their space on the device. A length
  // not above the current one changes nothing. On failure (ENOSPC on a full device) the file
  // keeps its old length.
  virtual Status<IoError> grow(uint64_t length) = 0;
  // Told of a part of a grown range that no write reached by the end of the flush after the
  // growth (the pages there are free): what makes later writes into it cheap may be done now.
  // Only a speed-up; nothing is reported. This default does nothing.
  virtual void fill_grown(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
  // Makes every write issued before it durable.
  virtual Status<IoError> sync_data() = 0;
};

// Opens, locks and (when it created the file) syncs the directory of a backend, in that order.
// Whether it created the file, AlreadyOpen ("Database already open. Cannot acquire lock.") when
// another open holds the lock, Storage(Io) for a failed call.
Result<bool, OpenError> open_backend(StorageBackend& backend);

// The real file at a path, opened for reading and writing (created with mode 0666 when missing,
// close-on-exec), with an exclusive non-blocking flock held for the backend's life.
//
// A child forked while the file is open inherits the descriptor, and with it the lock (flock
// locks belong to the open file, which the child now shares). In such a child every call fails
// with OPENED_IN_ANOTHER_PROCESS_TEXT without touching the file, and the destructor only closes
// the child's descriptor: unlocking would release the parent's lock too.
class FileBackend final : public StorageBackend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}
  ~FileBackend() override;

  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::string debug_string() const override;
  Result<bool, IoError> open() override;
  Result<bool, IoError> lock() override;
  Status<IoError> sync_directory() override;
  Result<uint64_t, IoError> len() const override;
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override;
  Status<IoError> read_into(uint64_t offset, std::span<uint8_t> out) const override;
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) override;
  Status<IoError> write_vectored(uint64_t offset,
                                 std::span<const std::span<const uint8_t>> parts) override;
  Status<IoError> set_len(uint64_t length) override;
  Status<IoError> grow(uint64_t length) override;
  // Writes zeros there (see backend.cc).
  void fill_grown(uint64_t offset, uint64_t length) override;
  Status<IoError> sync_data() override;

  // The descriptor, or -1 before open().
  int fd() const { return fd_; }

 private:
  // Whether this process is not the one that opened the file.
  bool inherited() const { return opened_by_ != current_process_id(); }

  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
  pid_t opened_by_ = 0;
};

// A file held in memory. The bytes live in a shared MemoryFile, so a test can drop a database and
// open the same "file" again, or inspect it. The first open of a MemoryFile that was never filled
// creates it; two backends over one MemoryFile are not locked against each other, and there is no
// directory to sync.
class MemoryFile {
 public:
  std::vector<uint8_t> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  void replace(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = std::move(bytes);
    exists_ = true;
  }
  uint64_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
  }

 private:
  friend class MemoryBackend;
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;  // guarded by mutex_
  bool exists_ = false;         // guarded by mutex_
};

class MemoryBackend final : public StorageBackend {
 public:
  MemoryBackend() : file_(std::make_shared<MemoryFile>()) {}
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}

  const std::shared_ptr<MemoryFile>& file() const { return file_; }

  std::string debug_string() const override;
  Result<bool, IoError> open() override;
  Result<bool, IoError> lock() override { return true; }
  Status<IoError> sync_directory() override { return {}; }
  Result<uint64_t, IoError> len() const override;
  Result<std::vector<uint8_t>, IoError> read(uint64_t offset, uint64_t length) const override;
  Status<IoError> write(uint64_t offset, std::span<const uint8_t> bytes) override;
  Status<IoError> set_len(uint64_t length) override;
  Status<IoError> grow(uint64_t length) override;
  Status<IoError> sync_data() override { return {}; }

 private:
  std::shared_ptr<MemoryFile> file_;
};

}  // namespace nimbat::tarn
