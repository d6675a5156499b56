#pragma once
// The peer-to-peer side of the process's orderly stop.
#include <chrono>

#include "p2p/p2p_state.hpp"

namespace djt::p2p {

// Called once on the way out, from a thread that is not a worker: cancels every download
// (each keeps the verified part it holds, for a later resume), gives them up to `budget` to
// end, then stops the node so that every peer learns of it at once. Later commands find no
// node.
void stop_peer_node(P2pState& state, std::chrono::milliseconds budget);

}  // namespace djt::p2p
