#pragma once
#include "platform/commands.hpp"

namespace djt::online {

// Registers this subsystem's command handlers with the table.
void register_online_commands(HandlerRegistry& registry);

}  // namespace djt::online
