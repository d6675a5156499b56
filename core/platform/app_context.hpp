#pragma once
// Everything a command handler may reach: created once at start-up, shared by reference.
#include "platform/access_scope.hpp"
#include "platform/events.hpp"
#include "platform/folders.hpp"
#include "platform/runtime.hpp"
#include "platform/window_host.hpp"

namespace djt {

namespace library {
class PathPolicy;  // library/path_policy.hpp
}
namespace p2p {
struct P2pState;  // p2p/p2p_state.hpp
}
namespace online {
struct BackgroundPresenceState;  // online/presence_state.hpp
}

struct AppContext {
  Runtime& runtime;
  EventEmitter& events;
  Folders folders;
  AccessScope& asset_scope;  // local-file URLs
  AccessScope& fs_scope;     // the file-system facility (file reads, folder watch)
  WindowHost& window;
  library::PathPolicy& paths;  // the authorised folders and the download folder
  p2p::P2pState& p2p;
  online::BackgroundPresenceState& presence;
};

}  // namespace djt
