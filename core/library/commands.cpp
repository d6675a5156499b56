#include "library/commands.hpp"

#include "library/catalog_store_commands.hpp"
#include "library/manifest_commands.hpp"
#include "library/metadata_batch.hpp"
#include "library/path_policy_commands.hpp"
#include "library/scan_commands.hpp"

namespace djt::library {

void register_library_commands(HandlerRegistry& registry) {
  // Path policy, media count and tag reading.
  register_path_commands(registry);
  register_metadata_commands(registry);

  // Scans, local catalogue store, library manifest.
  register_scan_commands(registry);
  register_catalog_store_commands(registry);
  register_manifest_commands(registry);
}

}  // namespace djt::library
