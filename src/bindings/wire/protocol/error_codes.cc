#include "bindings/wire/protocol/error_codes.h"

#include <array>

namespace nimbat::wire {
namespace {

constexpr std::array<CodeName, 28> CODES = {{
    {2, "BadValue"},
    {4, "NoSuchKey"},
    {13, "Unauthorized"},
    {14, "TypeMismatch"},
    {18, "AuthenticationFailed"},
    {20, "IllegalOperation"},
    {26, "NamespaceNotFound"},
    {27, "IndexNotFound"},
    {43, "CursorNotFound"},
    {48, "NamespaceExists"},
    {50, "ExceededTimeLimit"},
    {59, "CommandNotFound"},
    {64, "WriteConcernFailed"},
    {70, "InvalidLength"},
    {72, "InvalidOptions"},
    {73, "InvalidNamespace"},
    {76, "NoReplicationEnabled"},
    {85, "IndexOptionsConflict"},
    {86, "IndexKeySpecsConflict"},
    {96, "OperationFailed"},
    {115, "CommandNotSupported"},
    {121, "DocumentValidationFailure"},
    {146, "ExceededMemoryLimit"},
    {286, "ChangeStreamHistoryLost"},
    {292, "QueryExceededMemoryLimitNoDiskUseAllowed"},
    {10334, "BSONObjectTooLarge"},
    {11000, "DuplicateKey"},
    {13436, "NotPrimaryOrSecondary"},
}};

}  // namespace

CodeName code_for_code_name(std::string_view name) {
  for (const CodeName& c : CODES) {
    if (c.name == name) return c;
  }
  return {1, "InternalError"};
}

}  // namespace nimbat::wire
