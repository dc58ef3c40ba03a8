// The error types of the document engine's write side.
//
// BackendError covers the key-value backend and its cursors (and everything that comes up from
// tarn); EngineError covers collection operations and wraps a BackendError; DatabaseError covers
// database-level operations and wraps either; OplogError covers oplog writes. Each kind has one
// fixed display text (to_string), and users see those texts, so they are part of the interface.
// Wrapping never rewrites the inner text: a backend failure seen through an EngineError reads
// "Storage error: Storage error: ..." on purpose.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "kvstore/error.h"

namespace nimbat::engine {

class QueryError;

class BackendError {
 public:
  // Corrupted, Io and PreviousIo are the storage engine's own kinds, kept so that a damaged page
  // or a failed write is still told apart from other failures in the layers above; their text is
  // the storage error's display text.
  enum class Kind : uint8_t { NotFound, DuplicateKey, Other, Corrupted, Io, PreviousIo };

  static BackendError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static BackendError duplicate_key(std::string text) {
    return {Kind::DuplicateKey, std::move(text)};
  }
  static BackendError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // Damage the engine found itself (an index row whose document is gone): Corrupted, with the
  // storage engine's corruption text.
  static BackendError corrupted(std::string text);

  Kind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == Kind::NotFound; }
  // Corrupted, Io or PreviousIo: a failure of the storage engine itself.
  bool is_storage_failure() const {
    return kind_ == Kind::Corrupted || kind_ == Kind::Io || kind_ == Kind::PreviousIo;
  }
  bool is_corrupted() const { return kind_ == Kind::Corrupted; }
  const std::string& text() const { return text_; }
  std::string to_string() const;

  bool operator==(const BackendError&) const = default;

 private:
  friend BackendError backend_error_from_storage_error(const tarn::StorageError& error);
  friend BackendError backend_error_from_table_error(const tarn::TableError& error);
  friend BackendError backend_error_from_open_error(const tarn::OpenError& error);
  BackendError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// A storage-engine failure keeps its kind when it is Corrupted, Io or PreviousIo (a table error
// wrapping one of those too) and is Other otherwise; the text is the storage error's own message.
BackendError backend_error_from_storage_error(const tarn::StorageError& error);
BackendError backend_error_from_table_error(const tarn::TableError& error);
BackendError backend_error_from_open_error(const tarn::OpenError& error);
// A read transaction that is still in use when a new transaction is started.
BackendError backend_error_transaction_in_use();
// A mutex whose previous holder failed while holding it.
BackendError backend_error_lock_poisoned();

// How the text of a PlanKilled error begins, whatever layer shows it.
inline constexpr std::string_view PLAN_KILLED_PREFIX = "Query plan killed: ";

class EngineError {
 public:
  enum class Kind : uint8_t {
    Storage,
    Serialization,
    Deserialization,
    Query,
    Update,
    MissingId,
    UniqueViolation,
    InvalidIndexSpec,
    IndexExists,
    Other,
    // A QueryError (an expression or a sort that failed) met on an engine path: shown as the
    // QueryError shows itself.
    QueryFailure,
    // A new version of a document that breaks its collection's validator: the violation's text.
    Validation,
    // A read that let go of its snapshot cannot go on: its collection or index was dropped,
    // renamed or made again meanwhile (storage/table_incarnations.h). Shown after
    // PLAN_KILLED_PREFIX.
    PlanKilled,
  };

  // Implicit, so NB_TRY on a BackendError result works inside an EngineError function.
  EngineError(BackendError error);  // NOLINT(google-explicit-constructor)
  // Implicit, so NB_TRY on a QueryError result works inside an EngineError function. A QueryError
  // that carries an EngineError gives back that error; any other is QueryFailure.
  EngineError(const QueryError& error);  // NOLINT(google-explicit-constructor)

  static EngineError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static EngineError deserialization(std::string text) {
    return {Kind::Deserialization, std::move(text)};
  }
  static EngineError query(std::string text) { return {Kind::Query, std::move(text)}; }
  static EngineError update(std::string text) { return {Kind::Update, std::move(text)}; }
  static EngineError missing_id() { return {Kind::MissingId, std::string()}; }
  static EngineError unique_violation(std::string text) {
    return {Kind::UniqueViolation, std::move(text)};
  }
  // A UniqueViolation of an index, with what clients are told of it: the index's key pattern and
  // the values the refused document has for its fields (Null for a missing one).
  static EngineError unique_violation(std::string text, bson::Document key_pattern,
                                      bson::Document key_value);
  static EngineError invalid_index_spec(std::string text) {
    return {Kind::InvalidIndexSpec, std::move(text)};
  }
  static EngineError index_exists(std::string text) { return {Kind::IndexExists, std::move(text)}; }
  static EngineError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static EngineError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static EngineError plan_killed(std::string text) { return {Kind::PlanKilled, std::move(text)}; }
  // Other with `text` (which already tells the storage failure, as an oplog failure's text does),
  // keeping the failure behind it so that its kind is not lost.
  static EngineError other_caused_by(std::string text, BackendError cause);

