#include "engine/error/query_error.h"

#include <cmath>
#include <cstdio>

namespace nimbat::engine {

namespace {

// Bytes as whole MiB, rounded to nearest (halfway cases go to even, as printf does).
std::string mib_text(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(bytes) * std::ldexp(1.0, -20));
  return buf;
}

// "{stage} requires ~{} MB, exceeding the {} MB limit." in whole MiB, unless rounding would hide
// the sizes (one below half a MiB shows as 0, and two close sizes show as one number): then the
// sizes are told in bytes.
std::string memory_text(const std::string& stage, uint64_t required, uint64_t limit) {
  const std::string required_mib = mib_text(required);
  const std::string limit_mib = mib_text(limit);
  if (required_mib != "0" && limit_mib != "0" && required_mib != limit_mib) {
    return stage + " requires ~" + required_mib + " MB, exceeding the " + limit_mib + " MB limit.";
  }
  return stage + " requires " + std::to_string(required) + " bytes, exceeding the " +
         std::to_string(limit) + " byte limit.";
}

}  // namespace

// The display text is kept as the carried text too, so text() reads as it did when engine errors
// were carried as Other with their text.
QueryError::QueryError(EngineError error)
    : kind_(Kind::Engine),
      text_(error.to_string()),
      engine_(std::make_shared<const EngineError>(std::move(error))) {}

QueryError::QueryError(BackendError error) : QueryError(EngineError(std::move(error))) {}

bool QueryError::operator==(const QueryError& other) const {
  if (kind_ != other.kind_) return false;
  return text_ == other.text_ && required_bytes_ == other.required_bytes_ &&
         limit_bytes_ == other.limit_bytes_ && disk_use_allowed_ == other.disk_use_allowed_ &&
         pool_exhausted_ == other.pool_exhausted_;
}

std::string QueryError::to_string() const {
  switch (kind_) {
    case Kind::InvalidStage:
      return "Invalid stage: " + text_;
    case Kind::InvalidOperator:
      return "Invalid operator: " + text_;
    case Kind::MissingField:
      return "Missing field: " + text_;
    case Kind::TypeError:
      return "Type error: " + text_;
    case Kind::MemoryLimitExceeded:
      if (pool_exhausted_) {
        const std::string mib = mib_text(limit_bytes_);
        return text_ + " cannot hold its documents: the queries running at once would hold more " +
               "than " + (mib != "0" ? mib + " MB" : std::to_string(limit_bytes_) + " bytes") +
               " together. Run the command again once fewer large queries are running.";
      }
      if (disk_use_allowed_) {
        return memory_text(text_, required_bytes_, limit_bytes_) + " " + text_ +
               " does not spill to disk, so allowDiskUse does not help it; raise the memory limit.";
      }
      return memory_text(text_, required_bytes_, limit_bytes_) +
             " Pass allowDiskUse=True to enable spill-to-disk for memory-intensive stages.";
    case Kind::Engine:
    case Kind::Other:
      break;
  }
  return text_;
}

}  // namespace nimbat::engine
