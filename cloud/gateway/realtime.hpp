#pragma once
// Realtime (/realtime/v1/websocket): the Phoenix channel protocol of supabase-js with
// postgres_changes fed by LISTEN djt_realtime. A notice reaches a subscriber only after the
// database, asked as that subscriber, says they may see it (djt_private.realtime_record). The
// hub holds every channel's bindings, so a write is checked once per distinct subscriber rule
// (role, account, table, filter), whatever the number of channels that share it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/gateway/app.hpp"

namespace djt::cloud {

class RealtimeSession;
struct Subscription;

class RealtimeHub {
 public:
  explicit RealtimeHub(App& app) : app_(app) {}
  ~RealtimeHub();
  // Starts the LISTEN thread on its own connection.
  Expected<void> start(const std::string& conninfo);
  void stop();
  // A client sends no frame before the handshake's answer, so nothing read past the upgrade
  // request needs carrying over.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, http::request<http::string_body> req);

  // Takes one of the address's connection slots; false when it holds them all.
  bool admit(const std::string& address);
  void release(const std::string& address);

  void add(const std::shared_ptr<RealtimeSession>& s);
  void remove(RealtimeSession* s);
  std::size_t sessions() const;

  // A channel's bindings, counted against its account; an error text when over a limit.
  std::string subscribe(const std::shared_ptr<RealtimeSession>& s, std::shared_ptr<Subscription> sub);
  void unsubscribe(RealtimeSession* s, const std::string& topic);
  // A fresh token for a channel; delivery stops while it is unusable or names another account.
  void reidentify(RealtimeSession* s, const std::string& topic, const std::string& role, const Json& claims);

 private:
  void listen_loop(std::string conninfo);
  void dispatch(const std::string& payload);
  App& app_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<RealtimeSession>> sessions_;
  std::map<std::string, int> per_address_;
  std::map<std::pair<RealtimeSession*, std::string>, std::shared_ptr<Subscription>> subscriptions_;
  struct Use {
    std::size_t channels = 0, bindings = 0;
  };
  std::map<std::string, Use> per_account_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace djt::cloud
