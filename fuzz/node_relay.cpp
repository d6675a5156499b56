// Fuzz target: a node's handling of datagrams from its relay's address. A real endpoint with
// an authenticated relay session, a published record, a dial through the relay and a pending
// discovery lookup gets each input as if the relay had sent it (and once more carrying the
// pending lookup's request id). Besides not crashing: only frames of their exact shape act
// (answer a challenge, change the session, complete a request, show the relay alive), and the
// node sends packets only towards nodes the relay named.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "p2p/net/detail.hpp"
#include "fuzz/datagrams.hpp"
#include "fuzz/fuzz_target.hpp"
#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/wire.hpp"

namespace {

using namespace djt;
using namespace djt::net;
namespace rw = relay_wire;
using Bytes = std::vector<std::uint8_t>;
using detail::Clock;

const std::string alpn = "djt-fuzz/any";

SecretKey fixed_key(std::uint8_t salt) {
  SecretKey k{};
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i * 3 + salt);
  return k;
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fault: %s\n", what);
  std::abort();
}

// The shapes of the relay's frames to a node; everything else must be ignored.
bool well_formed(const Bytes& f) {
  if (f.empty()) return false;
  switch (f[0]) {
    case rw::recv: return f.size() >= 1 + 32 + 1;
    case rw::challenge: return f.size() == 1 + 32 + 8;
    case rw::auth_ok: return (f.size() == 1 + 1 + 4 + 2 && f[1] == 4) || (f.size() == 1 + 1 + 16 + 2 && f[1] == 6);
    case rw::not_authed: return f.size() == 1;
    case rw::auth_refused: return f.size() >= 2 && f.size() <= 1 + 200;
    case rw::pong: return f.size() == 1 + 8;
    case rw::publish_ok:
    case rw::not_found: return f.size() == 1 + 4;
    case rw::refused:
    case rw::found: return f.size() >= 1 + 4;
    case rw::punch:
      return (f.size() == 1 + 32 + 1 + 4 + 2 && f[33] == 4) || (f.size() == 1 + 32 + 1 + 16 + 2 && f[33] == 6);
    default: return false;
  }
}

bool is_reply(std::uint8_t type) {
  return type == rw::publish_ok || type == rw::refused || type == rw::found || type == rw::not_found;
}

std::uint32_t request_id(const Bytes& f) {
  wire::Reader in(f);
  in.u8();
  return in.u32();
}

struct Lookup {
  bool done = false;
  std::optional<Expected<NodeRecord>> result;
  std::uint32_t id = 0;
};

