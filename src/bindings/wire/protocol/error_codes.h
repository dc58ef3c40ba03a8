// Every numeric code the wire server answers with, and its code name: the one table of them.
//
// A reply names its failure twice, by number and by name, and drivers act on both (they retry on
// some numbers, reopen change streams on others, mark a server unknown on a not-primary code).
// Code that builds a reply takes a constant from here, never a number of its own, so a number and
// its name can never drift apart. Two names may share a number where drivers know both spellings
// (a maxTimeMS expiry is "MaxTimeMSExpired", the same number as "ExceededTimeLimit").
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbat::wire {

struct CodeName {
  int32_t code;
  std::string_view name;
};

// X(CONSTANT, code, "Name"): the table itself, expanded into the constants below and into the
// lookup by name.
#define NIMBAT_WIRE_ERROR_CODES(X)                                                     \
  X(INTERNAL_ERROR, 1, "InternalError")                                                \
  X(BAD_VALUE, 2, "BadValue")                                                          \
  X(NO_SUCH_KEY, 4, "NoSuchKey")                                                       \
  X(UNAUTHORIZED, 13, "Unauthorized")                                                  \
  X(TYPE_MISMATCH, 14, "TypeMismatch")                                                 \
  X(AUTHENTICATION_FAILED, 18, "AuthenticationFailed")                                 \
  X(ILLEGAL_OPERATION, 20, "IllegalOperation")                                         \
  X(NAMESPACE_NOT_FOUND, 26, "NamespaceNotFound")                                      \
  X(ROLE_NOT_FOUND, 31, "RoleNotFound")                                                \
  X(INDEX_NOT_FOUND, 27, "IndexNotFound")                                              \
  X(CURSOR_NOT_FOUND, 43, "CursorNotFound")                                            \
  X(NAMESPACE_EXISTS, 48, "NamespaceExists")                                           \
  X(EXCEEDED_TIME_LIMIT, 50, "ExceededTimeLimit")                                      \
  X(MAX_TIME_MS_EXPIRED, 50, "MaxTimeMSExpired")                                       \
  X(COMMAND_NOT_FOUND, 59, "CommandNotFound")                                          \
  X(WRITE_CONCERN_FAILED, 64, "WriteConcernFailed")                                    \
  X(CANNOT_CREATE_INDEX, 67, "CannotCreateIndex")                                      \
  X(INVALID_LENGTH, 70, "InvalidLength")                                               \
  X(INVALID_OPTIONS, 72, "InvalidOptions")                                             \
  X(INVALID_NAMESPACE, 73, "InvalidNamespace")                                         \
  X(NO_REPLICATION_ENABLED, 76, "NoReplicationEnabled")                                \
  X(INDEX_OPTIONS_CONFLICT, 85, "IndexOptionsConflict")                                \
  X(INDEX_KEY_SPECS_CONFLICT, 86, "IndexKeySpecsConflict")                             \
  X(OPERATION_FAILED, 96, "OperationFailed")                                           \
  X(WRITE_CONFLICT, 112, "WriteConflict")                                              \
  X(COMMAND_NOT_SUPPORTED, 115, "CommandNotSupported")                                 \
  X(CONFLICTING_OPERATION_IN_PROGRESS, 117, "ConflictingOperationInProgress")          \
  X(DOCUMENT_VALIDATION_FAILURE, 121, "DocumentValidationFailure")                     \
  X(EXCEEDED_MEMORY_LIMIT, 146, "ExceededMemoryLimit")                                 \
  X(QUERY_PLAN_KILLED, 175, "QueryPlanKilled")                                         \
  X(INCOMPLETE_TRANSACTION_HISTORY, 217, "IncompleteTransactionHistory")               \
  X(TRANSACTION_TOO_OLD, 225, "TransactionTooOld")                                     \
  X(NO_SUCH_TRANSACTION, 251, "NoSuchTransaction")                                     \
  X(TOO_MANY_LOGICAL_SESSIONS, 261, "TooManyLogicalSessions")                          \
  X(OPERATION_NOT_SUPPORTED_IN_TRANSACTION, 263, "OperationNotSupportedInTransaction") \
  X(CHANGE_STREAM_HISTORY_LOST, 286, "ChangeStreamHistoryLost")                        \
  X(QUERY_EXCEEDED_MEMORY_LIMIT_NO_DISK_USE_ALLOWED, 292,                              \
    "QueryExceededMemoryLimitNoDiskUseAllowed")                                        \
  X(BSON_OBJECT_TOO_LARGE, 10334, "BSONObjectTooLarge")                                \
  X(DUPLICATE_KEY, 11000, "DuplicateKey")                                              \
  X(INTERRUPTED, 11601, "Interrupted")                                                 \
  X(NOT_PRIMARY_OR_SECONDARY, 13436, "NotPrimaryOrSecondary")                          \
  X(LSID_WITHOUT_ID, 40414, "Location40414")                                           \
  X(CURSOR_OUTSIDE_ITS_TRANSACTION, 50740, "Location50740")

namespace code {
#define NIMBAT_WIRE_ERROR_CODE_CONSTANT(constant, number, name) \
  inline constexpr CodeName constant{number, name};
NIMBAT_WIRE_ERROR_CODES(NIMBAT_WIRE_ERROR_CODE_CONSTANT)
#undef NIMBAT_WIRE_ERROR_CODE_CONSTANT
}  // namespace code

// The entry of a name in the table (exact match, letter case included), else
// code::INTERNAL_ERROR: a name the table does not hold is never sent with a number of its own.
CodeName code_for_code_name(std::string_view name);

}  // namespace nimbat::wire
