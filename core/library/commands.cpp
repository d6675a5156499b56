#include "library/commands.hpp"

namespace djt::library {

void register_library_commands(HandlerRegistry& /*registry*/) {}

}  // namespace djt::library
