// tarsels-relay: the peer network's relay and discovery server.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "djt/settings.hpp"
#include "platform/host_port.hpp"
#include "relay/relay_server.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: tarsels-relay [--listen HOST:PORT] [--rate-mib N] [--max-sessions N]\n"
               "                     [--max-sessions-per-address N]\n"
               "  --listen HOST:PORT  UDP address to serve; HOST may be a name (default %s)\n"
               "  --rate-mib N        MiB per second each node may relay, 0 = no limit (default 100)\n"
               "  --max-sessions N    nodes served at once (default 20000)\n"
               "  --max-sessions-per-address N\n"
               "                      nodes served at once from one IP address (default 64)\n",
               djt::settings::p2p_relay);
}

// A numeric host as it is; a name through the system resolver, preferring IPv4 as nodes bind
// IPv4 sockets by default and resolve the relay's name to an address of their own family.
std::optional<djt::relay::UdpAddress> resolve_listen(boost::asio::io_context& io, const djt::HostPort& at,
                                                     std::string& error) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  // A numeric host needs no resolver, so the relay can start without working DNS.
  auto numeric = ip::make_address(at.host, ec);
  if (!ec) return djt::relay::UdpAddress(numeric, at.port);
  ip::udp::resolver resolver(io);
  auto results = resolver.resolve(at.host, std::to_string(at.port), ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) {
    error = ec ? ec.message() : "no address";
    return std::nullopt;
  }
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint();
  // No IPv4 address was among the results; the check above ensures there is at least one entry.
  return results.begin()->endpoint();
}

}  // namespace

// Options come first, then the address, then the server, and io.run() holds the thread until a
// signal arrives. Exit status 2 means a bad argument or an unresolvable address, 1 that the server
// could not start, and 0 follows --help or an orderly stop.
int main(int argc, char** argv) {
  djt::relay::RelayOptions options;
  std::string listen = djt::settings::p2p_relay;
  // A whole number of at most `digits` digits, at least `min`.
  auto number = [](const std::string& name, const std::string& value, std::size_t digits,
                   unsigned long long min) -> std::optional<unsigned long long> {
    // std::stoull throws on text without digits and on values out of range, so it runs only after
    // both have been ruled out. With digits = 9 and min = 1, "999999999" passes while "0", "+5"
    // and "1000000000" are refused.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > digits ||
        std::stoull(value) < min) {
      std::fprintf(stderr, "tarsels-relay: invalid %s %s\n", name.c_str(), value.c_str());
      return std::nullopt;
    }
    return std::stoull(value);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const bool takes_value = arg == "--listen" || arg == "--rate-mib" || arg == "--max-sessions" ||
                             arg == "--max-sessions-per-address";
    // The next argument is taken as it stands, even if it looks like an option. An option left
    // without its value at the end of the line falls through to usage() and status 2.
    if (takes_value && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--listen") {
        listen = value;
      } else if (arg == "--rate-mib") {
        auto v = number(arg, value, 6, 0);
        if (!v) return 2;
        // MiB to bytes: 100 becomes 104857600. Six digits at most keep the shift far from
        // overflow, and 0 stays 0, which turns the limit off in spend().
        options.rate_bytes_per_second = *v << 20;
      } else if (arg == "--max-sessions") {
        auto v = number(arg, value, 9, 1);
        if (!v) return 2;
        options.max_sessions = *v;
      } else {
        auto v = number(arg, value, 9, 1);
        if (!v) return 2;
        options.max_sessions_per_address = *v;
      }
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  const auto requested = djt::parse_host_port(listen, djt::AnyPort::allowed);
  if (!requested) {
    std::fprintf(stderr, "tarsels-relay: invalid listen address %s: %s\n", listen.c_str(), requested.error().c_str());
    return 2;
  }
  // The hint 1 tells Asio that one thread runs this context, which the server's unlocked tables
  // rely on.
  boost::asio::io_context io(1);
  std::string error;
  auto address = resolve_listen(io, *requested, error);
  if (!address) {
    std::fprintf(stderr, "tarsels-relay: cannot resolve listen address %s: %s\n", listen.c_str(),
                 error.c_str());
    return 2;
  }
  options.listen = *address;
  auto server = djt::relay::RelayServer::start(io, options);
  if (!server) {
    std::fprintf(stderr, "tarsels-relay: %s\n", server.error().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The captured references stay valid because run() is called in this same scope. io.stop() makes
  // it return without waiting for remaining handlers.
  signals.async_wait([&](boost::system::error_code, int) {
    (*server)->stop();
    io.stop();
  });
  // Read back from the bound socket, so with port 0 the message shows the port the system chose.
  auto at = (*server)->local();
  std::fprintf(stderr, "tarsels-relay listening on udp %s:%u\n", at.address().to_string().c_str(),
               at.port());
  std::fflush(stderr);
  io.run();
  return 0;
}
