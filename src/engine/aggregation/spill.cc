/*
 * Stores encoded documents back to back in a temporary file and then reads them out in the same
 * order. The writer gathers small records in a buffer and counts them; spill_finish_writing
 * consumes it, flushes what is pending and passes the count and the file's size to a reader. The
 * reader stops by that count and checks record lengths against that size. Each side owns one
 * descriptor, and -1 marks one that has been given away, so a moved-from object closes nothing.
 */
#include "engine/aggregation/spill.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bson/codec.h"

namespace nimbat::engine {

namespace {

constexpr size_t BUFFER_SIZE = 8192;
constexpr int MAX_NAME_ATTEMPTS = 65536;
// The largest record read back: a document at the 16 MiB limit plus room for the fields the
// pipeline may add to it.
constexpr int64_t MAX_RECORD_LENGTH = 16 * 1024 * 1024 + 16 * 1024;
// An empty document takes five bytes: the four of its length and the closing zero.
constexpr int64_t MIN_RECORD_LENGTH = 5;

// For example, step "write" with text "disk full" gives "disk spill: write: disk full".
QueryError spill_error(const char* step, const std::string& text) {
  return QueryError::other(std::string("disk spill: ") + step + ": " + text);
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string errno_text(int err) { return std::strerror(err); }

uint64_t os_random_u64() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = std::random_device{}();
    // random_device yields 32 bits a draw, so two draws fill the high and low halves.
    v = (v << 32) ^ std::random_device{}();
  }
  return v;
}

// One generator per thread, so drawing names needs no lock.
std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 gen(os_random_u64());
  return gen;
}

std::string random_name() {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both ends are inclusive: 0 to 61 covers the 62 characters and leaves out the string's closing
  // zero.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(ALPHABET[pick(name_generator())]);
  return name;
}

// Writes all of `n` bytes; false with errno set on failure.
bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // A write may take only part of the data: if 5000 of 8192 bytes go out, the loop comes back
    // for the other 3192.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// An empty TMPDIR counts as unset, which also keeps front() valid. Since the file is later
// reopened and unlinked by path, a relative directory is fixed to the current one: "tmp" under
// "/work" becomes "/work/tmp". If getcwd fails, it stays relative.
std::string spill_directory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  if (dir.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
  }
  return dir;
}

// ---- SpillFile ----

SpillFile::SpillFile(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(std::make_unique<uint8_t[]>(BUFFER_SIZE)) {}

SpillFile::SpillFile(SpillFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      count_(other.count_),
      buffer_(std::move(other.buffer_)),
      fill_(std::exchange(other.fill_, 0)) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed before its descriptor and path are overwritten; afterwards
    // neither could be reached.
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    count_ = other.count_;
    buffer_ = std::move(other.buffer_);
    fill_ = std::exchange(other.fill_, 0);
  }
  return *this;
}

SpillFile::~SpillFile() { release(); }

void SpillFile::release() {
  // Negative after a move or once spill_finish_writing has closed the descriptor, so the
  // destructor then leaves the path alone.
  if (fd_ < 0) return;
  // The pending bytes are written out for form's sake; the file is removed right after, so a
  // failure here loses nothing.
  (void)flush("flush");
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

Status<QueryError> SpillFile::flush(const char* what) {
  if (fill_ == 0) return {};
  // Emptied before the write, so a failed flush is not tried again when the file is released.
  size_t n = std::exchange(fill_, 0);
  if (!write_all(fd_, buffer_.get(), n)) return fail(spill_error(what, errno_text(errno)));
  return {};
}

Result<SpillFile, QueryError> spill_create_file() {
  auto create_error = [](const std::string& text) {
    return fail(spill_error("create temp file", text));
  };
  std::string dir = spill_directory();
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    // After three failed attempts the generator gets a new seed, leaving the sequence that
    // produced those names.
    if (attempt == 3) name_generator().seed(os_random_u64());
    std::string path = dir + "/" + random_name();
    // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is never
    // opened here.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return SpillFile(fd, std::move(path));
    // Saved at once, because building the message could change errno.
    int err = errno;
    if (err == EEXIST || err == EADDRINUSE || err == EINTR) continue;
    return create_error(errno_text(err) + " at path " + quoted(path));
  }
  return create_error("too many temporary files exist at path " + quoted(dir));
}

Status<QueryError> spill_write_document(SpillFile& file, const bson::Document& doc) {
  auto bytes = bson::encode(doc);
  if (!bytes) return fail(spill_error("serialize", bytes.error().what()));
  return spill_write_encoded(file, *bytes);
}

Status<QueryError> spill_write_encoded(SpillFile& file, std::span<const uint8_t> bytes) {
  // Pending bytes go out first, which keeps records in order even when the next one bypasses the
  // buffer. With 8000 bytes pending, a 300-byte record would reach 8300, past 8192, so the buffer
  // is flushed and the record starts at 0.
  if (file.fill_ + bytes.size() > BUFFER_SIZE) NB_CHECK(file.flush("write"));
  if (bytes.size() >= BUFFER_SIZE) {
    if (!write_all(file.fd_, bytes.data(), bytes.size())) {
      return fail(spill_error("write", errno_text(errno)));
    }
  } else {
    std::memcpy(file.buffer_.get() + file.fill_, bytes.data(), bytes.size());
    file.fill_ += bytes.size();
  }
  // Reached only when the record was written or buffered, so the reader is never told to expect a
  // failed one.
  ++file.count_;
  return {};
}

