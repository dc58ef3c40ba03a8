// The three error types of the tarn storage engine.
//
// StorageError covers everything below the table level, TableError the by-name table operations
// (and wraps a StorageError), OpenError opening a database file (and wraps a StorageError). Each
// kind displays a fixed text through to_string(); callers above show those texts to users, so the
// texts are part of the interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>

namespace nimbat::tarn {

// An I/O failure of the file backend: an operating-system error number, or one of the built-in
// failures (a short read or a write that wrote nothing, a length that cannot be a file offset).
class IoError {
 public:
  enum class Kind : uint8_t { Os, UnexpectedEof, WriteZero, InvalidInput, InvalidData };

  static IoError from_errno(int error_number);
  // "failed to fill whole buffer": the file ended before a read was complete.
  static IoError unexpected_eof();
  // "failed to write whole buffer": a write call accepted no bytes.
  static IoError write_zero();
  static IoError invalid_input(std::string message);
  // "invalid data": the file is not a database file.
  static IoError invalid_data();

  Kind kind() const { return kind_; }
  // The error number for Kind::Os, else 0.
  int os_error() const { return os_error_; }
  std::string to_string() const;

 private:
  IoError(Kind kind, int os_error, std::string message)
      : kind_(kind), os_error_(os_error), message_(std::move(message)) {}

  Kind kind_;
  int os_error_;
  std::string message_;
};

// A place in the source, written as file:line:column.
struct SourceLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;

  static SourceLocation from(const std::source_location& loc);
  std::string to_string() const;
};

// What an error carries, behind one pointer: a result holding an error is no larger than its
// value plus a pointer, and nothing is allocated on success. Copies copy the payload. A moved-from
// box (and so a moved-from error) may only be destroyed or assigned to.
template <class T>
class ErrorBox {
 public:
  ErrorBox() : p_(std::make_unique<T>()) {}
  ErrorBox(const ErrorBox& other) : p_(std::make_unique<T>(*other.p_)) {}
  ErrorBox& operator=(const ErrorBox& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  ErrorBox(ErrorBox&&) noexcept = default;
  ErrorBox& operator=(ErrorBox&&) noexcept = default;

  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

class StorageError {
 public:
  enum class Kind : uint8_t { Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned };

  static StorageError corrupted(std::string text);
  static StorageError value_too_large(uint64_t length);
  static StorageError io(IoError error);
  static StorageError previous_io();
  static StorageError lock_poisoned(std::source_location loc = std::source_location::current());

  Kind kind() const { return payload_->kind; }
  bool is_corrupted() const { return kind() == Kind::Corrupted; }
  bool is_io() const { return kind() == Kind::Io; }
  bool is_previous_io() const { return kind() == Kind::PreviousIo; }

  // Corrupted: the carried text (without the "DB corrupted: " prefix).
  const std::string& corrupted_text() const { return payload_->text; }
  // ValueTooLarge: the length that was too long.
  uint64_t length() const { return payload_->length; }
  // Io: the backend's error.
  const std::optional<IoError>& io_error() const { return payload_->io; }
  // LockPoisoned: where the poisoned lock was found.
  const SourceLocation& location() const { return payload_->location; }

  std::string to_string() const;

 private:
  struct Payload {
    Kind kind{};
    std::string text;
    uint64_t length = 0;
    std::optional<IoError> io;
    SourceLocation location;
  };
  explicit StorageError(Kind kind);

  ErrorBox<Payload> payload_;
};

class TableError {
 public:
  enum class Kind : uint8_t {
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Storage,
  };

  // Implicit, so that NB_TRY on a StorageError result works inside a TableError function.
  TableError(StorageError error);  // NOLINT(google-explicit-constructor)

  static TableError table_type_mismatch(std::string table, std::string key_type,
                                        std::string value_type);
  static TableError table_is_multimap(std::string table);
  static TableError table_is_not_multimap(std::string table);
  static TableError type_definition_changed(std::string type_name, uint64_t alignment,
                                            std::optional<uint64_t> width);
  static TableError table_does_not_exist(std::string table);
  static TableError table_exists(std::string table);
  static TableError table_already_open(std::string table, SourceLocation opened_at);

  Kind kind() const { return payload_->kind; }
  // The table name, or the type name for TypeDefinitionChanged.
  const std::string& name() const { return payload_->name; }
  const std::string& key_type() const { return payload_->key_type; }
  const std::string& value_type() const { return payload_->value_type; }
  uint64_t alignment() const { return payload_->alignment; }
  const std::optional<uint64_t>& width() const { return payload_->width; }
  const SourceLocation& location() const { return payload_->location; }
  // Storage: the wrapped error.
  const StorageError* storage() const { return payload_->storage ? &*payload_->storage : nullptr; }
  // Storage: moves the wrapped error out. Precondition: kind() == Kind::Storage.
  StorageError into_storage() &&;

  std::string to_string() const;

 private:
  struct Payload {
    Kind kind{};
    std::string name;
    std::string key_type;
    std::string value_type;
    uint64_t alignment = 0;
    std::optional<uint64_t> width;
    SourceLocation location;
    std::optional<StorageError> storage;
  };
  explicit TableError(Kind kind);

  ErrorBox<Payload> payload_;
};

class OpenError {
 public:
  enum class Kind : uint8_t { AlreadyOpen, RepairAborted, UpgradeRequired, Storage };

  OpenError(StorageError error);  // NOLINT(google-explicit-constructor)

  static OpenError already_open();
  static OpenError repair_aborted();
  static OpenError upgrade_required(uint8_t file_version);

  Kind kind() const { return payload_->kind; }
  uint8_t file_version() const { return payload_->version; }
  const StorageError* storage() const { return payload_->storage ? &*payload_->storage : nullptr; }

  std::string to_string() const;

 private:
  struct Payload {
    Kind kind{};
    uint8_t version = 0;
    std::optional<StorageError> storage;
  };
  explicit OpenError(Kind kind);

  ErrorBox<Payload> payload_;
};

static_assert(sizeof(StorageError) == sizeof(void*));
static_assert(sizeof(TableError) == sizeof(void*));
static_assert(sizeof(OpenError) == sizeof(void*));

inline std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.to_string(); }
inline std::ostream& operator<<(std::ostream& os, const StorageError& e) {
  return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const TableError& e) {
  return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const OpenError& e) {
  return os << e.to_string();
}

}  // namespace nimbat::tarn
