/*
 * Computes BLAKE3 chaining values for parts of a file's hash tree, so that groups can be hashed
 * apart and joined later with `parent_cv`. `group_cv` sends a full, non-root group to the batch
 * path in `full_group_cvs`, which hashes many chunks per call and folds them with `fold`; other
 * input goes through the recursive `subtree_cv`. Both paths must give the same value for the same
 * bytes and position. Chunk counters are absolute, so a group hashed at the wrong index gives
 * another value.
 */
#include "p2p/blake3_tree.hpp"

#include <cstring>

// The reference library's internal batch and compression functions (declared in its
// blake3_impl.h, which is C): they give non-root chaining values that the public API hides.
extern "C" {
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                              uint64_t counter, uint8_t flags);
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool increment_counter,
                      uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
}

namespace djt::p2p {
namespace {

// These flags go into each compression, so a chunk, a parent and the root give different values
// even for equal bytes. `kRoot` belongs only on the final compression of the whole tree.
constexpr std::uint8_t kChunkStart = 1 << 0;
constexpr std::uint8_t kChunkEnd = 1 << 1;
constexpr std::uint8_t kParent = 1 << 2;
constexpr std::uint8_t kRoot = 1 << 3;
constexpr std::uint32_t kIv[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
                                  0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};
constexpr std::size_t kBlockLen = 64;

Cv store(const std::uint32_t words[8]) {
  Cv out;
  for (int i = 0; i < 8; ++i) {
    // BLAKE3 output is little-endian; the shifts give that order on any machine.
    out[4 * i] = static_cast<std::uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
  return out;
}

// One chunk of 0..1024 bytes, block by block.
Cv chunk_cv(const std::uint8_t* data, std::size_t len, std::uint64_t counter, bool root) {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  // Empty input still takes one block of length 0. With 100 bytes there are two blocks, of 64 and
  // 36 bytes, the second padded with zeros while its true length is passed on.
  std::size_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[kBlockLen] = {};
    std::size_t n = b + 1 == blocks ? len - b * kBlockLen : kBlockLen;
    if (n) std::memcpy(block, data + b * kBlockLen, n);  // an empty input may have no buffer
    std::uint8_t flags = 0;
    if (b == 0) flags |= kChunkStart;
    if (b + 1 == blocks) flags |= kChunkEnd | (root ? kRoot : 0);
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
  }
  return store(cv);
}

// Any subtree of whole chunks starting at chunk `counter`; `len` > 0 unless a lone chunk.
Cv subtree_cv(const std::uint8_t* data, std::size_t len, std::uint64_t counter, bool root) {
  if (len <= kChunkLen) return chunk_cv(data, len, counter, root);
  std::size_t chunks = (len + kChunkLen - 1) / kChunkLen;
  // The left side takes the largest power of two below the chunk count: 5 chunks split into 4 and
  // 1, and 4 into 2 and 2. For 3000 bytes, 2048 go left and 952 go right, starting two chunks
  // later.
  std::size_t left = 1;
  while (left * 2 < chunks) left *= 2;
  Cv l = subtree_cv(data, left * kChunkLen, counter, false);
  Cv r = subtree_cv(data + left * kChunkLen, len - left * kChunkLen, counter + left, false);
  return parent_cv(l, r, root);
}

// Folds `count` CVs (a power of two) pairwise into one, level by level, in place.
void fold(std::uint8_t* cvs, std::size_t count) {
  const std::uint8_t* inputs[kGroupChunks];
  while (count > 1) {
    std::size_t pairs = count / 2;
    // Two neighbouring 32-byte values already form one parent block, so the pointers go straight
    // into `cvs`. Results are gathered in `out` first because the inputs lie in the memory being
    // replaced.
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cvs + i * kParentLen;
    std::uint8_t out[kGroupChunks / 2 * 32];
    blake3_hash_many(inputs, pairs, 1, kIv, 0, false, kParent, 0, 0, out);
    std::memcpy(cvs, out, pairs * 32);
    count = pairs;
  }
}

}  // namespace

Cv parent_cv(const Cv& left, const Cv& right, bool root) {
  std::uint8_t block[kBlockLen];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  // Parents use counter 0 wherever they stand in the tree; position enters only through the
  // chunks.
  blake3_compress_in_place(cv, block, kBlockLen, 0, kParent | (root ? kRoot : 0));
  return store(cv);
}

void full_group_cvs(const std::uint8_t* data, std::size_t count, std::uint64_t first_index, Cv* out) {
  constexpr std::size_t kBatch = 64;  // groups per call: 1024 chunks
  const std::uint8_t* inputs[kBatch * kGroupChunks];
  // Too large to put on the stack lightly; being one per thread, it lets several threads hash at
  // once without sharing it.
  static thread_local std::uint8_t chunk_cvs[kBatch * kGroupChunks * 32];
  for (std::size_t done = 0; done < count;) {
    std::size_t n = std::min(kBatch, count - done);
    for (std::size_t c = 0; c < n * kGroupChunks; ++c) inputs[c] = data + (done * kGroupChunks + c) * kChunkLen;
    // The counter is the first chunk's absolute number and rises by one per input. Group 3, for
    // example, starts at three times `kGroupChunks`.
    blake3_hash_many(inputs, n * kGroupChunks, kChunkLen / kBlockLen, kIv,
                     (first_index + done) * kGroupChunks, true, 0, kChunkStart, kChunkEnd, chunk_cvs);
    for (std::size_t g = 0; g < n; ++g) {
      std::uint8_t* cvs = chunk_cvs + g * kGroupChunks * 32;
      fold(cvs, kGroupChunks);
      std::memcpy(out[done + g].data(), cvs, 32);
    }
    done += n;
  }
}

Cv group_cv(std::span<const std::uint8_t> data, std::uint64_t index, bool root) {
  // The batch path never sets `kRoot`, so a full group that is the whole tree must take the
  // recursive path.
  if (data.size() == kGroupLen && !root) {
    Cv out;
    full_group_cvs(data.data(), 1, index, &out);
    return out;
  }
  return subtree_cv(data.data(), data.size(), index * kGroupChunks, root);
}

}  // namespace djt::p2p
