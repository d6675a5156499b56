#include "update/commands.hpp"

namespace djt::update {

void register_update_commands(HandlerRegistry& /*registry*/) {}

}  // namespace djt::update
