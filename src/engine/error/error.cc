/*
 * Converts tarn failures into BackendError and defines how the wrapping errors are built, copied
 * and displayed. A failure travels upward by being wrapped, and each to_string puts its own prefix
 * before the text of the error inside it. The kind decides which member holds the detail, so
 * constructors must set the two together. Copies of EngineError and DatabaseError duplicate the
 * backend error they own.
 */
#include "engine/error/error.h"

#include <utility>

#include "engine/error/query_error.h"

namespace nimbat::engine {

// All kinds are listed without a default, so a compiler's switch warning can point out a newly
// added one. The storage engine's kinds get no label of their own, since text_ already holds
// tarn's message.
std::string BackendError::to_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return "Storage error: not found: " + text_;
    case Kind::DuplicateKey:
      return "Storage error: duplicate key: " + text_;
    case Kind::Other:
    case Kind::Corrupted:
    case Kind::Io:
    case Kind::PreviousIo:
      break;
  }
  return "Storage error: " + text_;
}

namespace {

BackendError::Kind backend_kind_of(const tarn::StorageError& error) {
  switch (error.kind()) {
    case tarn::StorageError::Kind::Corrupted:
      return BackendError::Kind::Corrupted;
    case tarn::StorageError::Kind::Io:
      return BackendError::Kind::Io;
    case tarn::StorageError::Kind::PreviousIo:
      return BackendError::Kind::PreviousIo;
    // Kinds without a counterpart become Other; only the kind is lost, as the callers keep the
    // message text.
    default:
      return BackendError::Kind::Other;
  }
}

}  // namespace

BackendError backend_error_from_storage_error(const tarn::StorageError& error) {
  return BackendError(backend_kind_of(error), error.to_string());
}

// The kind comes from the wrapped storage error, if there is one, but the text comes from the
// outer table error, so what the table layer adds to the message is kept.
BackendError backend_error_from_table_error(const tarn::TableError& error) {
  const tarn::StorageError* storage = error.storage();
  return BackendError(storage ? backend_kind_of(*storage) : BackendError::Kind::Other,
                      error.to_string());
}

// Same rule as for table errors: inner kind, outer text.
BackendError backend_error_from_open_error(const tarn::OpenError& error) {
  const tarn::StorageError* storage = error.storage();
  return BackendError(storage ? backend_kind_of(*storage) : BackendError::Kind::Other,
                      error.to_string());
}

// Goes through tarn's own error so that the text matches corruption reported by tarn itself.
BackendError BackendError::corrupted(std::string text) {
  return backend_error_from_storage_error(tarn::StorageError::corrupted(std::move(text)));
}

// Kind Other, so is_storage_failure() is false and storage_kind() on a wrapping EngineError
// reports none.
BackendError backend_error_transaction_in_use() {
  return BackendError::other("Transaction still in use");
}

BackendError backend_error_lock_poisoned() {
  return BackendError::other("lock poisoned: poisoned lock: another task failed inside");
}

// ---- EngineError ----

EngineError::EngineError(BackendError error)
    : kind_(Kind::Storage), backend_(std::make_unique<BackendError>(std::move(error))) {}

// The cause is never printed, because Other displays text_ alone; it is reached through backend()
// and storage_kind(). With an Io cause, kind() is Other while storage_kind() is Io.
EngineError EngineError::other_caused_by(std::string text, BackendError cause) {
  EngineError e(Kind::Other, std::move(text));
  e.backend_ = std::make_unique<BackendError>(std::move(cause));
  return e;
}

EngineError::EngineError(const QueryError& error) : kind_(Kind::QueryFailure) {
  // The assignment also replaces the kind set by the initializer: a QueryError carrying a
  // UniqueViolation comes out as a UniqueViolation, not as a QueryFailure.
  if (const EngineError* inner = error.engine()) {
    *this = *inner;
    return;
  }
  query_ = std::make_shared<const QueryError>(error);
}

// Only this overload fills duplicate_; after the text-only one, key_pattern() and key_value()
// return null.
EngineError EngineError::unique_violation(std::string text, bson::Document key_pattern,
                                          bson::Document key_value) {
  EngineError e(Kind::UniqueViolation, std::move(text));
  e.duplicate_ = std::make_shared<const DuplicateKey>(
      DuplicateKey{std::move(key_pattern), std::move(key_value)});
  return e;
}

