// The error type of the BSON library: a kind and the text shown to whoever sent the bytes.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace nimbat::bson {

enum class ErrorKind : uint8_t {
  Malformed,    // framing: a length, offset or terminator that does not fit the bytes
  InvalidUtf8,  // a key or string that is not well-formed UTF-8
  InvalidKey,   // a key or C string holding a NUL byte (it could not be written)
  TooDeep,      // more than MAX_NESTING_DEPTH levels of documents and arrays
  TooLarge,     // a document whose encoding would exceed the 32-bit length prefix
  ExtJson,      // Extended JSON text that is not valid JSON or has a malformed type wrapper
};

struct Error {
  ErrorKind kind = ErrorKind::Malformed;
  std::string message;

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = nimbat::Result<T, Error>;
using Status = nimbat::Status<Error>;

inline std::unexpected<Error> error(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}

}  // namespace nimbat::bson
