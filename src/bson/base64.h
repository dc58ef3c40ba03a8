// Standard base64 (RFC 4648 alphabet, '=' padding), as Extended JSON writes binary data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbat::bson {

std::string base64_encode(std::span<const uint8_t> bytes);
// Padding is optional; nullopt for characters outside the alphabet or an impossible length.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace nimbat::bson
