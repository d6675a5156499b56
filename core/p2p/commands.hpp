#pragma once
#include "platform/commands.hpp"

namespace djt::p2p {

// Registers this subsystem's command handlers with the table.
void register_p2p_commands(HandlerRegistry& registry);

}  // namespace djt::p2p
