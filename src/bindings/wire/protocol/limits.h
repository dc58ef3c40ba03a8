// The limits and versions the server announces in its handshake and keeps to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// What a client can make the server hold. The reply bytes a connection may keep for a client that
// does not take them: a connection past it is closed; before it has logged in (with
// authentication required) far less, since it has shown nothing yet.
inline constexpr size_t MAX_UNREAD_REPLY_BYTES = size_t{64} << 20;
inline constexpr size_t UNAUTHENTICATED_UNREAD_REPLY_BYTES = size_t{1} << 20;
// Server parameters bounding the connections of all clients together, with their defaults: the
// memory the server holds for them (unread replies and messages in flight, decompressed), how long
// a connection may take to log in when authentication is required, and how long a message may
// take to arrive once its first byte has.
inline constexpr std::string_view WIRE_MEMORY_BUDGET_PARAMETER = "wireMemoryBudgetMB";
inline constexpr int64_t DEFAULT_WIRE_MEMORY_BUDGET_MB = 1024;
inline constexpr std::string_view AUTHENTICATION_TIMEOUT_PARAMETER = "authenticationTimeoutSecs";
inline constexpr int64_t DEFAULT_AUTHENTICATION_TIMEOUT_SECS = 60;
inline constexpr std::string_view MESSAGE_RECEIVE_TIMEOUT_PARAMETER = "messageReceiveTimeoutSecs";
inline constexpr int64_t DEFAULT_MESSAGE_RECEIVE_TIMEOUT_SECS = 60;

// An error text repeats at most this many bytes of what a client sent: a reply must not cost
// the server as much as the request that provoked it.
inline constexpr size_t MAX_ECHOED_BYTES = 100;

// `text` as an error message may repeat it: whole when short, else its first MAX_ECHOED_BYTES
// bytes (never cutting a UTF-8 character) followed by "...".
inline std::string echoed(std::string_view text) {
  if (text.size() <= MAX_ECHOED_BYTES) return std::string(text);
  size_t end = MAX_ECHOED_BYTES;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace nimbat::wire
