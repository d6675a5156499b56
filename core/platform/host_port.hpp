#pragma once
// "HOST:PORT" and "[IPv6]:PORT" as every program's options and settings write an address.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace djt {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
};

// Port 0 asks the system for a free port: right for a listener, wrong for an address to dial.
enum class AnyPort { allowed, refused };

// Errors: "expected HOST:PORT" (no colon, empty host, unclosed bracket) and "invalid port: P"
// (not 1-5 decimal digits, over 65535, or 0 where refused).
[[nodiscard]] Expected<HostPort> parse_host_port(std::string_view text, AnyPort any_port);

}  // namespace djt