// backend_ is uniquely owned and has to be cloned, while query_ and duplicate_ point to const
// objects that copies can share.
EngineError::EngineError(const EngineError& other)
    : kind_(other.kind_),
      text_(other.text_),
      backend_(other.backend_ ? std::make_unique<BackendError>(*other.backend_) : nullptr),
      query_(other.query_),
      duplicate_(other.duplicate_) {}

EngineError::~EngineError() = default;

EngineError& EngineError::operator=(const EngineError& other) {
  // The temporary selects the move assignment, so this does not recurse, and if copying throws,
  // the target is left unchanged.
  if (this != &other) *this = EngineError(other);
  return *this;
}

// Storage reads backend_ and QueryFailure reads query_ without a null test, relying on the
// constructors to set them. A moved-from error keeps its kind but loses the pointer, so it must
// not be displayed.
std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::Storage:
      return "Storage error: " + backend_->to_string();
    case Kind::Serialization:
      return "Serialization error: " + text_;
    case Kind::Deserialization:
      return "Deserialization error: " + text_;
    case Kind::Query:
      return "Query error: " + text_;
    case Kind::Update:
      return "Update error: " + text_;
    case Kind::MissingId:
      return "Document missing _id field";
    case Kind::UniqueViolation:
      return "Unique constraint violation: " + text_;
    case Kind::InvalidIndexSpec:
      return "Invalid index specification: " + text_;
    case Kind::IndexExists:
      return "Index already exists with different keys: " + text_;
    case Kind::QueryFailure:
      return query_->to_string();
    case Kind::PlanKilled:
      return std::string(PLAN_KILLED_PREFIX) + text_;
    case Kind::Other:
    case Kind::Validation:
      break;
  }
  // Other and Validation show their text with no prefix.
  return text_;
}

// ---- DatabaseError ----

DatabaseError::DatabaseError(BackendError error)
    : kind_(Kind::Storage), backend_(std::make_unique<BackendError>(std::move(error))) {}

DatabaseError::DatabaseError(EngineError error)
    : kind_(Kind::Collection), engine_(std::make_unique<EngineError>(std::move(error))) {}

// Both wrapped errors are uniquely owned, so each is cloned when present.
DatabaseError::DatabaseError(const DatabaseError& other)
    : kind_(other.kind_),
      text_(other.text_),
      backend_(other.backend_ ? std::make_unique<BackendError>(*other.backend_) : nullptr),
      engine_(other.engine_ ? std::make_unique<EngineError>(*other.engine_) : nullptr) {}

DatabaseError& DatabaseError::operator=(const DatabaseError& other) {
  if (this != &other) *this = DatabaseError(other);
  return *this;
}

// Prefixes pile up with each layer: a not-found "x" wrapped in an EngineError and then here reads
// "Collection error: Storage error: Storage error: not found: x". Unlike in EngineError, Other
// gets a prefix too.
std::string DatabaseError::to_string() const {
  switch (kind_) {
    case Kind::Storage:
      return "Storage error: " + backend_->to_string();
    case Kind::Collection:
      return "Collection error: " + engine_->to_string();
    case Kind::DatabaseNotFound:
      return "Database not found";
    case Kind::CollectionNotFound:
      return "Collection not found: " + text_;
    case Kind::InvalidDatabaseName:
      return "Invalid database name: " + text_;
    case Kind::Io:
      return "I/O error: " + text_;
    case Kind::Other:
      break;
  }
  return "Error: " + text_;
}

// ---- OplogError ----

OplogError::OplogError(BackendError error) : kind_(Kind::Storage), backend_(std::move(error)) {}

// backend_ is held by value in an optional, so this class needs no copy operations of its own. It
// is set for Storage, the one kind that reads it.
std::string OplogError::to_string() const {
  switch (kind_) {
    case Kind::Storage:
      return "Oplog storage error: " + backend_->to_string();
    case Kind::Serialization:
      return "Oplog serialization error: " + text_;
    case Kind::Other:
      break;
  }
  return "Oplog error: " + text_;
}

// With path "a.b" and message "m" the text is "Validation failed at 'a.b': m"; an empty path means
// the document itself, so the location is left out.
std::string SchemaViolation::to_string() const {
  if (path.empty()) return "Validation failed: " + message;
  return "Validation failed at '" + path + "': " + message;
}

}  // namespace nimbat::engine