  Kind kind() const { return kind_; }
  // The carried text (empty for Storage and MissingId).
  const std::string& text() const { return text_; }
  // The backend failure behind this error: the wrapped error for Storage, the cause for an Other
  // made by other_caused_by; else null.
  const BackendError* backend() const { return backend_.get(); }
  // The storage engine's own failure behind this error (Corrupted, Io or PreviousIo), whatever the
  // error's own kind; none when no such failure caused it.
  std::optional<BackendError::Kind> storage_kind() const {
    if (backend_ && backend_->is_storage_failure()) return backend_->kind();
    return std::nullopt;
  }
  // QueryFailure: the wrapped error, else null.
  const QueryError* query_error() const { return query_.get(); }
  // A UniqueViolation of an index: its key pattern and the refused values; else null.
  const bson::Document* key_pattern() const {
    return duplicate_ ? &duplicate_->key_pattern : nullptr;
  }
  const bson::Document* key_value() const { return duplicate_ ? &duplicate_->key_value : nullptr; }
  std::string to_string() const;

  EngineError(const EngineError& other);
  EngineError& operator=(const EngineError& other);
  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(EngineError&&) noexcept = default;
  ~EngineError();

 private:
  EngineError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  struct DuplicateKey {
    bson::Document key_pattern;
    bson::Document key_value;
  };

  Kind kind_;
  std::string text_;
  std::unique_ptr<BackendError> backend_;
  std::shared_ptr<const QueryError> query_;
  std::shared_ptr<const DuplicateKey> duplicate_;  // immutable, so copies share it
};

class DatabaseError {
 public:
  enum class Kind : uint8_t {
    Storage,
    Collection,
    DatabaseNotFound,
    CollectionNotFound,
    InvalidDatabaseName,
    Io,
    Other,
  };

  DatabaseError(BackendError error);  // NOLINT(google-explicit-constructor)
  DatabaseError(EngineError error);   // NOLINT(google-explicit-constructor)

  static DatabaseError database_not_found() { return {Kind::DatabaseNotFound, std::string()}; }
  static DatabaseError collection_not_found(std::string name) {
    return {Kind::CollectionNotFound, std::move(name)};
  }
  static DatabaseError invalid_database_name(std::string name) {
    return {Kind::InvalidDatabaseName, std::move(name)};
  }
  // An operating-system I/O failure, carried as its own text.
  static DatabaseError io(std::string io_text) { return {Kind::Io, std::move(io_text)}; }
  static DatabaseError io(const tarn::IoError& error) { return io(error.to_string()); }
  static DatabaseError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const BackendError* backend() const { return backend_.get(); }
  const EngineError* engine() const { return engine_.get(); }
  std::string to_string() const;

  DatabaseError(const DatabaseError& other);
  DatabaseError& operator=(const DatabaseError& other);
  DatabaseError(DatabaseError&&) noexcept = default;
  DatabaseError& operator=(DatabaseError&&) noexcept = default;

 private:
  DatabaseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::unique_ptr<BackendError> backend_;
  std::unique_ptr<EngineError> engine_;
};

class OplogError {
 public:
  enum class Kind : uint8_t { Storage, Serialization, Other };

  OplogError(BackendError error);  // NOLINT(google-explicit-constructor)

  static OplogError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static OplogError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const BackendError* backend() const { return backend_ ? &*backend_ : nullptr; }
  std::string to_string() const;

 private:
  OplogError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<BackendError> backend_;
};

// What the schema validator reports for a document that breaks the schema: the dotted path of the
// offending value (empty for the document itself) and what is wrong with it.
struct SchemaViolation {
  std::string path;
  std::string message;

  std::string to_string() const;
  bool operator==(const SchemaViolation&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const BackendError& e) {
  return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const EngineError& e) {
  return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const DatabaseError& e) {
  return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const OplogError& e) {
  return os << e.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const SchemaViolation& e) {
  return os << e.to_string();
}

}  // namespace nimbat::engine
