#pragma once
// Helpers for the transport tests: a worker pool, running awaitables to completion, and
// streams of deterministic bytes.
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "p2p/net/endpoint.hpp"
#include "platform/runtime.hpp"

namespace djt::net::test {

// Runs `work` on the pool and waits for it (with a generous limit so a hang fails the test).
template <class T>
T run(Runtime& rt, asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // co_spawn wants a default-constructible result.
  auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(w);
  };
  auto future = asio::co_spawn(rt.workers(), wrapped(std::move(work)), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return std::move(*future.get());
}

inline std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> out(size);
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    auto v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return out;
}

inline EndpointOptions loopback_options(std::string relay = {}) {
  EndpointOptions o;
  o.bind_host = "127.0.0.1";
  o.use_relay = !relay.empty();
  o.relay = std::move(relay);
  o.connect_timeout = std::chrono::seconds(8);
  o.keep_alive = std::chrono::milliseconds(500);
  return o;
}

inline std::shared_ptr<Endpoint> bind(Runtime& rt, EndpointOptions o = loopback_options(),
                                      SecretKey key = generate_secret_key()) {
  auto ep = run(rt, Endpoint::bind(rt.workers().get_executor(), key, std::move(o)));
  if (!ep.ok()) {
    ADD_FAILURE() << ep.error();
    std::abort();
  }
  // The last copy closes the node and waits: a close merely posted would be dropped by a
  // runtime stopping right after, leaving the node's connections holding it forever.
  auto node = *ep;
  return std::shared_ptr<Endpoint>(node.get(), [node](Endpoint*) { node->close_and_wait(std::chrono::seconds(2)); });
}

// Reads the whole stream into memory.
inline asio::awaitable<Expected<std::vector<std::byte>>> read_all(Stream s) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(256 << 10);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::move(n).take_error();
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The echo protocol of the tests: each stream's bytes come back on the same stream.
inline const std::string echo_alpn = "djt-test/echo";

inline asio::awaitable<void> echo_handler(Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    auto data = co_await read_all(*s);
    if (!data) continue;
    if (!(co_await s->write(*data))) continue;
    (void)co_await s->finish();
  }
}

// Sends `data` on a new stream and returns what comes back.
inline asio::awaitable<Expected<std::vector<std::byte>>> echo_roundtrip(Connection conn,
                                                                         std::vector<std::byte> data) {
  auto s = co_await conn.open_stream();
  if (!s) co_return std::move(s).take_error();
  if (auto w = co_await s->write(data); !w) co_return std::move(w).take_error();
  if (auto f = co_await s->finish(); !f) co_return std::move(f).take_error();
  co_return co_await read_all(*s);
}

// A home router in front of a node: one outer address forwarding to the node. Closed, it
// drops everything (no mapping yet); opened, it carries datagrams both ways between the last
// outside sender and the node, and counts them. Retargeted, it stands for a node that
// restarted behind the same address.
class Gate {
 public:
  explicit Gate(asio::io_context& io)
      : outer_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        inner_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  ~Gate() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  UdpAddress address() const { return outer_.local_endpoint(); }
  void start(UdpAddress target) {
    target_ = target;
    thread_ = std::thread([this] { loop(); });
  }
  void open() { open_ = true; }
  void retarget(UdpAddress target) {
    std::lock_guard lock(mutex_);
    target_ = target;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void loop() {
    std::vector<std::uint8_t> buf(65536);
    UdpAddress client, from;
    bool have_client = false;
    boost::system::error_code ec;
    while (!stop_) {
      pollfd p[2] = {{outer_.native_handle(), POLLIN, 0}, {inner_.native_handle(), POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        auto n = outer_.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec && open_) {
          client = from;
          have_client = true;
          inner_.send_to(asio::buffer(buf.data(), n), target(), 0, ec);
          bytes_ += n;
        }
      }
      if (p[1].revents & POLLIN) {
        auto n = inner_.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec && open_ && have_client && from == target()) {
          outer_.send_to(asio::buffer(buf.data(), n), client, 0, ec);
          bytes_ += n;
        }
      }
    }
  }
  UdpAddress target() {
    std::lock_guard lock(mutex_);
    return target_;
  }
  asio::ip::udp::socket outer_, inner_;
  std::mutex mutex_;
  UdpAddress target_;
  std::atomic<bool> stop_{false}, open_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

}  // namespace djt::net::test
