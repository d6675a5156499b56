// A deterministic mutation driver for the fuzz targets, for compilers without libFuzzer:
// starts from the target's seeds, applies a few random edits (bit flips, interesting bytes,
// insertions, deletions, truncation, splices) and feeds each result to the target.
//   <target> [--seconds N] [--runs N] [--seed N] [--write-seeds DIR]
// The same target files build with clang's -fsanitize=fuzzer for long coverage-guided runs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Applies one to six random edits to b in place, each working on the result of the one before. An
// edit may leave b empty; the byte edits then do nothing, while an insertion or a splice can fill
// it again. Every choice comes from rng, so adding, removing or reordering draws changes all
// inputs that follow for a given seed.
void mutate(Bytes& b, const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
  // n must not be zero, hence the size checks and the `+ 1` in the callers.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static constexpr std::uint8_t interesting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x04, 0x06, 0x10, 0x11, 0x20};
  const int edits = 1 + static_cast<int>(pick(6));
  for (int e = 0; e < edits; ++e) {
    switch (pick(8)) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        if (!b.empty()) b[pick(b.size())] = interesting[pick(sizeof interesting)];
        break;
      case 3: {  // insert a few random bytes
        std::size_t at = pick(b.size() + 1), n = 1 + pick(16);
        Bytes ins(n);
        for (auto& x : ins) x = static_cast<std::uint8_t>(rng());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
        break;
      }
      case 4:
        if (!b.empty()) {  // delete a range
          // The range stays inside b: with 10 bytes and at = 7, n is 1 to 3.
          std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(b.size() - at, 32));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5:
        b.resize(pick(b.size() + 1));  // truncate
        break;
      case 6: {  // splice the tail of another seed
        const auto& other = seeds[pick(seeds.size())];
        if (other.empty()) break;
        std::size_t at = pick(b.size() + 1), from = pick(other.size());
        b.resize(at);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:
        if (b.size() >= 2) {  // duplicate a range (repeated fields)
          std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(b.size() - at, 64));
          // Copied out first, because a vector may not insert a range of its own elements. "abcd"
          // with at = 1 and n = 2 becomes "abcbcd".
          Bytes dup(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), dup.begin(), dup.end());
        }
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  // Zero runs means that the time limit decides.
  std::uint64_t runs = 0, seed = 1;
  std::string write_seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a last argument standing alone is refused before its name is
    // looked at.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--seconds") seconds = std::stod(v);
    else if (a == "--runs") runs = std::stoull(v);
    else if (a == "--seed") seed = std::stoull(v);
    else if (a == "--write-seeds") write_seeds = v;
    else {
      std::fprintf(stderr, "bad argument %s\n", a.c_str());
      return 2;
    }
  }
  int argc0 = 1;
  // Runs before seeds(), as a target may build its seeds from the state set up here. The count of
  // 1 keeps the driver's own options out of it.
  LLVMFuzzerInitialize(&argc0, &argv);
  const auto seeds = djt::fuzz::seeds();
  if (!write_seeds.empty()) {
    std::filesystem::create_directories(write_seeds);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(std::filesystem::path(write_seeds) / ("seed-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    }
    return 0;
  }
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::uint64_t done = 0;
  // The seeds go in unchanged first and count as runs: with 6 seeds, `--runs 10` adds 4 mutated
  // inputs, and `--runs 3` still feeds all 6.
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(s.data(), s.size());
    ++done;
  }
  // A nonzero run count replaces the deadline altogether.
  while (runs ? done < runs : std::chrono::steady_clock::now() < deadline) {
    // A fresh copy each time, so edits don't pile up from one input to the next.
    Bytes input = seeds[rng() % seeds.size()];
    mutate(input, seeds, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++done;
  }
  // Reached only when no input ended the process, which is how a target reports a failed check.
  std::printf("%llu inputs, no fault (seed %llu)\n", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(seed));
  return 0;
}
