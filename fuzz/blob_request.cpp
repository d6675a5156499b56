// Fuzz target: the provider's side of the blob protocol. The input is a request as a
// downloader sends it; the provider holds one blob. Any request is answered or cut off. An
// answer is "not found" alone, or "found" with the true size followed by no more bytes than
// the whole blob and its tree take, so that no range list makes it send more.
#include "fuzz/blob_fixture.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using namespace djt;

std::uint64_t u64_at(const std::vector<std::uint8_t>& v, std::size_t at) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | v[at + i];
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::provider();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& p = fuzz::provider();
  bool reset = false;
  const auto out = fuzz::serve({data, data + size}, &reset);
  if (out.empty()) return 0;
  if (out[0] == 1) {
    if (out.size() != 1) std::abort();
    return 0;
  }
  if (out[0] != 0 || out.size() < 9 || u64_at(out, 1) != p.blob.size) std::abort();
  const std::uint64_t groups = p2p::group_count(p.blob.size);
  if (out.size() > 9 + p.blob.size + (groups - 1) * p2p::kParentLen) std::abort();
  (void)reset;
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  const auto& hash = provider().blob.hash;
  p2p::Cv other = hash;
  other[0] ^= 1;
  return {
      request_for(hash, {{0, UINT64_MAX}}),
      request_for(hash, {{0, 1}}),
      request_for(hash, {{1, 2}, {2, 3}}),
      request_for(hash, {{2, 3}, {0, 1}}),
      request_for(hash, {}),
      request_for(other, {{0, 3}}),
  };
}
}  // namespace djt::fuzz