Result<SpillReader, QueryError> spill_finish_writing(SpillFile file) {
  NB_CHECK(file.flush("flush"));
  auto reopen_error = [&](const std::string& text) {
    return fail(spill_error("reopen", text + " at path " + quoted(file.path_)));
  };
  // The new descriptor starts at offset 0, while the writer's stands at the end. It must be opened
  // before the unlink, which takes the path away.
  int fd = ::open(file.path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return reopen_error(errno_text(errno));
  struct stat written {
  }, reopened{};
  if (::fstat(file.fd_, &written) != 0 || ::fstat(fd, &reopened) != 0) {
    int err = errno;
    ::close(fd);
    return reopen_error(errno_text(err));
  }
  // Device and inode together identify a file, so a different file now under the same path is
  // detected.
  if (written.st_dev != reopened.st_dev || written.st_ino != reopened.st_ino) {
    ::close(fd);
    return reopen_error("original tempfile has been replaced");
  }
  ::unlink(file.path_.c_str());
  ::close(std::exchange(file.fd_, -1));
  return SpillReader(fd, file.count_, static_cast<uint64_t>(reopened.st_size));
}

// ---- SpillReader ----

SpillReader::SpillReader(int fd, uint64_t count, uint64_t file_size)
    : fd_(fd),
      remaining_(count),
      file_size_(file_size),
      buffer_(std::make_unique<uint8_t[]>(BUFFER_SIZE)) {}

// With its count set to zero, the moved-from reader reports the end without touching its
// descriptor or buffer.
SpillReader::SpillReader(SpillReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      remaining_(std::exchange(other.remaining_, 0)),
      file_size_(other.file_size_),
      offset_(other.offset_),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      fill_(other.fill_) {}

SpillReader& SpillReader::operator=(SpillReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    remaining_ = std::exchange(other.remaining_, 0);
    file_size_ = other.file_size_;
    offset_ = other.offset_;
    buffer_ = std::move(other.buffer_);
    pos_ = other.pos_;
    fill_ = other.fill_;
  }
  return *this;
}

SpillReader::~SpillReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Serves buffered bytes first and goes to the file only once they are used up, or bytes would come
// out of order. For 10000 bytes with 100 buffered, it copies 100 and reads the other 9900
// directly. offset_ counts bytes handed out, not bytes read ahead.
ssize_t SpillReader::read_bytes(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (pos_ == fill_) {
      if (n - done >= BUFFER_SIZE) {
        // Large reads go straight into the destination.
        ssize_t r = ::read(fd_, dst + done, n - done);
        if (r < 0) {
          if (errno == EINTR) continue;
          return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
        offset_ += static_cast<uint64_t>(r);
        continue;
      }
      ssize_t r = ::read(fd_, buffer_.get(), BUFFER_SIZE);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) break;
      pos_ = 0;
      fill_ = static_cast<size_t>(r);
    }
    size_t step = std::min(n - done, fill_ - pos_);
    std::memcpy(dst + done, buffer_.get() + pos_, step);
    pos_ += step;
    done += step;
    offset_ += step;
  }
  return static_cast<ssize_t>(done);
}

Result<std::optional<bson::Document>, QueryError> spill_read_document(SpillReader& reader) {
  if (reader.remaining_ == 0) return std::nullopt;
  uint8_t prefix[4];
  ssize_t got = reader.read_bytes(prefix, sizeof prefix);
  if (got < 0) return fail(spill_error("read length", errno_text(errno)));
  if (got < static_cast<ssize_t>(sizeof prefix)) return std::nullopt;
  // Assembled byte by byte, so the host's byte order does not matter: 2C 01 00 00 gives 300.
  int32_t length = static_cast<int32_t>(uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 |
                                        uint32_t{prefix[2]} << 16 | uint32_t{prefix[3]} << 24);
  // The record's own length must be sane and fit in what is left of the file before anything is
  // allocated for it.
  uint64_t left_in_file = reader.file_size_ - std::min(reader.file_size_, reader.offset_);
  // The minimum is tested first, so subtracting 4 cannot wrap. In a 100-byte file with the prefix
  // read, 96 bytes are left; a length of 101 needs 97 and is refused.
  if (length < MIN_RECORD_LENGTH || length > MAX_RECORD_LENGTH ||
      static_cast<uint64_t>(length) - 4 > left_in_file) {
    return fail(spill_error("read doc", "invalid document length " + std::to_string(length)));
  }
  size_t rest = static_cast<size_t>(length) - sizeof prefix;
  // A position below 4 means the prefix began in the previous buffer load, so the record is not in
  // one piece here.
  if (reader.pos_ >= sizeof prefix && reader.fill_ - reader.pos_ >= rest) {
    // The whole record, prefix included, sits in the read buffer: decoded where it lies.
    const uint8_t* record = reader.buffer_.get() + reader.pos_ - sizeof prefix;
    // This path bypasses read_bytes, so the position and offset are moved by hand.
    reader.pos_ += rest;
    reader.offset_ += rest;
    auto doc = bson::decode({record, static_cast<size_t>(length)});
    if (!doc) return fail(spill_error("deserialize", doc.error().what()));
    --reader.remaining_;
    return std::optional<bson::Document>(std::move(*doc));
  }
  // Sized for the whole record, since decoding needs the prefix in front of the rest.
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  std::memcpy(bytes.data(), prefix, sizeof prefix);
  got = reader.read_bytes(bytes.data() + sizeof prefix, rest);
  if (got < 0) return fail(spill_error("read doc", errno_text(errno)));
  if (static_cast<size_t>(got) < rest)
    return fail(spill_error("read doc", "failed to fill whole buffer"));
  auto doc = bson::decode(bytes);
  if (!doc) return fail(spill_error("deserialize", doc.error().what()));
  --reader.remaining_;
  return std::optional<bson::Document>(std::move(*doc));
}

}  // namespace nimbat::engine
