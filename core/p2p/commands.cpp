/*
 * Binds the four peer-to-peer command names to their handlers as async entries, so callers reach
 * them by name.
 */
#include "p2p/commands.hpp"

#include "p2p/handlers.hpp"

namespace djt::p2p {

void register_p2p_commands(HandlerRegistry& registry) {
  registry.async("p2p_start", p2p_start);
  registry.async("p2p_share_file", p2p_share_file);
  registry.async("p2p_download_file", p2p_download_file);
  registry.async("p2p_cancel_download", p2p_cancel_download);
}

}  // namespace djt::p2p
