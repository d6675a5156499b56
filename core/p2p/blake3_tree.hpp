#pragma once
// The BLAKE3 tree seen in 16 KiB chunk groups: chaining values of groups and parents, the
// left-balanced shape of the tree over a blob of a given size, and the root. Verified
// streaming and outboards are built on these; the results agree bit for bit with BLAKE3.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace djt::p2p {

using Cv = std::array<std::uint8_t, 32>;  // a chaining value, or the root hash itself

inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kGroupChunks = 16;
inline constexpr std::size_t kGroupLen = kChunkLen * kGroupChunks;  // 16 KiB
inline constexpr std::size_t kParentLen = 64;                       // left CV || right CV

// Number of chunk groups of a blob; an empty blob is one empty group.
[[nodiscard]] constexpr std::uint64_t group_count(std::uint64_t size) noexcept {
  return size == 0 ? 1 : (size + kGroupLen - 1) / kGroupLen;
}

// Chaining value of group `index` holding `data` (kGroupLen bytes, or fewer for the last
// group). `root` when the whole blob is this one group: then the result is the hash.
[[nodiscard]] Cv group_cv(std::span<const std::uint8_t> data, std::uint64_t index, bool root);

// Chaining values of `count` consecutive full groups starting at `first_index`, computed
// together so that the SIMD lanes stay full. `data` holds count * kGroupLen bytes.
void full_group_cvs(const std::uint8_t* data, std::size_t count, std::uint64_t first_index, Cv* out);

[[nodiscard]] Cv parent_cv(const Cv& left, const Cv& right, bool root);

// Groups in the left subtree of a node spanning `groups` (> 1) groups: the largest power
// of two below it.
[[nodiscard]] constexpr std::uint64_t left_groups(std::uint64_t groups) noexcept {
  std::uint64_t p = 1;
  while (p * 2 < groups) p *= 2;
  return p;
}

// Parent nodes of a tree over `groups` groups (post-order in an outboard).
[[nodiscard]] constexpr std::uint64_t parent_count(std::uint64_t groups) noexcept { return groups - 1; }

}  // namespace djt::p2p
