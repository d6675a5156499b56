/*
 * Splits an address at its separating colon, then checks the port strictly.
 */
#include "platform/host_port.hpp"

#include <charconv>

namespace djt {

Expected<HostPort> parse_host_port(std::string_view text, AnyPort any_port) {
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test comes before the index, so a text ending in `]` is not read past its end. In
    // `[::1]:443` close is 4, the host is the 3 characters from 1, and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail("expected HOST:PORT");
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("expected HOST:PORT");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (host.empty()) return fail("expected HOST:PORT");
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  const bool digits_only = port_text.find_first_not_of("0123456789") == std::string_view::npos;
  // Five digits fit in unsigned, so 65536 parses and fails on range. Leading zeros count as
  // length: 00080 gives 80, 000080 is refused.
  if (port_text.empty() || port_text.size() > 5 || !digits_only || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port > 65535 || (port == 0 && any_port == AnyPort::refused))
    return fail("invalid port: " + std::string(port_text));
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace djt
