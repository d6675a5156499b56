// tarsels-relay: the peer network's relay and discovery server.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "djt/settings.hpp"
#include "relay/relay_server.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: tarsels-relay [--listen HOST:PORT] [--rate-mib N]\n"
               "  --listen HOST:PORT  UDP address to serve (default %s)\n"
               "  --rate-mib N        MiB per second each node may relay, 0 = no limit (default 100)\n",
               djt::settings::p2p_relay);
}

bool parse_listen(const std::string& text, djt::relay::UdpAddress& out) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || text.size() < close + 3 || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long p = std::stoul(port);
  if (p > 65535) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  out = {address, static_cast<unsigned short>(p)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  djt::relay::RelayOptions options;
  std::string listen = djt::settings::p2p_relay;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--rate-mib") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--listen") {
        listen = value;
      } else {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
            value.size() > 6) {
          std::fprintf(stderr, "tarsels-relay: invalid --rate-mib %s\n", value.c_str());
          return 2;
        }
        options.rate_bytes_per_second = std::stoull(value) << 20;
      }
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (!parse_listen(listen, options.listen)) {
    std::fprintf(stderr, "tarsels-relay: invalid listen address %s (HOST:PORT, numeric host)\n",
                 listen.c_str());
    return 2;
  }
  boost::asio::io_context io(1);
  auto server = djt::relay::RelayServer::start(io, options);
  if (!server) {
    std::fprintf(stderr, "tarsels-relay: %s\n", server.error().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    (*server)->stop();
    io.stop();
  });
  auto at = (*server)->local();
  std::fprintf(stderr, "tarsels-relay listening on udp %s:%u\n", at.address().to_string().c_str(),
               at.port());
  std::fflush(stderr);
  io.run();
  return 0;
}
