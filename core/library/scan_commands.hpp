#pragma once
#include "platform/commands.hpp"

namespace djt::library {

// p2p_scan_folder, p2p_scan_folder_stream, p2p_scan_folder_delta, p2p_indexing_profile.
void register_scan_commands(HandlerRegistry& registry);

}  // namespace djt::library
