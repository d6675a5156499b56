#pragma once
// The desktop window's local files for the media element, over loopback HTTP. The web view
// hands media URLs to its media framework, which cannot read the shell's own scheme; images
// keep using that scheme. Serves GET and HEAD of /asset/<path>?token=<per-launch token>, only
// for files the asset scope allows, with byte ranges, on 127.0.0.1 at a free port.
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/access_scope.hpp"
#include "platform/expected.hpp"
#include "platform/listener.hpp"

namespace djt::shell {

// Connections at once: the window's media player needs a few; every client is on loopback,
// so the address bound is the overall one, and idle connections make room for new ones.
inline ListenerLimits media_limits() { return ListenerLimits{.connections = 64, .per_address = 64}; }

class MediaServer {
 public:
  // Listens and serves on a thread of its own; disk work runs on `blocking`. `page_origin` is
  // the one Origin header accepted besides none (the window's page).
  [[nodiscard]] static Expected<std::unique_ptr<MediaServer>> start(const AccessScope& scope,
                                                                    boost::asio::thread_pool& blocking,
                                                                    std::string page_origin,
                                                                    ListenerLimits limits = media_limits());
  ~MediaServer();  // stop()
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:PORT", for the page's content policy.
  [[nodiscard]] const std::string& origin() const noexcept;

  // The address of an absolute path, token included.
  [[nodiscard]] std::string url_for(const std::filesystem::path& path) const;

  // Closes the listener and every connection and joins the thread; idempotent. The server
  // itself is destroyed only once `blocking` has joined: a read in flight resumes its
  // connection through the server's loop.
  void stop();

  struct State;

 private:
  explicit MediaServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};


}  // namespace djt::shell
