#pragma once
// The HTTP and WebSocket front of the gateway.
#include <boost/asio/ip/tcp.hpp>

#include "cloud/gateway/app.hpp"
#include "platform/listener.hpp"

namespace djt::cloud {

// Accepts connections on `acceptor` until it closes, as far as `connections` admits them; each
// connection is served as a coroutine.
asio::awaitable<void> accept_loop(App& app, asio::ip::tcp::acceptor& acceptor, ConnectionTable& connections);

}  // namespace djt::cloud
