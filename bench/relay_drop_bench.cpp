// What a relayed packet costs the relay's thread when it is forwarded, beside one dropped
// because its sender is over the rate: one node blasts 1200-byte packets at another through
// an in-process relay, first with no rate limit, then with 1 MiB/s. Prints CPU nanoseconds of
// the relay's thread per packet it handled. Figures, no limits.
//   djt_relay_drop_bench [seconds per phase (2)]
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "p2p/net/identity.hpp"
#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/wire.hpp"
#include "relay/relay_server.hpp"

namespace rw = djt::net::relay_wire;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads another thread's CPU clock, which stands still while that thread waits, so idle time
// between packets is not counted. The value is a running total: callers subtract two readings. The
// thread must not have been joined yet; a failed lookup gives 0.
double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A node with blocking socket calls: its `io` is there because the socket needs one and is never
// run. Port 0 lets the system pick a free port.
struct Client {
  asio::io_context io;
  asio::ip::udp::socket socket{io};
  asio::ip::udp::endpoint relay;
  explicit Client(asio::ip::udp::endpoint r) : relay(r) {
    socket.open(asio::ip::udp::v4());
    socket.bind({asio::ip::make_address("127.0.0.1"), 0});
    timeval tv{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // 70000 bytes exceed the largest UDP payload, so no datagram is cut short. A timeout or error
  // makes recv return -1, which comes back as an empty buffer.
  Bytes receive() {
    Bytes buf(70000);
    const auto n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  // Three steps: a hello with the public key at bytes 1 to 32, zero-padded to the minimum size;
  // the relay's challenge; then a signature over nonce, issue time and key. Nonce and time are
  // echoed unchanged, since the signature covers them. A timeout fails the length test.
  bool authenticate(const djt::net::SecretKey& key) {
    const auto id = djt::net::public_key(key);
    Bytes hello(rw::min_hello_size, 0);
    hello[0] = rw::hello;
    std::copy(id.bytes.begin(), id.bytes.end(), hello.begin() + 1);
    socket.send_to(asio::buffer(hello), relay);
    const auto challenge = receive();
    if (challenge.size() != rw::challenge_size) return false;
    djt::net::wire::Reader in(challenge);
    in.u8();
    std::array<std::uint8_t, 32> nonce{};
    in.bytes(nonce);
    const auto issued = in.u64();
    djt::net::wire::Writer w;
    w.u8(rw::auth);
    w.bytes(id.bytes);
    w.bytes(nonce);
    w.u64(issued);
    w.bytes(djt::net::sign(key, rw::auth_message(nonce, issued, id)));
    socket.send_to(asio::buffer(w.data()), relay);
    const auto ok = receive();
    return !ok.empty() && ok[0] == rw::auth_ok;
  }
};

struct Phase {
  double cpu = 0;
  djt::relay::RelayStats stats;
};

// Starts a relay on a free loopback port and runs its loop on a thread of its own, so that this
// thread's CPU clock holds the relay's work and not the sender's.
Phase run(std::uint64_t rate, double seconds) {
  asio::io_context io(1);
  djt::relay::RelayOptions options;
  options.listen = {asio::ip::make_address("127.0.0.1"), 0};
  options.rate_bytes_per_second = rate;
  auto server = djt::relay::RelayServer::start(io, options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    std::exit(1);
  }
  std::thread thread([&] { io.run(); });
  // The relay's loop must already be running here, because authenticate() blocks until the relay
  // answers.
  Client a((*server)->local()), b((*server)->local());
  const auto kb = djt::net::generate_secret_key();
  if (!a.authenticate(djt::net::generate_secret_key()) || !b.authenticate(kb)) {
    std::fprintf(stderr, "authentication failed\n");
    std::exit(1);
  }
  // One type byte, the 32-byte key of the receiver and 1200 bytes of payload: 1233 bytes in all.
  Bytes packet(1 + 32 + 1200, 0xab);
  packet[0] = rw::send;
  const auto to = djt::net::public_key(kb);
  std::copy(to.bytes.begin(), to.bytes.end(), packet.begin() + 1);
  // b drains what reaches it, so that its socket never pushes back on the relay.
  std::atomic<bool> done{false};
  // The 100 ms timeout lets the loop look at `done` again when no packet comes; otherwise join()
  // below could wait forever.
  std::thread drain([&] {
    std::vector<std::uint8_t> buf(70000);
    timeval tv{0, 100000};
    ::setsockopt(b.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!done) (void)::recv(b.socket.native_handle(), buf.data(), buf.size(), 0);
  });
  // Taken after both handshakes, so their signature work stays out of the figure.
  const double cpu0 = thread_cpu_seconds(thread.native_handle());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end)
    for (int i = 0; i < 64; ++i) (void)::sendto(a.socket.native_handle(), packet.data(), packet.size(), 0,
                                                a.relay.data(), static_cast<socklen_t>(a.relay.size()));
  // Let the relay finish what is queued before the CPU is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Phase out;
  // Must come before the join: a joined thread's handle no longer gives a clock.
  out.cpu = thread_cpu_seconds(thread.native_handle()) - cpu0;
  done = true;
  drain.join();
  // Runs on the relay's own thread, so reading the counters does not race with its handlers.
  // io.stop() ends run(), and the join then makes `out.stats` readable here.
  asio::post(io, [&] {
    out.stats = (*server)->stats();
    (*server)->stop();
    io.stop();
  });
  thread.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const auto forwarded = run(0, seconds);
  const auto dropped = run(1u << 20, seconds);
  // Seconds to nanoseconds per packet: 0.5 s over 250,000 packets gives 2000. No packets gives 0
  // instead of a division by zero.
  const auto per = [](const Phase& p, std::uint64_t n) { return n ? p.cpu * 1e9 / static_cast<double>(n) : 0.0; };
  const auto handled_f = forwarded.stats.forwarded_packets + forwarded.stats.dropped;
  const auto handled_d = dropped.stats.forwarded_packets + dropped.stats.dropped;
  std::printf("forwarded: %llu packets handled (%llu forwarded), relay thread %.3f s CPU, %.0f ns per packet\n",
              static_cast<unsigned long long>(handled_f), static_cast<unsigned long long>(forwarded.stats.forwarded_packets),
              forwarded.cpu, per(forwarded, handled_f));
  std::printf("over rate: %llu packets handled (%llu dropped), relay thread %.3f s CPU, %.0f ns per packet\n",
              static_cast<unsigned long long>(handled_d), static_cast<unsigned long long>(dropped.stats.dropped),
              dropped.cpu, per(dropped, handled_d));
  return 0;
}
