#pragma once
#include "platform/commands.hpp"

namespace djt::library {

// Registers this subsystem's command handlers with the table.
void register_library_commands(HandlerRegistry& registry);

}  // namespace djt::library