struct World {
  asio::io_context io;
  asio::ip::udp::socket relay{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<detail::EndpointCore> node;
  SecretKey wanted_key = fixed_key(3);
  NodeId wanted = public_key(wanted_key);  // what the pending lookup asks for
  std::set<NodeId> named;                   // sources the relay named: the only destinations
  std::shared_ptr<Lookup> lookup;
  Bytes initial;                            // a real client Initial, from the dial

  World() {
    relay.non_blocking(true);
    EndpointOptions o;
    o.bind_host = "127.0.0.1";
    o.relay = "127.0.0.1:" + std::to_string(relay.local_endpoint().port());
    o.keep_alive = std::chrono::hours(1);
    o.record_refresh = std::chrono::hours(1);
    o.connect_timeout = std::chrono::seconds(2);
    node = std::make_shared<detail::EndpointCore>(io.get_executor(), fixed_key(1), o);
    auto tls = TlsIdentity::create(node->key);
    if (!tls) fault("tls");
    node->tls = *tls;
    if (!node->open_socket()) fault("socket");
    node->set_handler(alpn, [](Connection c) -> asio::awaitable<void> { co_await c.closed(); });
    node->start();

    // The session: hello, challenge, auth, auth_ok, then the record is published.
    wait_for(rw::hello);
    wire::Writer ch;
    ch.u8(rw::challenge);
    ch.bytes(Bytes(32, 0x5a));
    ch.u64(unix_now_ms());
    feed(ch.take());
    wait_for(rw::auth);
    wire::Writer ok;
    ok.u8(rw::auth_ok);
    ok.address({asio::ip::make_address("198.51.100.7"), 4000});
    feed(ok.take());
    auto publish = wait_for(rw::publish);
    wire::Writer done;
    done.u8(rw::publish_ok);
    done.u32(request_id(publish));
    feed(done.take());
    if (!node->relay.authed || !node->relay.record_published) fault("session not set up");

    // A dial through the relay to an unknown node: its Initial is a seed.
    const NodeId dialled = public_key(fixed_key(2));
    named.insert(dialled);
    asio::co_spawn(node->strand, [n = node, dialled]() -> asio::awaitable<void> {
      NodeAddr addr{dialled, {}, true};  // named: GCC 12 mangles temporaries passed to coroutines
      (void)co_await n->dial(std::move(addr), alpn);
    }, asio::detached);
    auto lookup_frame = wait_for(rw::lookup);
    wire::Writer nf;
    nf.u8(rw::not_found);
    nf.u32(request_id(lookup_frame));
    feed(nf.take());
    auto sent = wait_for(rw::send);
    initial.assign(sent.begin() + 33, sent.end());
    start_lookup();
  }

  // Runs what is ready without waiting.
  void pump() {
    if (io.stopped()) io.restart();
    while (io.poll() > 0) {
    }
  }

  void feed(const Bytes& frame) {
    node->handle_datagram(frame, *node->relay.addr);
    pump();
  }

  std::vector<Bytes> drain() { return fuzz::drain_datagrams(relay, rw::max_datagram); }

  // Runs the node until it sends the relay a frame of `type` (others are dropped).
  Bytes wait_for(std::uint8_t type) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(5));
      for (auto& f : drain())
        if (!f.empty() && f[0] == type) return f;
    }
    fault("node never sent the expected frame");
  }

  void start_lookup() {
    lookup = std::make_shared<Lookup>();
    asio::co_spawn(node->strand, [n = node, l = lookup, id = wanted]() -> asio::awaitable<void> {
      l->result.emplace(co_await n->lookup(id, Clock::now() + std::chrono::hours(1)));
      l->done = true;
    }, asio::detached);
    lookup->id = request_id(wait_for(rw::lookup));
  }

  void check(const Bytes& input) {
    const bool shaped = well_formed(input);
    const std::uint8_t type = input.empty() ? 0 : input[0];
    // The same session before every input.
    node->relay.authed = true;
    node->relay.last_heard = Clock::time_point{};
    const auto observed = node->relay.observed;
    const bool lookup_pending = !lookup->done;
    if (shaped && type == rw::recv) {
      NodeId src;
      std::memcpy(src.bytes.data(), input.data() + 1, 32);
      named.insert(src);
    }

    feed(input);
    auto out = drain();

    if ((node->relay.last_heard != Clock::time_point{}) != shaped)
      fault("relay liveness from a frame of the wrong shape (or none from a right one)");

    int auths = 0;
    for (auto& f : out) {
      if (f.empty()) continue;
      if (f[0] == rw::auth) {
        ++auths;
        wire::Reader in(f);
        in.u8();
        NodeId id;
        std::array<std::uint8_t, 32> nonce{};
        Signature sig{};
        in.bytes(id.bytes);
        in.bytes(nonce);
        auto issued = in.u64();
        in.bytes(sig);
        if (!in.done() || id != node->id || std::memcmp(nonce.data(), input.data() + 1, 32) != 0 ||
            std::memcmp(input.data() + 33, f.data() + 65, 8) != 0 ||
            !verify(id, rw::auth_message(nonce, issued, id), sig))
          fault("bad answer to a challenge");
      } else if (f[0] == rw::send) {
        NodeId to;
        if (f.size() < 34) fault("empty packet through the relay");
        std::memcpy(to.bytes.data(), f.data() + 1, 32);
        if (!named.contains(to)) fault("packet for a node the relay never named");
      }
    }
    if (auths != (shaped && type == rw::challenge ? 1 : 0)) fault("challenge answered wrongly");

    if (shaped && type == rw::auth_ok) {
      wire::Reader in(input);
      in.u8();
      if (!node->relay.authed || node->relay.observed != in.address()) fault("auth_ok not taken");
    } else if (shaped && type == rw::not_authed) {
      if (node->relay.authed) fault("not_authed ignored");
    } else if (!node->relay.authed || node->relay.observed != observed) {
      fault("session changed by another frame");
    }

    if (lookup_pending && lookup->done) {
      if (!shaped || !is_reply(type)) fault("request completed by a frame of the wrong shape");
      if (lookup->result && *lookup->result && (*lookup->result)->node != wanted)
        fault("lookup returned another node's record");
    }
    if (lookup->done) start_lookup();
  }
};

