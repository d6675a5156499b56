#pragma once
// The peer-to-peer managed state: the peer node with its download queue and transfer
// registry. Kept light (the node is only forward-declared).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fifo_semaphore.hpp"
#include "platform/watched_bool.hpp"

namespace djt::p2p {

class P2pService;  // p2p/node.hpp

inline constexpr unsigned MAX_ACTIVE_DOWNLOADS = 3;
inline constexpr unsigned MAX_WAITING_DOWNLOADS = 20;

struct P2pState {
  // An async mutex over `service`: held for a whole start, else only to copy the pointer.
  FifoSemaphore service_lock{1};
  std::shared_ptr<P2pService> service;  // empty until the first successful p2p_start

  FifoSemaphore download_slots{MAX_ACTIVE_DOWNLOADS};
  std::atomic<unsigned> waiting_count{0};
  std::atomic<unsigned> active_count{0};

  // When a cancel and another event are ready at once, whether the cancel goes first. Empty:
  // a coin toss, so that neither can starve the other; tests fix it to drive one side of a race.
  std::function<bool()> cancel_first;

  // Transfer id -> sending side of its cancel signal. The lock is held only for a lookup,
  // an insertion or a removal, never across a wait.
  std::mutex transfers_lock;
  std::map<std::string, std::shared_ptr<WatchedBool::Sender>> transfers;
};

}  // namespace djt::p2p
