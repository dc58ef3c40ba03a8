#include "kvstore/tree_store/page_store/backend.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

namespace nimbat::tarn {

namespace {

constexpr uint64_t MAX_IO_CHUNK = 0x7FFFFFFF;

// The page cache keeps a file in folios as large as the writes that created them, and a later
// write of one page into a large folio costs several times one into a small folio (the kernel
// prepares and dirties the folio, not just the page). The pages of a commit land one run at a
// time among pages an earlier bulk write or growth created, so no write call is longer than this:
// the many small writes of later commits stay cheap, and a bulk write pays only more calls.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{16} << 10;

OpenError open_failed(IoError error) { return OpenError(StorageError::io(std::move(error))); }

bool fits_file_offset(uint64_t length) {
  return length <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

IoError offset_too_large() {
  return IoError::invalid_input("file length does not fit in a file offset");
}

IoError opened_in_another_process() {
  return IoError::invalid_input(OPENED_IN_ANOTHER_PROCESS_TEXT);
}

// The id of this process, refreshed in every forked child; 0 when the fork handler could not be
// registered.
std::atomic<pid_t> process_id{0};

// Runs in the child of every fork, before fork returns there; getpid is async-signal-safe.
void refresh_process_id_in_child() { process_id.store(::getpid(), std::memory_order_relaxed); }

// Registered as the library loads, so that no fork can fall between a first use and the
// registration.
[[maybe_unused]] const bool fork_handler_registered = [] {
  if (::pthread_atfork(nullptr, nullptr, refresh_process_id_in_child) != 0) return false;
  process_id.store(::getpid(), std::memory_order_relaxed);
  return true;
}();

}  // namespace

pid_t current_process_id() {
  pid_t known = process_id.load(std::memory_order_relaxed);
  return known != 0 ? known : ::getpid();
}

Result<bool, OpenError> open_backend(StorageBackend& backend) {
  auto created = backend.open();
  if (!created) return fail(open_failed(std::move(created).error()));
  auto locked = backend.lock();
  if (!locked) return fail(open_failed(std::move(locked).error()));
  if (!*locked) return fail(OpenError::already_open());
  // Without this a power loss can lose the new name even though the file's own data was synced.
  if (*created) {
    if (auto synced = backend.sync_directory(); !synced) {
      return fail(open_failed(std::move(synced).error()));
    }
  }
  return *created;
}

Status<IoError> StorageBackend::read_into(uint64_t offset, std::span<uint8_t> out) const {
  if (out.empty()) return {};
  auto bytes = read(offset, out.size());
  if (!bytes) return fail(std::move(bytes).error());
  std::memcpy(out.data(), bytes->data(), out.size());
  return {};
}

Status<IoError> StorageBackend::write_vectored(uint64_t offset,
                                               std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() == 1) return write(offset, parts[0]);
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<uint8_t> joined;
  joined.reserve(total);
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return write(offset, joined);
}

// ---- FileBackend

FileBackend::~FileBackend() {
  if (fd_ < 0) return;
  // Closing a forked child's copy of the descriptor leaves the lock with the parent, which still
  // holds the open file; an unlock from the child would release it under the parent.
  if (locked_ && !inherited()) ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string FileBackend::debug_string() const {
  return "FileBackend { file: File { fd: " + std::to_string(fd_) + " } }";
}

Result<bool, IoError> FileBackend::open() {
  bool created = true;
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) return fail(IoError::from_errno(errno));
  fd_ = fd;
  opened_by_ = current_process_id();
  return created;
}

Result<bool, IoError> FileBackend::lock() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  locked_ = true;
  return true;
}

