#pragma once
#include "platform/commands.hpp"

namespace djt::library {

// p2p_store_local_catalog, p2p_store_local_folder_stats.
void register_catalog_store_commands(HandlerRegistry& registry);

}  // namespace djt::library