World* world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = *world;
  Bytes input(data, data + std::min(size, rw::max_datagram));
  w.check(input);
  if (input.size() >= 5 && is_reply(input[0]) && !w.lookup->done) {
    // Addressed to the request waiting for an answer.
    const auto id = w.lookup->id;
    for (int i = 0; i < 4; ++i) input[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    w.check(input);
  }
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  auto& w = *world;
  std::vector<Bytes> out;
  wire::Writer f;
  f.u8(rw::challenge);
  f.bytes(Bytes(32, 7));
  f.u64(unix_now_ms());
  out.push_back(f.take());
  f.u8(rw::auth_ok);
  f.address({asio::ip::make_address("203.0.113.9"), 5000});
  out.push_back(f.take());
  f.u8(rw::auth_ok);
  f.address({asio::ip::make_address("2001:db8::9"), 5000});
  out.push_back(f.take());
  out.push_back({rw::not_authed});
  out.push_back({rw::auth_refused, 'r', 'e', 'l', 'a', 'y', ' ', 'f', 'u', 'l', 'l'});
  f.u8(rw::pong);
  f.u64(99);
  out.push_back(f.take());
  for (auto type : {rw::publish_ok, rw::not_found}) {
    f.u8(type);
    f.u32(1);
    out.push_back(f.take());
  }
  f.u8(rw::refused);
  f.u32(1);
  f.bytes(Bytes{'s', 't', 'a', 'l', 'e'});
  out.push_back(f.take());
  f.u8(rw::found);
  f.u32(1);
  f.bytes(encode_record(make_record(w.wanted_key, "127.0.0.1:3340",
                                    {UdpAddress(asio::ip::make_address("192.0.2.1"), 7)}, unix_now_ms())));
  out.push_back(f.take());
  const NodeId peer = public_key(fixed_key(4));
  f.u8(rw::recv);
  f.bytes(peer.bytes);
  f.bytes(w.initial);
  out.push_back(f.take());
  f.u8(rw::recv);  // a path MTU probe
  f.bytes(peer.bytes);
  Bytes probe(1300, 0);
  probe[1] = 0x50;
  f.bytes(probe);
  out.push_back(f.take());
  const NodeId dialled = public_key(fixed_key(2));
  f.u8(rw::punch);  // a rendezvous with the node being dialled, and with a stranger
  f.bytes(dialled.bytes);
  f.address({asio::ip::make_address("203.0.113.20"), 6000});
  out.push_back(f.take());
  f.u8(rw::punch);
  f.bytes(peer.bytes);
  f.address({asio::ip::make_address("2001:db8::20"), 6000});
  out.push_back(f.take());
  f.u8(rw::recv);  // a go-ahead to move to the direct path
  f.bytes(dialled.bytes);
  f.u8(0x00);
  f.u8(0x47);
  out.push_back(f.take());
  f.u8(rw::recv);  // a short-header packet for no connection
  f.bytes(peer.bytes);
  Bytes shorthdr(80, 0x33);
  shorthdr[0] = 0x43;
  f.bytes(shorthdr);
  out.push_back(f.take());
  return out;
}
}  // namespace djt::fuzz
