// The limits and versions the server announces in its handshake and keeps to.
#pragma once

#include <cstdint>

namespace nimbat::wire {

// The version buildInfo and serverStatus report.
inline constexpr const char* SERVER_VERSION = "7.0.0-nimbat";
// The newest wire protocol version the server speaks.
inline constexpr int64_t MAX_WIRE_VERSION = 21;
// The largest document the server takes or sends.
inline constexpr int64_t MAX_BSON_OBJECT_SIZE = 16777216;
// The most statements one write command may carry.
inline constexpr int64_t MAX_WRITE_BATCH_SIZE = 100000;
// How long a logical session lives without use before the server may end it.
inline constexpr int64_t LOGICAL_SESSION_TIMEOUT_MINUTES = 30;

}  // namespace nimbat::wire
