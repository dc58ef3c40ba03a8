/*
 * Builds the error values that storage, table and open operations return, and turns them into
 * text. A named factory sets a kind and fills just the fields that kind uses; to_string later
 * switches on the kind and reads those same fields, so the two must change together. The types
 * nest: an IoError can sit inside a StorageError, which a TableError or OpenError can carry in
 * turn, and the text is built by descending through them.
 */
#include "kvstore/error.h"

#include <cstring>
#include <utility>

namespace nimbat::tarn {

// Keeps the number alone and leaves the message empty, since to_string looks the text up when
// asked. The caller passes the number in, so a later call that changes errno cannot alter this
// error.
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
  // Os errors store no message, so theirs is looked up here: on Linux, number 2 gives "No such
  // file or directory (os error 2)" in the C locale. Other kinds return the message their factory
  // set.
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

// ---- StorageError

StorageError::StorageError(Kind kind) { payload_->kind = kind; }

StorageError StorageError::corrupted(std::string text) {
  StorageError e(Kind::Corrupted);
  e.payload_->text = std::move(text);
  return e;
}

StorageError StorageError::value_too_large(uint64_t length) {
  StorageError e(Kind::ValueTooLarge);
  e.payload_->length = length;
  return e;
}

// The text nests too: begin_read in a forked child wraps an invalid_input error this way, and it
// prints as "I/O error: " followed by that message.
StorageError StorageError::io(IoError error) {
  StorageError e(Kind::Io);
  e.payload_->io = std::move(error);
  return e;
}

// Carries no detail of the earlier failure, just the kind.
StorageError StorageError::previous_io() { return StorageError(Kind::PreviousIo); }

StorageError StorageError::lock_poisoned(std::source_location loc) {
  StorageError e(Kind::LockPoisoned);
  e.payload_->location = SourceLocation::from(loc);
  return e;
}

std::string StorageError::to_string() const {
  const Payload& p = *payload_;
  switch (p.kind) {
    case Kind::Corrupted:
      return "DB corrupted: " + p.text;
    case Kind::ValueTooLarge:
      // The limit is fixed text, not derived from a constant, so it must be edited by hand if the
      // limit changes.
      return "The value (length=" + std::to_string(p.length) +
             ") being inserted exceeds the maximum of 3GiB";
    case Kind::Io:
      // The dereference relies on the Io kind being created through io(), which fills this field.
      return "I/O error: " + p.io->to_string();
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::LockPoisoned:
      return "Poisoned internal lock: " + p.location.to_string();
  }
  return {};
}

// ---- TableError

TableError::TableError(Kind kind) { payload_->kind = kind; }

// Lets a function that returns TableError pass on a storage failure, as open_table does when
// creating a tree reader fails. The original error stays whole inside and can be taken out again.
TableError::TableError(StorageError error) : TableError(Kind::Storage) {
  payload_->storage = std::move(error);
}

TableError TableError::table_type_mismatch(std::string table, std::string key_type,
                                           std::string value_type) {
  TableError e(Kind::TableTypeMismatch);
  e.payload_->name = std::move(table);
  e.payload_->key_type = std::move(key_type);
  e.payload_->value_type = std::move(value_type);
  return e;
}

TableError TableError::table_is_multimap(std::string table) {
  TableError e(Kind::TableIsMultimap);
  e.payload_->name = std::move(table);
  return e;
}

TableError TableError::table_is_not_multimap(std::string table) {
  TableError e(Kind::TableIsNotMultimap);
  e.payload_->name = std::move(table);
  return e;
}

// The name field holds the type's name here, while the other factories put the table's name in it.
TableError TableError::type_definition_changed(std::string type_name, uint64_t alignment,
                                               std::optional<uint64_t> width) {
  TableError e(Kind::TypeDefinitionChanged);
  e.payload_->name = std::move(type_name);
  e.payload_->alignment = alignment;
  e.payload_->width = width;
  return e;
}

TableError TableError::table_does_not_exist(std::string table) {
  TableError e(Kind::TableDoesNotExist);
  e.payload_->name = std::move(table);
  return e;
}

TableError TableError::table_exists(std::string table) {
  TableError e(Kind::TableExists);
  e.payload_->name = std::move(table);
  return e;
}

TableError TableError::table_already_open(std::string table, SourceLocation opened_at) {
  TableError e(Kind::TableAlreadyOpen);
  e.payload_->name = std::move(table);
  e.payload_->location = std::move(opened_at);
  return e;
}

// Valid only for the Storage kind, because no other kind fills the field dereferenced here. The
// inner error is moved out, so this object must not be read for it afterwards.
StorageError TableError::into_storage() && { return std::move(*payload_->storage); }

std::string TableError::to_string() const {
  const Payload& p = *payload_;
  switch (p.kind) {
    case Kind::TableTypeMismatch:
      return p.name + " is of type Table<" + p.key_type + ", " + p.value_type + ">";
    case Kind::TableIsMultimap:
      return p.name + " is a multimap table";
    case Kind::TableIsNotMultimap:
      return p.name + " is not a multimap table";
    case Kind::TypeDefinitionChanged: {
      // An absent width is printed, not dropped: width 8 with alignment 1 gives "(width=Some(8),
      // alignment=1)", and no width gives "width=None".
      std::string width = p.width ? "Some(" + std::to_string(*p.width) + ")" : std::string("None");
      return "Current definition of " + p.name +
             " does not match stored definition (width=" + width +
             ", alignment=" + std::to_string(p.alignment) + ")";
    }
    case Kind::TableDoesNotExist:
      return "Table '" + p.name + "' does not exist";
    case Kind::TableExists:
      return "Table '" + p.name + "' already exists";
    case Kind::TableAlreadyOpen:
      return "Table '" + p.name + "' already opened at: " + p.location.to_string();
    case Kind::Storage:
      // Adds no prefix, so a wrapped storage error reads the same as an unwrapped one.
      return p.storage->to_string();
  }
  return {};
}

// ---- OpenError

OpenError::OpenError(Kind kind) { payload_->kind = kind; }

// Wraps a storage failure met during an open, keeping its kind and details for to_string to
// delegate to.
OpenError::OpenError(StorageError error) : OpenError(Kind::Storage) {
  payload_->storage = std::move(error);
}

OpenError OpenError::already_open() { return OpenError(Kind::AlreadyOpen); }

OpenError OpenError::repair_aborted() { return OpenError(Kind::RepairAborted); }

OpenError OpenError::upgrade_required(uint8_t file_version) {
  OpenError e(Kind::UpgradeRequired);
  e.payload_->version = file_version;
  return e;
}

std::string OpenError::to_string() const {
  const Payload& p = *payload_;
  switch (p.kind) {
    case Kind::AlreadyOpen:
      return "Database already open. Cannot acquire lock.";
    case Kind::RepairAborted:
      return "Database repair aborted.";
    case Kind::UpgradeRequired:
      // std::to_string prints the version as a number, not as a character: version 1 ends the
      // message with "version 1".
      return "Manual upgrade required. Expected file format version 2, but file is version " +
             std::to_string(p.version);
    case Kind::Storage:
      return p.storage->to_string();
  }
  return {};
}

}  // namespace nimbat::tarn
