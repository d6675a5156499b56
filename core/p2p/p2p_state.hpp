#pragma once
// The peer-to-peer managed state: the path policy, and the peer node with its queue and
// transfer registry. Keep this header light (forward declarations), since every subsystem
// that needs the path policy includes it.
#include "library/path_policy.hpp"

namespace djt::p2p {

struct P2pState {
  library::PathPolicy paths;
};

}  // namespace djt::p2p
