#pragma once
// Names of downloaded files: which names a peer may suggest, and the collision-free name a
// download is stored under ("<first 12 characters of the hash>-<file name>").
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace djt::p2p {

// 1 to 240 bytes, no control characters (C0, DEL, C1), one ordinary path component (no
// separator, not "." or ".."), and a supported media extension.
[[nodiscard]] bool safe_file_name(std::string_view name);
// Fails with "invalid download identity" for an unsafe name or a hash text that is shorter
// than 12 characters or not lower-case base32.
[[nodiscard]] Expected<std::string> downloaded_file_name(std::string_view file_name, std::string_view hash_text);
[[nodiscard]] bool valid_utf8(std::string_view text);

}  // namespace djt::p2p
