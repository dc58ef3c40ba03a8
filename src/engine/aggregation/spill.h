// Spill files: where $sort and $group park documents when a pipeline may use the disk.
//
// File format: the documents' standard BSON encodings back to back, in write order; no header,
// trailer, separator, checksum or padding. Each record is one document, framed only by its own
// first four bytes (the total length L, little-endian int32, counting those four bytes and the
// closing 0x00):
//   offset 0   4 bytes       L
//   offset 4   L - 4 bytes   the rest of the document
// A record whose L is below 5, above 16 MiB + 16 KiB, or runs past the end of the file is refused
// when read.
//
// Location: $TMPDIR (made absolute against the working directory when relative), else /tmp. Name:
// ".tmp" and six characters from [A-Za-z0-9], created exclusively with mode 0600.
//
// Lifecycle: a SpillFile is written through an 8 KiB buffer; finish_writing reopens the file by
// path, checks that it is still the same file, removes the directory entry and hands back a
// SpillReader over the unlinked file. Releasing a SpillFile removes its file; releasing a
// SpillReader frees it (it has no name any more). So no spill file outlives its owner, whatever
// path the stage takes. Every error is a QueryError of kind Other whose text begins
// "disk spill: ".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"

namespace nimbat::engine {

// The directory spill files are created in.
std::string spill_directory();

class SpillReader;

class SpillFile {
 public:
  SpillFile(SpillFile&& other) noexcept;
  SpillFile& operator=(SpillFile&& other) noexcept;
  ~SpillFile();

  const std::string& path() const { return path_; }
  uint64_t count() const { return count_; }

 private:
  friend Result<SpillFile, QueryError> spill_create_file();
  friend Status<QueryError> spill_write_encoded(SpillFile& file, std::span<const uint8_t> bytes);
  friend Result<SpillReader, QueryError> spill_finish_writing(SpillFile file);

  SpillFile(int fd, std::string path);
  Status<QueryError> flush(const char* what);
  void release();

  int fd_ = -1;
  std::string path_;
  uint64_t count_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t fill_ = 0;
};

class SpillReader {
 public:
  SpillReader(SpillReader&& other) noexcept;
  SpillReader& operator=(SpillReader&& other) noexcept;
  ~SpillReader();

 private:
  friend Result<SpillReader, QueryError> spill_finish_writing(SpillFile file);
  friend Result<std::optional<bson::Document>, QueryError> spill_read_document(SpillReader& reader);

  SpillReader(int fd, uint64_t count, uint64_t file_size);
  // Reads up to n bytes, fewer only at the end of the file; -1 (errno set) on failure.
  ssize_t read_bytes(uint8_t* dst, size_t n);

  int fd_ = -1;
  uint64_t remaining_ = 0;
  uint64_t file_size_ = 0;
  uint64_t offset_ = 0;  // of the next byte handed out
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0;
  size_t fill_ = 0;
};

// A new empty file, or "disk spill: create temp file: {}".
Result<SpillFile, QueryError> spill_create_file();

// Appends one document: "disk spill: serialize: {}" or "disk spill: write: {}".
Status<QueryError> spill_write_document(SpillFile& file, const bson::Document& doc);
// Appends a document its caller has already encoded: "disk spill: write: {}".
Status<QueryError> spill_write_encoded(SpillFile& file, std::span<const uint8_t> bytes);

// Ends writing and gives the reader positioned at the first document; on failure the file is
// released (and so removed). "disk spill: flush: {}" or "disk spill: reopen: {}".
Result<SpillReader, QueryError> spill_finish_writing(SpillFile file);

// The next document, nullopt at the end, or "disk spill: read length: {}", "disk spill: read doc:
// {}" or "disk spill: deserialize: {}".
Result<std::optional<bson::Document>, QueryError> spill_read_document(SpillReader& reader);

}  // namespace nimbat::engine
