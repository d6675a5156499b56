#include "p2p/commands.hpp"

namespace djt::p2p {

void register_p2p_commands(HandlerRegistry& /*registry*/) {}

}  // namespace djt::p2p
