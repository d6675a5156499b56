#pragma once
// Realtime (/realtime/v1/websocket): the Phoenix channel protocol of supabase-js with
// postgres_changes fed by LISTEN djt_realtime. A notice reaches a subscriber only after the
// database, asked as that subscriber, shows it the row.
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

 private:
  void listen_loop(std::string conninfo);
  void dispatch(const std::string& payload);
  App& app_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<RealtimeSession>> sessions_;
  std::map<std::string, int> per_address_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace djt::cloud
