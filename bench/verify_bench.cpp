// Times the updater's check of a release archive: SHA-256 and BLAKE2b-512 in one pass over
// the bytes as they arrive, then the minisign signature. Prints seconds; bench/release-verify
// runs it beside minisign and sha256sum on the same file.
#include <nettle/sha2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "update/blake2b.hpp"
#include "update/release_signature.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: djt_release_verify_bench ARCHIVE ARCHIVE.minisig KEY.pub\n");
    return 2;
  }
  const auto read_all = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto key = djt::update::parse_release_key(read_all(argv[3]));
  if (!key) return std::fprintf(stderr, "%s\n", key.error().c_str()), 1;
  const auto signature = read_all(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> piece(1 << 16);  // curl hands over pieces of about this size
  sha256_ctx sha;
  sha256_init(&sha);
  djt::update::Blake2b512 prehash;
  std::uint64_t total = 0;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    sha256_update(&sha, n, reinterpret_cast<const std::uint8_t*>(piece.data()));
    prehash.update({piece.data(), n});
    total += n;
  }
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&sha, sizeof digest, digest);
  const auto checked = djt::update::verify_release_signature(*key, signature, prehash.finish());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("dj-tarsel updater (SHA-256 + BLAKE2b-512 + Ed25519): %.3f s for %llu bytes, %s\n", seconds,
              static_cast<unsigned long long>(total), checked ? "signature valid" : checked.error().c_str());
  return checked ? 0 : 1;
}
