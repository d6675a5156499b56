#pragma once
// HTTP byte ranges (RFC 9110 section 14): what to send for one Range header over a file, for
// every server of the tree (local-file URLs in the shell, the cloud's storage).
#include <cstdint>
#include <string>
#include <string_view>

namespace djt {

struct RangeAnswer {
  int status;                 // 200 whole file, 206 partial, 416 unsatisfiable
  std::uint64_t first;        // first byte sent
  std::uint64_t length;       // bytes sent
  std::string content_range;  // header value for 206 and 416, else empty
  bool ignored = false;       // a header was there but not read: another unit, unreadable or backwards
  bool several = false;       // more than one range was asked; the first is answered
};

// `header` is the Range header's value, empty when absent. Only "bytes" ranges are
// understood; an unreadable header is ignored (whole file) and of several ranges the first
// is served.
[[nodiscard]] RangeAnswer answer_range(std::string_view header, std::uint64_t size);

}  // namespace djt
