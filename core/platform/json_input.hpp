#pragma once
// JSON from outside the process: the depth bound every parse in json.hpp applies, the same
// bounded parse for programs that hand values on to other JSON readers, and the test for the
// exact integers parse_json keeps.
#include <cstddef>
#include <string_view>

#include "platform/json.hpp"

namespace djt {

// Deepest nesting of arrays and objects that parse_json, parse_json_checked and
// parse_json_standard accept. Every message the programs define stays within a dozen levels;
// a tree thousands of levels deep would exhaust the stack in the recursive walks that copy,
// compare or print it. Deeper text is refused while it is read, before any of it is built
// (parse_json_checked: "parse error: JSON nested deeper than 256 levels").
inline constexpr std::size_t max_json_depth = 256;

// Parses `text` as most JSON readers do (integers beyond 64 bits become floats), with the same
// depth bound; a discarded value on malformed or too deeply nested input. For the cloud's
// gateway, which hands values on to PostgreSQL and to clients.
[[nodiscard]] Json parse_json_standard(std::string_view text);

// An integer of any size and sign: a plain one, or one parse_json kept exactly as its digits
// (it keeps integer literals beyond 64 bits, of either sign, that way).
[[nodiscard]] bool json_is_integer(const Json& value);

}  // namespace djt
