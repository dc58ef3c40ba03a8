// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected 0x82F63B78; the checksum of iSCSI, RFC
// 3720), which OP_MSG carries as its optional trailing checksum. crc32c of "123456789" is
// 0xE3069283.
#pragma once

#include <cstdint>
#include <span>

namespace nimbat::wire {

// The checksum of `bytes`, with the SSE4.2 instruction when the processor has it.
uint32_t crc32c(std::span<const uint8_t> bytes);

// The two implementations behind it, for tests that compare them.
uint32_t crc32c_portable(std::span<const uint8_t> bytes);
bool crc32c_hardware_available();
uint32_t crc32c_hardware(std::span<const uint8_t> bytes);  // only when available

}  // namespace nimbat::wire
