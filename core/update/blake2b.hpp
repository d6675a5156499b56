#pragma once
// BLAKE2b-512 (RFC 7693), unkeyed: the prehash of minisign signatures. The core's crypto
// library (nettle 3.8) has no BLAKE2, so the few lines of the RFC live here.
#include <array>
#include <cstdint>
#include <string_view>

namespace djt::update {

class Blake2b512 {
 public:
  Blake2b512();
  void update(std::string_view data);
  [[nodiscard]] std::array<std::uint8_t, 64> finish();

 private:
  void compress(const std::uint8_t* block, bool last);

  std::array<std::uint64_t, 8> h_;
  std::array<std::uint8_t, 128> buffer_{};
  std::size_t buffered_ = 0;  // [0..128]; a full block waits until more data or the end
  std::uint64_t counter_ = 0;  // bytes compressed so far (archives stay far below 2^64)
};

}  // namespace djt::update
