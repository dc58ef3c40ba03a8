#include "kvstore/tree_store/page_store/backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace nimbat::tarn {

namespace {

constexpr uint64_t MAX_IO_CHUNK = 0x7FFFFFFF;

// Makes a newly created file's name durable: without this, a power loss can lose the directory
// entry even though the file's own data was synced.
Status<IoError> sync_parent_directory(const std::string& path) {
  std::string dir = ".";
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return fail(IoError::from_errno(saved));
  return {};
}

}  // namespace

Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::open(const std::string& path) {
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) return fail(OpenError(StorageError::io(IoError::from_errno(errno))));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(OpenError::already_open());
    return fail(OpenError(StorageError::io(IoError::from_errno(err))));
  }
  std::unique_ptr<FileBackend> backend(new FileBackend(fd));
  if (created) {
    auto synced = sync_parent_directory(path);
    if (!synced) return fail(OpenError(StorageError::io(std::move(synced).error())));
  }
  return backend;
}

FileBackend::~FileBackend() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string FileBackend::debug_string() const {
  return "FileBackend { file: File { fd: " + std::to_string(fd_) + " } }";
}

Result<uint64_t, IoError> FileBackend::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<std::vector<uint8_t>, IoError> FileBackend::read(uint64_t offset, uint64_t length) const {
  std::vector<uint8_t> buf(length);
  uint64_t done = 0;
  while (done < length) {
    size_t chunk = static_cast<size_t>(std::min(length - done, MAX_IO_CHUNK));
    ssize_t n = ::pread(fd_, buf.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) return fail(IoError::unexpected_eof());
    done += static_cast<uint64_t>(n);
  }
  return buf;
}

Status<IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> bytes) {
  uint64_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, MAX_IO_CHUNK));
    ssize_t n = ::pwrite(fd_, bytes.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) return fail(IoError::write_zero());
    done += static_cast<uint64_t>(n);
  }
  return {};
}

Status<IoError> FileBackend::set_len(uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(IoError::invalid_input("file length does not fit in a file offset"));
  }
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  return {};
}

// Linux offers no ordering-only barrier, so an eventual sync is a full fdatasync as well: it
// gives at least the ordering the caller asks for. A barrier is tried once (an interruption is
// reported); a full sync is repeated while interrupted.
Status<IoError> FileBackend::sync_data(bool eventual) {
  if (eventual) {
    if (::fdatasync(fd_) != 0) return fail(IoError::from_errno(errno));
    return {};
  }
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  return {};
}

std::string MemoryBackend::debug_string() const { return "MemoryBackend"; }

Result<uint64_t, IoError> MemoryBackend::len() const { return file_->size(); }

Result<std::vector<uint8_t>, IoError> MemoryBackend::read(uint64_t offset, uint64_t length) const {
  if (length == 0) return std::vector<uint8_t>();
  std::lock_guard<std::mutex> lock(file_->mutex_);
  const auto& bytes = file_->bytes_;
  if (offset > bytes.size() || length > bytes.size() - offset) {
    return fail(IoError::unexpected_eof());
  }
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                              bytes.begin() + static_cast<ptrdiff_t>(offset + length));
}

Status<IoError> MemoryBackend::set_len(uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(IoError::invalid_input("file length does not fit in a file offset"));
  }
  std::lock_guard<std::mutex> lock(file_->mutex_);
  file_->bytes_.resize(length, 0);
  return {};
}

Status<IoError> MemoryBackend::sync_data(bool) { return {}; }

Status<IoError> MemoryBackend::write(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::lock_guard<std::mutex> lock(file_->mutex_);
  auto& file = file_->bytes_;
  if (offset + bytes.size() > file.size()) file.resize(offset + bytes.size(), 0);
  std::memcpy(file.data() + offset, bytes.data(), bytes.size());
  return {};
}

}  // namespace nimbat::tarn
