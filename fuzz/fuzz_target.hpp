#pragma once
// What every fuzz target provides: the libFuzzer entry points and its starting inputs.
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace djt::fuzz {
// Well-formed inputs to mutate (also written out as a libFuzzer corpus).
std::vector<std::vector<std::uint8_t>> seeds();
}  // namespace djt::fuzz
