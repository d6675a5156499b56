#pragma once
// The one JSON library of the core. `Json` keeps object keys in insertion order so that
// records serialise their fields in the order the bridge contract lists them.
#include <nlohmann/json.hpp>

namespace djt {
using Json = nlohmann::ordered_json;
}  // namespace djt
