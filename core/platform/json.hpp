#pragma once
// The one JSON library of the core. `Json` keeps object keys in insertion order so that
// records serialise their fields in the order the bridge contract lists them.
//
// Some values on the bridge are unsigned 128-bit integers. nlohmann::json holds at most 64
// bits, so `parse_json` keeps larger integer literals exactly (as a tagged binary value, which
// JSON text itself can never produce) and `dump_json` writes them back as plain digits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"

namespace djt {

using Json = nlohmann::ordered_json;
using u128 = unsigned __int128;

// A plain number when `value` fits 64 bits, else a preserved big integer.
[[nodiscard]] Json json_u128(u128 value);

// A non-negative integer of up to 128 bits (plain or preserved); nullopt for anything else.
[[nodiscard]] std::optional<u128> json_to_u128(const Json& value);

// Decimal text of a 128-bit value.
[[nodiscard]] std::string u128_to_string(u128 value);

// JSON text that dump_json writes as it stands: a large answer built without a tree (a tree
// costs several times its text). `text` must hold exactly one valid, compact JSON value.
[[nodiscard]] Json json_text(std::vector<std::uint8_t> text);

// Parses `text`; a discarded value (`is_discarded()`) on malformed input.
[[nodiscard]] Json parse_json(std::string_view text);

// Parses `text`; on malformed input the parser's own message.
[[nodiscard]] Expected<Json> parse_json_checked(std::string_view text);

// Compact text; preserved big integers are written as plain digits, invalid UTF-8 replaced.
[[nodiscard]] std::string dump_json(const Json& value);

}  // namespace djt
