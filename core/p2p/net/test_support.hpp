#pragma once
// Helpers for the transport tests: a worker pool, running awaitables to completion, and
// streams of deterministic bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <random>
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
  return *ep;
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

}  // namespace djt::net::test
