#pragma once
// A read error part-way through one file, for tests: while a FailingReads lives, pread() in
// this test program fails with EIO on any descriptor open on `path` at offsets from `offset`
// on. Link djt_test_failing_reads into the test; every other read passes through untouched.
#include <cstdint>
#include <filesystem>

namespace djt::testing {

class FailingReads {
 public:
  FailingReads(const std::filesystem::path& path, std::uint64_t offset);
  ~FailingReads();
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
};

}  // namespace djt::testing
