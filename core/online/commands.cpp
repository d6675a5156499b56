#include "online/commands.hpp"

namespace djt::online {

void register_online_commands(HandlerRegistry& /*registry*/) {}

}  // namespace djt::online
