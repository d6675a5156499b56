#pragma once
#include "platform/commands.hpp"

namespace djt::library {

// p2p_load_library_manifest, p2p_save_library_manifest.
void register_manifest_commands(HandlerRegistry& registry);

}  // namespace djt::library
