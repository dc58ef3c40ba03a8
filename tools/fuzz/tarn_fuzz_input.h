// Shared by the tarn fuzz targets: a reader that takes typed values from the fuzzer's bytes
// (zeros once they run out), and the check that stops the process on a broken property.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace nimbat::tarn::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  // Up to `max` bytes, the count taken from the input first.
  std::vector<uint8_t> bytes(size_t max) {
    size_t n = u16() % (max + 1);
    n = std::min(n, size_ - std::min(pos_, size_));
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  // Everything left.
  std::span<const uint8_t> rest() {
    std::span<const uint8_t> out(data_ + std::min(pos_, size_), size_ - std::min(pos_, size_));
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace nimbat::tarn::fuzz