Status<IoError> FileBackend::sync_directory() {
  std::string dir = ".";
  if (auto slash = path_.find_last_of('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path_.substr(0, slash);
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

Result<uint64_t, IoError> FileBackend::len() const {
  if (inherited()) return fail(opened_in_another_process());
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<std::vector<uint8_t>, IoError> FileBackend::read(uint64_t offset, uint64_t length) const {
  std::vector<uint8_t> buf(length);
  NB_CHECK(read_into(offset, buf));
  return buf;
}

Status<IoError> FileBackend::read_into(uint64_t offset, std::span<uint8_t> out) const {
  if (inherited()) return fail(opened_in_another_process());
  const uint64_t length = out.size();
  uint64_t done = 0;
  while (done < length) {
    size_t chunk = static_cast<size_t>(std::min(length - done, MAX_IO_CHUNK));
    ssize_t n = ::pread(fd_, out.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) return fail(IoError::unexpected_eof());
    done += static_cast<uint64_t>(n);
  }
  return {};
}

Status<IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> bytes) {
  if (inherited()) return fail(opened_in_another_process());
  uint64_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, MAX_WRITE_CHUNK));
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

// One pwritev per IOV_MAX parts or MAX_WRITE_CHUNK bytes; a short write continues from the byte
// where it stopped.
Status<IoError> FileBackend::write_vectored(uint64_t offset,
                                            std::span<const std::span<const uint8_t>> parts) {
  if (inherited()) return fail(opened_in_another_process());
  constexpr size_t MAX_PARTS = 1024;  // IOV_MAX on Linux
  std::vector<iovec> iov;
  iov.reserve(std::min(parts.size(), MAX_PARTS));
  size_t next = 0;
  size_t skip = 0;  // bytes of parts[next] already written
  while (next < parts.size()) {
    iov.clear();
    uint64_t batch = 0;
    for (size_t i = next; i < parts.size() && iov.size() < MAX_PARTS; ++i) {
      size_t from = i == next ? skip : 0;
      size_t len = parts[i].size() - from;
      if (batch + len > MAX_WRITE_CHUNK) break;
      if (len > 0) {
        iov.push_back({const_cast<uint8_t*>(parts[i].data() + from), len});
        batch += len;
      }
    }
    if (iov.empty()) {
      // A single part longer than one call may write: write() splits it.
      NB_CHECK(write(offset, parts[next].subspan(skip)));
      offset += parts[next].size() - skip;
      skip = parts[next].size();
    } else {
      ssize_t n =
          ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(IoError::from_errno(errno));
      }
      if (n == 0) return fail(IoError::write_zero());
      offset += static_cast<uint64_t>(n);
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        size_t rest = parts[next].size() - skip;
        if (left < rest) {
          skip += left;
          left = 0;
        } else {
          left -= rest;
          ++next;
          skip = 0;
        }
      }
    }
    while (next < parts.size() && skip == parts[next].size()) {
      ++next;
      skip = 0;
    }
  }
  return {};
}

Status<IoError> FileBackend::set_len(uint64_t length) {
  if (inherited()) return fail(opened_in_another_process());
  if (!fits_file_offset(length)) return fail(offset_too_large());
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  return {};
}

// Blocks that posix_fallocate reserved are marked unwritten on most file systems, and the first
// write into one makes the next fdatasync commit a journal transaction to convert it: a commit of
// a few pages into fresh space then takes half as long again as one into written blocks. Writing
// the free part of a new range once (free pages are taken lowest first) moves that cost out of
// the commits. Only a speed-up: a failed write leaves the rest of the range as posix_fallocate
// left it.
void FileBackend::fill_grown(uint64_t offset, uint64_t length) {
  if (inherited()) return;
  static const std::vector<uint8_t> zeros(MAX_WRITE_CHUNK, 0);
  for (uint64_t at = offset, end = offset + length; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), end - at));
    const ssize_t written = ::pwrite(fd_, zeros.data(), n, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    at += static_cast<uint64_t>(written);
  }
}

// posix_fallocate allocates the blocks (or, where the file system cannot, writes them), so the
// pages of the new range are never holes that a later write would have to find space for.
Status<IoError> FileBackend::grow(uint64_t length) {
  if (inherited()) return fail(opened_in_another_process());
  if (!fits_file_offset(length)) return fail(offset_too_large());
  uint64_t old = NB_TRY(len());
  if (length <= old) return {};
  int rc;
  do {
    rc = ::posix_fallocate(fd_, static_cast<off_t>(old), static_cast<off_t>(length - old));
  } while (rc == EINTR);
  if (rc == 0) return {};
  // Whatever the call took before it failed goes back, and the length with it.
  while (::ftruncate(fd_, static_cast<off_t>(old)) != 0 && errno == EINTR) {
  }
  return fail(IoError::from_errno(rc));
}

Status<IoError> FileBackend::sync_data() {
  if (inherited()) return fail(opened_in_another_process());
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  return {};
}

// ---- MemoryBackend

std::string MemoryBackend::debug_string() const { return "MemoryBackend"; }

Result<bool, IoError> MemoryBackend::open() {
  std::lock_guard<std::mutex> lock(file_->mutex_);
  bool created = !file_->exists_;
  file_->exists_ = true;
  return created;
}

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
  if (!fits_file_offset(length)) return fail(offset_too_large());
  std::lock_guard<std::mutex> lock(file_->mutex_);
  file_->bytes_.resize(length, 0);
  return {};
}

Status<IoError> MemoryBackend::grow(uint64_t length) {
  if (!fits_file_offset(length)) return fail(offset_too_large());
  std::lock_guard<std::mutex> lock(file_->mutex_);
  if (length > file_->bytes_.size()) file_->bytes_.resize(length, 0);
  return {};
}

Status<IoError> MemoryBackend::write(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::lock_guard<std::mutex> lock(file_->mutex_);
  auto& file = file_->bytes_;
  if (offset + bytes.size() > file.size()) file.resize(offset + bytes.size(), 0);
  std::memcpy(file.data() + offset, bytes.data(), bytes.size());
  return {};
}

}  // namespace nimbat::tarn
