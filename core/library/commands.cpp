#include "library/commands.hpp"

#include "library/metadata_batch.hpp"
#include "library/path_policy_commands.hpp"

namespace djt::library {

void register_library_commands(HandlerRegistry& registry) {
  // Path policy, media count and tag reading.
  register_path_commands(registry);
  register_metadata_commands(registry);
}

}  // namespace djt::library
