#include "library/commands.hpp"

#include "library/path_policy_commands.hpp"

namespace djt::library {

void register_library_commands(HandlerRegistry& registry) {
  // Path policy and media count (lib1).
  register_path_commands(registry);
}

}  // namespace djt::library
