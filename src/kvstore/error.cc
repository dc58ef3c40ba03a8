#include "kvstore/error.h"

#include <cstring>
#include <utility>

namespace nimbat::tarn {

IoError IoError::from_errno(int error_number) { return IoError(Kind::Os, error_number, {}); }

IoError IoError::unexpected_eof() {
  return IoError(Kind::UnexpectedEof, 0, "failed to fill whole buffer");
}

IoError IoError::write_zero() {
  return IoError(Kind::WriteZero, 0, "failed to write whole buffer");
}

IoError IoError::invalid_input(std::string message) {
  return IoError(Kind::InvalidInput, 0, std::move(message));
}

IoError IoError::invalid_data() { return IoError(Kind::InvalidData, 0, "invalid data"); }

std::string IoError::to_string() const {
  if (kind_ == Kind::Os) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(os_error_, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(os_error_) + ")";
  }
  return message_;
}

SourceLocation SourceLocation::from(const std::source_location& loc) {
  return SourceLocation{loc.file_name(), loc.line(), loc.column()};
}

std::string SourceLocation::to_string() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

StorageError StorageError::corrupted(std::string text) {
  StorageError e(Kind::Corrupted);
  e.text_ = std::move(text);
  return e;
}

StorageError StorageError::value_too_large(uint64_t length) {
  StorageError e(Kind::ValueTooLarge);
  e.length_ = length;
  return e;
}

StorageError StorageError::io(IoError error) {
  StorageError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

StorageError StorageError::previous_io() { return StorageError(Kind::PreviousIo); }

StorageError StorageError::lock_poisoned(std::source_location loc) {
  StorageError e(Kind::LockPoisoned);
  e.location_ = SourceLocation::from(loc);
  return e;
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Corrupted:
      return "DB corrupted: " + text_;
    case Kind::ValueTooLarge:
      return "The value (length=" + std::to_string(length_) +
             ") being inserted exceeds the maximum of 3GiB";
    case Kind::Io:
      return "I/O error: " + io_->to_string();
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::LockPoisoned:
      return "Poisoned internal lock: " + location_.to_string();
  }
  return {};
}

TableError::TableError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}

TableError TableError::table_type_mismatch(std::string table, std::string key_type,
                                           std::string value_type) {
  TableError e(Kind::TableTypeMismatch);
  e.name_ = std::move(table);
  e.key_type_ = std::move(key_type);
  e.value_type_ = std::move(value_type);
  return e;
}

TableError TableError::table_is_multimap(std::string table) {
  TableError e(Kind::TableIsMultimap);
  e.name_ = std::move(table);
  return e;
}

TableError TableError::table_is_not_multimap(std::string table) {
  TableError e(Kind::TableIsNotMultimap);
  e.name_ = std::move(table);
  return e;
}

TableError TableError::type_definition_changed(std::string type_name, uint64_t alignment,
                                               std::optional<uint64_t> width) {
  TableError e(Kind::TypeDefinitionChanged);
  e.name_ = std::move(type_name);
  e.alignment_ = alignment;
  e.width_ = width;
  return e;
}

TableError TableError::table_does_not_exist(std::string table) {
  TableError e(Kind::TableDoesNotExist);
  e.name_ = std::move(table);
  return e;
}

TableError TableError::table_exists(std::string table) {
  TableError e(Kind::TableExists);
  e.name_ = std::move(table);
  return e;
}

TableError TableError::table_already_open(std::string table, SourceLocation opened_at) {
  TableError e(Kind::TableAlreadyOpen);
  e.name_ = std::move(table);
  e.location_ = std::move(opened_at);
  return e;
}

StorageError TableError::into_storage() && { return std::move(*storage_); }

std::string TableError::to_string() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      return name_ + " is of type Table<" + key_type_ + ", " + value_type_ + ">";
    case Kind::TableIsMultimap:
      return name_ + " is a multimap table";
    case Kind::TableIsNotMultimap:
      return name_ + " is not a multimap table";
    case Kind::TypeDefinitionChanged: {
      std::string width = width_ ? "Some(" + std::to_string(*width_) + ")" : std::string("None");
      return "Current definition of " + name_ +
             " does not match stored definition (width=" + width +
             ", alignment=" + std::to_string(alignment_) + ")";
    }
    case Kind::TableDoesNotExist:
      return "Table '" + name_ + "' does not exist";
    case Kind::TableExists:
      return "Table '" + name_ + "' already exists";
    case Kind::TableAlreadyOpen:
      return "Table '" + name_ + "' already opened at: " + location_.to_string();
    case Kind::Storage:
      return storage_->to_string();
  }
  return {};
}

OpenError::OpenError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}

OpenError OpenError::already_open() { return OpenError(Kind::AlreadyOpen); }

OpenError OpenError::repair_aborted() { return OpenError(Kind::RepairAborted); }

OpenError OpenError::upgrade_required(uint8_t file_version) {
  OpenError e(Kind::UpgradeRequired);
  e.version_ = file_version;
  return e;
}

std::string OpenError::to_string() const {
  switch (kind_) {
    case Kind::AlreadyOpen:
      return "Database already open. Cannot acquire lock.";
    case Kind::RepairAborted:
      return "Database repair aborted.";
    case Kind::UpgradeRequired:
      return "Manual upgrade required. Expected file format version 2, but file is version " +
             std::to_string(version_);
    case Kind::Storage:
      return storage_->to_string();
  }
  return {};
}

}  // namespace nimbat::tarn
