// A SCRAM-SHA-256 client for tests, computed from the password as RFC 5802 describes.
#pragma once

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/auth/scram.h"
#include "bson/base64.h"

namespace nimbat::wire::testing {

inline std::vector<uint8_t> unbase64(std::string_view text) {
  auto decoded = bson::base64_decode_canonical(text);
  // A bad text marks the test as failed but does not stop it; the caller goes on with an empty
  // vector.
  EXPECT_TRUE(decoded) << text;
  return decoded.value_or(std::vector<uint8_t>{});
}

// The client's side of one exchange, from the password (RFC 5802 section 3).
struct TestClient {
  TestClient(std::string password, std::string client_first_bare)
      : password(std::move(password)), client_first_bare(std::move(client_first_bare)) {}

  std::string password;
  std::string client_first_bare;

  std::string final_message(std::string_view server_first, std::string_view channel = "biws") {
    std::string nonce, salt;
    uint32_t iterations = 0;
    for (std::string_view part :
         std::views::split(server_first, ',') |
             std::views::transform([](auto r) { return std::string_view(r); })) {
      // Splitting happens only at commas and the value starts after the first two characters, so
      // "=" padding at the end of the salt is kept.
      if (part.starts_with("r=")) nonce = part.substr(2);
      if (part.starts_with("s=")) salt = part.substr(2);
      if (part.starts_with("i="))
        iterations = static_cast<uint32_t>(std::stoul(std::string(part.substr(2))));
    }
    const std::string without_proof = "c=" + std::string(channel) + ",r=" + nonce;
    const ScramKey salted = salted_password(password, unbase64(salt), iterations);
    const ScramKey client_key = hmac_sha256(salted, "Client Key");
    const ScramKey stored_key = sha256_digest(client_key);
    // Both sides sign this text, so it must hold the server's message exactly as received, between
    // the client's two parts.
    auth_message = client_first_bare + "," + std::string(server_first) + "," + without_proof;
    const ScramKey signature = hmac_sha256(stored_key, auth_message);
    ScramKey proof;
    // XOR can be undone: a server that knows the stored key computes the same signature, recovers
    // the client key from the proof and compares its hash.
    for (size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ signature[i];
    server_key = hmac_sha256(salted, "Server Key");
    return without_proof + ",p=" + bson::base64_encode(proof);
  }
  // Call final_message first: it sets the server key and the signed text used here.
  std::string expected_server_final() const {
    return "v=" + bson::base64_encode(hmac_sha256(server_key, auth_message));
  }

  std::string auth_message;
  ScramKey server_key{};
};

}  // namespace nimbat::wire::testing
