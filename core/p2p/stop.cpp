/*
 * Shuts the peer node down in order: cancel the transfers, take the service out of the shared
 * state, wait for downloads and fetches to drain, then close the endpoint. The wait polls counters
 * and blocks the calling thread.
 */
#include "p2p/stop.hpp"

#include <thread>
#include <vector>

#include "p2p/node.hpp"

namespace djt::p2p {

void stop_peer_node(P2pState& state, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::vector<std::shared_ptr<WatchedBool::Sender>> senders;
  {
    // Senders are copied out so that the signals go out with the lock released.
    std::lock_guard lock(state.transfers_lock);
    for (auto& [id, sender] : state.transfers) senders.push_back(sender);
  }
  for (auto& sender : senders) sender->send(true);
  senders.clear();

  // A start in progress holds the lock; it finishes or goes with the workers.
  std::shared_ptr<P2pService> service;
  if (auto permit = state.service_lock.try_acquire()) service = std::move(state.service);

  auto busy = [&] {
    return state.active_count.load() + state.waiting_count.load() + (service ? service->fetches() : 0u) > 0;
  };
  while (busy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This limit comes on top of the budget spent above.
  if (service) service->stop(std::chrono::milliseconds(300));
}

}  // namespace djt::p2p
