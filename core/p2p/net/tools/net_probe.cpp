// djt-net-probe: a node on the peer network for benchmarks and cross-namespace tests.
//   djt-net-probe serve [--bind HOST] [--port N] [--relay HOST:PORT] [--no-relay]
//                       [--advertise IP:PORT]... [--keep-alive-ms N]
//       prints "node <id> <address>" once bound (and "ready" once the relay session is up),
//       then counts the bytes of every stream opened to it and answers with the count.
//   djt-net-probe send --to ID [--addr IP:PORT]... [--relay HOST:PORT] [--no-relay]
//                      [--bytes N] [--bind HOST] [--timeout-ms N]
//       sends N bytes (default 1 GiB) on one stream and prints the throughput.
//   djt-net-probe fetch --to ID [same options as send]
//       downloads N bytes from a serving node on one stream (the direction of a download:
//       the dialler receives), checks every byte, and prints the throughput, whether and when
//       the connection left the relay, and the throughput before and after.
//   Both take --threads N: worker threads of the node's runtime (default 1, one per process
//   like the TCP reference; the desktop program runs one per core).
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/net/endpoint.hpp"
#include "platform/host_port.hpp"
#include "platform/runtime.hpp"

using namespace djt;
using namespace djt::net;

namespace {

const std::string sink_alpn = "djt-bench/sink";
const std::string source_alpn = "djt-bench/source";

// The bytes the source sends: each 8-byte word a function of its offset, so the reader checks
// every byte and a lost, repeated or reordered piece shows.
std::uint64_t word_at(std::uint64_t index) {
  std::uint64_t z = index + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void fill_pattern(std::span<std::byte> out, std::uint64_t offset) {
  for (std::size_t i = 0; i < out.size();) {
    std::uint64_t at = offset + i, w = word_at(at / 8);
    std::size_t in_word = at % 8, n = std::min<std::size_t>(8 - in_word, out.size() - i);
    std::memcpy(out.data() + i, reinterpret_cast<const std::byte*>(&w) + in_word, n);
    i += n;
  }
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool parse_address(const std::string& text, UdpAddress& out) {
  const auto parsed = djt::parse_host_port(text, djt::AnyPort::allowed);
  if (!parsed) return false;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(parsed->host, ec);
  if (ec) return false;
  out = UdpAddress(a, parsed->port);
  return true;
}

asio::awaitable<void> sink(Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    std::vector<std::byte> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    std::byte answer[8];
    for (int i = 0; i < 8; ++i) answer[i] = static_cast<std::byte>(total >> (56 - 8 * i));
    (void)co_await s->write(answer);
    (void)co_await s->finish();
    std::fprintf(stderr, "received %llu bytes%s\n", static_cast<unsigned long long>(total),
                 conn.relayed() ? " (relayed)" : "");
  }
}

// Answers a request of 8 bytes (a count) with that many pattern bytes.
asio::awaitable<void> source(Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    std::array<std::byte, 8> request{};
    if (!co_await s->read_exact(request)) continue;
    std::uint64_t left = 0;
    for (auto b : request) left = left << 8 | static_cast<std::uint8_t>(b);
    std::vector<std::byte> buf(1 << 20);
    std::uint64_t offset = 0;
    bool ok = true;
    while (ok && left > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      fill_pattern({buf.data(), n}, offset);
      ok = static_cast<bool>(co_await s->write({buf.data(), n}));
      offset += n;
      left -= n;
    }
    if (ok) (void)co_await s->finish();
  }
}

struct FetchReport {
  std::uint64_t bytes = 0;
  bool started_relayed = false, ended_relayed = false;
  // Time from the connection's start to its move off the relay, and the bytes read by then.
  std::optional<double> switch_seconds;
  std::uint64_t bytes_at_switch = 0;
  double seconds = 0;
  double dial_seconds = 0;  // the dial by node id, before the connection's start
};

asio::awaitable<Expected<FetchReport>> fetch(std::shared_ptr<Endpoint> ep, NodeAddr from,
                                             std::uint64_t bytes) {
  FetchReport r;
  const auto dialled = std::chrono::steady_clock::now();
  auto conn = co_await ep->connect(from, source_alpn);
  if (!conn) co_return std::move(conn).take_error();
  const auto t0 = std::chrono::steady_clock::now();
  r.dial_seconds = std::chrono::duration<double>(t0 - dialled).count();
  r.started_relayed = conn->relayed();
  auto s = co_await conn->open_stream();
  if (!s) co_return std::move(s).take_error();
  std::array<std::byte, 8> request;
  for (int i = 0; i < 8; ++i) request[i] = static_cast<std::byte>(bytes >> (56 - 8 * i));
  if (auto w = co_await s->write(request); !w) co_return std::move(w).take_error();
  if (auto f = co_await s->finish(); !f) co_return std::move(f).take_error();
  std::vector<std::byte> buf(1 << 20), expected(1 << 20);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::move(n).take_error();
    if (*n == 0) break;
    fill_pattern({expected.data(), *n}, r.bytes);
    if (std::memcmp(buf.data(), expected.data(), *n) != 0)
      co_return fail("wrong bytes at offset " + std::to_string(r.bytes));
    r.bytes += *n;
    if (r.started_relayed && !r.switch_seconds && !conn->relayed()) {
      r.switch_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      r.bytes_at_switch = r.bytes;
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.ended_relayed = conn->relayed();
  co_return r;
}

template <class T>
T wait(Runtime& rt, asio::awaitable<T> work) {
  auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(w);
  };
  return std::move(*asio::co_spawn(rt.workers(), wrapped(std::move(work)), asio::use_future).get());
}

asio::awaitable<Expected<std::uint64_t>> send(std::shared_ptr<Endpoint> ep, NodeAddr to,
                                              std::uint64_t bytes, bool* relayed) {
  auto conn = co_await ep->connect(to, sink_alpn);
  if (!conn) co_return std::move(conn).take_error();
  *relayed = conn->relayed();
  auto s = co_await conn->open_stream();
  if (!s) co_return std::move(s).take_error();
  std::vector<std::byte> buf(1 << 20);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::byte>(i * 131);
  std::uint64_t left = bytes;
  while (left > 0) {
    auto n = std::min<std::uint64_t>(left, buf.size());
    auto w = co_await s->write({buf.data(), static_cast<std::size_t>(n)});
    if (!w) co_return std::move(w).take_error();
    left -= n;
  }
  if (auto f = co_await s->finish(); !f) co_return std::move(f).take_error();
  std::array<std::byte, 8> answer{};
  if (auto r = co_await s->read_exact(answer); !r) co_return std::move(r).take_error();
  std::uint64_t count = 0;
  for (auto b : answer) count = count << 8 | static_cast<std::uint8_t>(b);
  *relayed = conn->relayed();
  co_return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: djt-net-probe serve|send [options]\n");
    return 2;
  }
  std::string mode = argv[1];
  EndpointOptions options;
  options.bind_host = "127.0.0.1";
  std::vector<UdpAddress> advertised, addrs;
  std::string to;
  std::uint64_t bytes = 1ull << 30;
  unsigned threads = 1;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    UdpAddress parsed;
    if (a == "--bind") options.bind_host = next();
    else if (a == "--port") options.udp_port = static_cast<std::uint16_t>(std::stoul(next()));
    else if (a == "--relay") options.relay = next();
    else if (a == "--no-relay") options.use_relay = false;
    else if (a == "--advertise" && parse_address(next(), parsed)) advertised.push_back(parsed);
    else if (a == "--advertise-none") options.advertised = std::vector<UdpAddress>{};
    else if (a == "--addr" && parse_address(next(), parsed)) addrs.push_back(parsed);
    else if (a == "--to") to = next();
    else if (a == "--bytes") bytes = std::stoull(next());
    else if (a == "--threads") {
      threads = static_cast<unsigned>(std::stoul(next()));
      if (threads == 0 || threads > 64) {
        std::fprintf(stderr, "--threads: 1 to 64\n");
        return 2;
      }
    }
    else if (a == "--keep-alive-ms") options.keep_alive = std::chrono::milliseconds(std::stoul(next()));
    else if (a == "--timeout-ms") options.connect_timeout = std::chrono::milliseconds(std::stoul(next()));
    else {
      std::fprintf(stderr, "bad argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!advertised.empty()) options.advertised = advertised;
  Runtime rt(threads, 1);
  auto ep = wait(rt, Endpoint::bind(rt.workers().get_executor(), generate_secret_key(), options));
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().c_str());
    return 1;
  }
  auto endpoint = *ep;
  // Closed in order before the runtime stops: a wait parked inside the endpoint holds the
  // endpoint, and one the runtime merely abandons is never freed.
  struct CloseFirst {
    std::shared_ptr<Endpoint> endpoint;
    ~CloseFirst() { endpoint->close_and_wait(std::chrono::seconds(2)); }
  } close_first{endpoint};
  if (mode == "serve") {
    endpoint->accept(sink_alpn, sink);
    endpoint->accept(source_alpn, source);
    auto at = endpoint->local_address();
    std::printf("node %s %s:%u\n", endpoint->node_id().to_hex().c_str(),
                at.address().to_string().c_str(), at.port());
    std::fflush(stdout);
    if (options.use_relay) {
      auto ready = wait(rt, endpoint->wait_relay_ready(std::chrono::seconds(20)));
      if (!ready) std::fprintf(stderr, "relay: %s\n", ready.error().c_str());
      else std::printf("ready\n");
      std::fflush(stdout);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode != "send" && mode != "fetch") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  auto id = NodeId::parse(to);
  if (!id) {
    std::fprintf(stderr, "--to: %s\n", id.error().c_str());
    return 2;
  }
  if (options.use_relay) (void)wait(rt, endpoint->wait_relay_ready(std::chrono::seconds(10)));
  if (mode == "fetch") {
    auto got = wait(rt, fetch(endpoint, NodeAddr{*id, addrs, options.use_relay}, bytes));
    if (!got) {
      std::fprintf(stderr, "fetch: %s\n", got.error().c_str());
      return 1;
    }
    if (got->bytes != bytes) {
      std::fprintf(stderr, "fetch: got %llu bytes of %llu\n",
                   static_cast<unsigned long long>(got->bytes), static_cast<unsigned long long>(bytes));
      return 1;
    }
    const double mib = 1 << 20;
    std::printf("bytes=%llu seconds=%.3f mib_per_s=%.1f path=%s dial_ms=%.0f started=%s",
                static_cast<unsigned long long>(bytes), got->seconds,
                static_cast<double>(bytes) / mib / got->seconds,
                got->ended_relayed ? "relay" : "direct", got->dial_seconds * 1000,
                got->started_relayed ? "relay" : "direct");
    if (got->switch_seconds) {
      const double before = *got->switch_seconds, after = got->seconds - before;
      std::printf(" switch_ms=%.0f bytes_before_switch=%llu relayed_mib_per_s=%.1f direct_mib_per_s=%.1f",
                  before * 1000, static_cast<unsigned long long>(got->bytes_at_switch),
                  static_cast<double>(got->bytes_at_switch) / mib / before,
                  after > 0 ? static_cast<double>(bytes - got->bytes_at_switch) / mib / after : 0.0);
    }
    std::printf("\n");
    return 0;
  }
  {  // send
    bool relayed = false;
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto got = wait(rt, send(endpoint, NodeAddr{*id, addrs, options.use_relay}, bytes, &relayed));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    if (!got) {
      std::fprintf(stderr, "send: %s\n", got.error().c_str());
      return 1;
    }
    if (*got != bytes) {
      std::fprintf(stderr, "send: peer counted %llu bytes of %llu\n",
                   static_cast<unsigned long long>(*got), static_cast<unsigned long long>(bytes));
      return 1;
    }
    double gib = static_cast<double>(bytes) / (1 << 30);
    std::printf("bytes=%llu seconds=%.3f mib_per_s=%.1f sender_cpu_s_per_gib=%.2f path=%s\n",
                static_cast<unsigned long long>(bytes), secs,
                static_cast<double>(bytes) / (1 << 20) / secs, cpu / gib, relayed ? "relay" : "direct");
    return 0;
  }
}
