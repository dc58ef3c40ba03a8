// Standard base64 (RFC 4648 alphabet, '=' padding), as Extended JSON writes binary data and as
// SCRAM authentication carries salts, keys and proofs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nimbat::bson {

// Always padded.
std::string base64_encode(std::span<const uint8_t> bytes);
// Padding is optional; nullopt for characters outside the alphabet or an impossible length.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// Canonical text only: whole 4-symbol groups, '=' padding present and exact (only at the end),
// and the unused low bits of the last symbol zero, so every byte string has exactly one accepted
// text. The error describes the fault: the offending symbol and its offset, or the padding or
// length fault.
nimbat::Result<std::vector<uint8_t>, std::string> base64_decode_canonical(std::string_view text);

}  // namespace nimbat::bson
