/*
 * Runs a table of Range headers through the parser and compares each field of the answer, covering
 * whole, partial, unsatisfiable and ignored cases.
 */
#include "platform/byte_range.hpp"

#include <gtest/gtest.h>

TEST(ByteRange, FollowsHttpRanges) {
  struct Case {
    const char* header;
    std::uint64_t size;
    int status;
    std::uint64_t first, length;
    const char* content_range;
    // Rows that stop early leave both flags false, so they also check that neither is raised.
    bool ignored = false, several = false;
  } cases[] = {
      {"", 1000, 200, 0, 1000, ""},
      {"bytes=0-", 1000, 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=100-199", 1000, 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=900-5000", 1000, 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-100", 1000, 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-5000", 1000, 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=0-0", 1000, 206, 0, 1, "bytes 0-0/1000"},
      {"bytes=1000-", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 1000, 416, 0, 0, "bytes */1000"},
      {"bytes=0-", 0, 416, 0, 0, "bytes */0"},
      {"bytes=10-20, 30-40", 1000, 206, 10, 11, "bytes 10-20/1000", false, true},
      {"bytes=20-10", 1000, 200, 0, 1000, "", true},
      {"items=0-10", 1000, 200, 0, 1000, "", true},
      {"bytes=abc", 1000, 200, 0, 1000, "", true},
      {"bytes=18446744073709551615-", 1000, 416, 0, 0, "bytes */1000"},
  };
  // The header is printed with each failure to tell the rows apart. The row with
  // 18446744073709551615 holds the largest 64-bit value: it still parses, so it must give 416 and
  // not count as unreadable.
  for (const auto& c : cases) {
    const auto r = djt::answer_range(c.header, c.size);
    EXPECT_EQ(r.status, c.status) << c.header;
    EXPECT_EQ(r.first, c.first) << c.header;
    EXPECT_EQ(r.length, c.length) << c.header;
    EXPECT_EQ(r.content_range, c.content_range) << c.header;
    EXPECT_EQ(r.ignored, c.ignored) << c.header;
    EXPECT_EQ(r.several, c.several) << c.header;
  }
}
