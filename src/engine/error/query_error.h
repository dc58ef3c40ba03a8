// The error type of query matching and aggregation. Each kind has one fixed display text, which
// the find entry points and the client classes show to users as is.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "engine/error/error.h"

namespace nimbat::engine {

class QueryError {
 public:
  enum class Kind : uint8_t {
    InvalidStage,
    InvalidOperator,
    MissingField,
    TypeError,
    MemoryLimitExceeded,
    Other,
    // An engine failure met while producing documents (a storage error, a document that does not
    // decode): the EngineError is kept whole, kind and all, and shown as it shows itself.
    Engine,
  };

  // Implicit, so NB_TRY on an engine result works inside a function that returns QueryError.
  QueryError(EngineError error);   // NOLINT(google-explicit-constructor)
  QueryError(BackendError error);  // NOLINT(google-explicit-constructor)

  static QueryError invalid_stage(std::string text) {
    return {Kind::InvalidStage, std::move(text)};
  }
  static QueryError invalid_operator(std::string text) {
    return {Kind::InvalidOperator, std::move(text)};
  }
  static QueryError missing_field(std::string text) {
    return {Kind::MissingField, std::move(text)};
  }
  static QueryError type_error(std::string text) { return {Kind::TypeError, std::move(text)}; }
  // A blocking stage (e.g. "$sort") that needs `required_bytes` with only `limit_bytes` allowed.
  // `disk_use_allowed`: the caller already let stages spill, so the text does not ask for it.
  static QueryError memory_limit_exceeded(std::string stage, uint64_t required_bytes,
                                          uint64_t limit_bytes, bool disk_use_allowed = false) {
    QueryError e(Kind::MemoryLimitExceeded, std::move(stage));
    e.required_bytes_ = required_bytes;
    e.limit_bytes_ = limit_bytes;
    e.disk_use_allowed_ = disk_use_allowed;
    return e;
  }
  // A blocking stage (e.g. "$lookup") refused room by the pool shared by every pipeline running
  // at once (memory_budget.h), `pool_bytes` large: its own limit was not reached.
  static QueryError memory_pool_exhausted(std::string stage, uint64_t pool_bytes) {
    QueryError e(Kind::MemoryLimitExceeded, std::move(stage));
    e.limit_bytes_ = pool_bytes;
    e.pool_exhausted_ = true;
    return e;
  }
  static QueryError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text; for MemoryLimitExceeded the stage name.
  const std::string& text() const { return text_; }
  uint64_t required_bytes() const { return required_bytes_; }
  uint64_t limit_bytes() const { return limit_bytes_; }
  bool disk_use_allowed() const { return disk_use_allowed_; }
  // MemoryLimitExceeded of the shared pool rather than of the run's own limit.
  bool pool_exhausted() const { return pool_exhausted_; }
  // Engine: the carried error, else null.
  const EngineError* engine() const { return engine_.get(); }
  std::string to_string() const;

  // Engine errors compare by their display text.
  bool operator==(const QueryError& other) const;

 private:
  QueryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint64_t required_bytes_ = 0;
  uint64_t limit_bytes_ = 0;
  bool disk_use_allowed_ = false;
  bool pool_exhausted_ = false;
  std::shared_ptr<const EngineError> engine_;  // immutable, so copies share it
};

inline std::ostream& operator<<(std::ostream& os, const QueryError& e) {
  return os << e.to_string();
}

}  // namespace nimbat::engine
