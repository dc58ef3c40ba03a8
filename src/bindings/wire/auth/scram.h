// SCRAM-SHA-256 (RFC 5802 with SHA-256, RFC 7677): the primitives, the stored credentials of a
// user, and the server's side of one conversation. Plain C++ without Python: the handlers of
// saslStart and saslContinue (auth_commands.h) feed it the payloads and keep its state between
// the two exchanges.
//
// Stored credentials never hold the password: only the salt, the iteration count,
// StoredKey = SHA-256(HMAC(SaltedPassword, "Client Key")) and
// ServerKey = HMAC(SaltedPassword, "Server Key"), with SaltedPassword = PBKDF2-HMAC-SHA-256 of the
// SASLprep'd password. In a user document they are base64 texts:
//   credentials: {"SCRAM-SHA-256": {salt, storedKey, serverKey, iterationCount}}
//
// The conversation, as it travels in the commands' binary payloads (UTF-8 text):
//   client-first   "n,," client-first-bare          client-first-bare holds n=<user>,r=<cnonce>
//   server-first   "r=" cnonce snonce ",s=" base64(salt) ",i=" iterations
//   client-final   "c=" binding ",r=" nonce ",p=" base64(ClientProof)
//   server-final   "v=" base64(ServerSignature)
// AuthMessage = client-first-bare "," server-first "," client-final-without-proof.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nimbat::wire {

constexpr size_t SCRAM_KEY_SIZE = 32;
constexpr size_t SCRAM_SALT_SIZE = 24;
constexpr size_t SCRAM_NONCE_SIZE = 24;  // random bytes of the server nonce (32 base64 symbols)
constexpr uint32_t SCRAM_ITERATIONS = 15000;
constexpr std::string_view SCRAM_MECHANISM = "SCRAM-SHA-256";

using ScramKey = std::array<uint8_t, SCRAM_KEY_SIZE>;

// ---- primitives --------------------------------------------------------------------------------
ScramKey sha256_digest(std::span<const uint8_t> data);
ScramKey hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
ScramKey hmac_sha256(std::span<const uint8_t> key, std::string_view message);
// PBKDF2-HMAC-SHA-256 (Hi() of RFC 5802), 32 bytes. A password longer than the HMAC block is
// hashed first, as HMAC prescribes.
ScramKey salted_password(std::string_view password, std::span<const uint8_t> salt,
                         uint32_t iterations);
// Fills `out` from the system's cryptographic random source; the error is the source's own text.
Status<std::string> fill_random(std::span<uint8_t> out);
// Equality of two byte strings in time that depends only on their lengths.
bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b);
// SASLprep (RFC 4013) of a UTF-8 text, unassigned code points refused as for stored strings. The
// error names the fault (prohibited character, bidirectional rule, invalid UTF-8).
Result<std::string, std::string> saslprep(std::string_view text);

// ---- stored credentials -------------------------------------------------------------------------
struct ScramCredentials {
  std::vector<uint8_t> salt;  // any length when read back
  ScramKey stored_key{};
  ScramKey server_key{};
  uint32_t iteration_count = 0;
};

// The base64 texts of a user document's "SCRAM-SHA-256" entry.
struct StoredScramText {
  std::string salt;
  std::string stored_key;
  std::string server_key;
  uint32_t iteration_count = 0;
};

// The keys of an already SASLprep'd password.
ScramCredentials derive_credentials(std::string_view prepared_password,
                                    std::span<const uint8_t> salt, uint32_t iterations);
// New stored credentials for a SASLprep'd password: a fresh 24-byte salt, 15000 iterations. The
// error is the fatal "CSPRNG unavailable — cannot generate secure salt".
Result<StoredScramText, std::string> new_stored_credentials(std::string_view prepared_password);
StoredScramText encode_credentials(const ScramCredentials& credentials);
// Errors: "invalid salt base64: {}", "invalid storedKey base64: {}", "invalid serverKey base64:
// {}", "stored/server key must be 32 bytes".
Result<ScramCredentials, std::string> decode_stored_credentials(const StoredScramText& stored);

// ---- the server conversation --------------------------------------------------------------------
// What the server keeps between saslStart and saslContinue. A conversation for a name that has no
// usable credentials is a decoy: it looks like any other to the client and never verifies, so an
// unknown user and a wrong password end alike.
struct ScramConversation {
  std::string user;
  std::string db;  // saslStart's database: the only one saslContinue may finish on
  std::string nonce;
  std::string client_first_bare;
  std::string server_first;
  ScramKey stored_key{};
  ScramKey server_key{};
  bool verifiable = false;
};

// The user name of a client-first-message. Errors (raised by the handler as RuntimeError):
// "invalid UTF-8 in client-first-message", "channel binding not supported: p={}",
// "invalid gs2-header in client-first-message", "missing n= (username) in client-first-message",
// and "invalid escape in n= (username) of client-first-message" for '=' not starting "=2C"/"=3D".
Result<std::string, std::string> client_first_user_name(std::string_view payload);

// Credentials a decoy conversation announces for `key`: the same salt for the same key for the
// life of the process, the default iteration count. Error: the fatal random-source text.
Result<ScramCredentials, std::string> decoy_credentials(std::string_view key);

// A new conversation with `server_nonce` appended to the client's nonce. The error is
// "missing r= (nonce) in client-first-message" (the header was checked by client_first_user_name).
Result<ScramConversation, std::string> start_conversation_with_nonce(
    std::string_view payload, std::string user, std::string db, const ScramCredentials& credentials,
    bool verifiable, std::string_view server_nonce);
// The same with a fresh server nonce of 24 random bytes; the random source's failure is the fatal
// "CSPRNG unavailable — cannot generate secure nonce".
Result<ScramConversation, std::string> start_conversation(std::string_view payload,
                                                          std::string user, std::string db,
                                                          const ScramCredentials& credentials,
                                                          bool verifiable);

// Verifies a client-final-message: the server-final-message, or the reason of the failure
// ("invalid UTF-8 in client-final-message", "missing c= in client-final-message", "missing r= in
// client-final-message", "missing p= in client-final-message", "nonce mismatch",
// "malformed client-final-message", "invalid base64 in client proof", "client proof wrong
// length", "authentication failed").
Result<std::string, std::string> finish_conversation(const ScramConversation& conversation,
                                                     std::string_view payload);

}  // namespace nimbat::wire
