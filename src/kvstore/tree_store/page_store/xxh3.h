// The checksum of commit slots and B-tree pages: the published XXH3-128 (seed 0, default secret).
#pragma once

#include <cstdint>
#include <span>

#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {

Checksum xxh3_128(std::span<const uint8_t> bytes);

}  // namespace nimbat::tarn
