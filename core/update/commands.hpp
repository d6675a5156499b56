#pragma once
#include "platform/commands.hpp"

namespace djt::update {

// Registers this subsystem's command handlers with the table.
void register_update_commands(HandlerRegistry& registry);

}  // namespace djt::update
