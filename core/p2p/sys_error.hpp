#pragma once
// The operating system's own text for an error number, as the member's errors pass it through.
#include <string>
#include <system_error>

namespace djt::p2p {

[[nodiscard]] inline std::string sys_error_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace djt::p2p
