// Fuzz target: the relay's frame parser. Each input arrives once from an authenticated node
// (with a published record and a second node to forward to) and once from a stranger.
// Besides not crashing: only the authenticated sender's frames are forwarded, always with its
// own id as the source; a rendezvous reaches the named node with the sender's id and address
// and answers the sender with no more bytes than it sent; and a stranger gets nothing but
// authentication frames back, none larger than what it sent.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/datagrams.hpp"
#include "fuzz/fuzz_target.hpp"
#include "p2p/net/relay_protocol.hpp"
#include "p2p/net/wire.hpp"
#include "relay/relay_server.hpp"

namespace {

using namespace djt;
using relay::UdpAddress;
namespace asio = boost::asio;
namespace rw = net::relay_wire;
using Bytes = std::vector<std::uint8_t>;

struct Node {
  explicit Node(asio::io_context& io, std::uint8_t salt)
      : socket(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    socket.non_blocking(true);
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i + salt);
    id = net::public_key(key);
  }
  UdpAddress address() const { return socket.local_endpoint(); }
  // Every datagram waiting on the socket.
  std::vector<Bytes> drain() { return fuzz::drain_datagrams(socket, rw::max_datagram); }
  asio::ip::udp::socket socket;
  net::SecretKey key;
  net::NodeId id;
};

struct World {
  asio::io_context io;
  std::unique_ptr<relay::RelayServer> server;
  std::unique_ptr<Node> sender, receiver, stranger;

  World() {
    relay::RelayOptions o;
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.rate_bytes_per_second = 1 << 20;  // small, so that the rate limit is reached too
    auto s = relay::RelayServer::start(io, o);
    if (!s) std::abort();
    server = std::move(*s);
    sender = std::make_unique<Node>(io, 1);
    receiver = std::make_unique<Node>(io, 2);
    stranger = std::make_unique<Node>(io, 3);
    authenticate(*sender);
    authenticate(*receiver);
    net::wire::Writer w;
    w.u8(rw::publish);
    w.u32(7);
    w.bytes(net::encode_record(net::make_record(sender->key, "127.0.0.1:3340",
                                                {sender->address()}, net::unix_now_ms())));
    feed(w.take(), *sender);
    if (sender->drain().empty()) std::abort();
  }

  void feed(Bytes frame, Node& from) { server->handle(frame, from.address()); }

  void authenticate(Node& n) {
    net::wire::Writer hello;
    hello.u8(rw::hello);
    hello.bytes(n.id.bytes);
    hello.bytes(Bytes(rw::min_hello_size - hello.data().size(), 0));
    feed(hello.take(), n);
    auto replies = n.drain();
    if (replies.size() != 1) std::abort();
    net::wire::Reader in(replies[0]);
    if (in.u8() != rw::challenge) std::abort();
    std::array<std::uint8_t, 32> nonce{};
    in.bytes(nonce);
    auto issued = in.u64();
    net::wire::Writer auth;
    auth.u8(rw::auth);
    auth.bytes(n.id.bytes);
    auth.bytes(nonce);
    auth.u64(issued);
    auth.bytes(net::sign(n.key, rw::auth_message(nonce, issued, n.id)));
    feed(auth.take(), n);
    replies = n.drain();
    if (replies.size() != 1 || replies[0][0] != rw::auth_ok) std::abort();
  }
};

World* world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World();
  return 0;
}

// [punch][id][address]: a rendezvous notice naming `node` at `at`.
bool is_notice(const Bytes& got, const Node& node) {
  net::wire::Writer n;
  n.u8(rw::punch);
  n.bytes(node.id.bytes);
  n.address(node.address());
  return got == n.data();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = *world;
  Bytes input(data, data + size);
  w.feed(input, *w.sender);
  const bool rendezvous = size >= rw::min_punch_request_size && data[0] == rw::punch_request &&
                          std::memcmp(data + 1, w.receiver->id.bytes.data(), 32) == 0;
  for (auto& got : w.receiver->drain()) {
    if (rendezvous && is_notice(got, *w.sender)) continue;
    // Forwarded: [recv][the sender's id][the same payload].
    if (got.size() != size || got.size() < 33 || got[0] != rw::recv ||
        std::memcmp(got.data() + 1, w.sender->id.bytes.data(), 32) != 0 ||
        std::memcmp(got.data() + 33, data + 33, size - 33) != 0)
      std::abort();
  }
  for (auto& got : w.sender->drain())
    if (!got.empty() && got[0] == rw::punch && (!rendezvous || !is_notice(got, *w.receiver) || got.size() > size))
      std::abort();
  w.feed(input, *w.stranger);
  // A stranger's address may be spoofed: nothing it draws is larger than what it sent.
  for (auto& got : w.stranger->drain())
    if (got.empty() || (got[0] != rw::not_authed && got[0] != rw::challenge) || got.size() > size)
      std::abort();
  if (!w.receiver->drain().empty()) std::abort();  // nothing forwarded for a stranger
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  auto& w = *world;
  std::vector<Bytes> out;
  net::wire::Writer f;
  f.u8(rw::send);
  f.bytes(w.receiver->id.bytes);
  f.bytes(Bytes(1200, 0x41));
  out.push_back(f.take());
  f.u8(rw::hello);
  f.bytes(w.sender->id.bytes);
  f.bytes(Bytes(rw::min_hello_size - 33, 0));
  out.push_back(f.take());
  f.u8(rw::auth);
  f.bytes(w.sender->id.bytes);
  f.bytes(Bytes(32 + 8 + 64, 0));
  out.push_back(f.take());
  f.u8(rw::ping);
  f.u64(42);
  out.push_back(f.take());
  f.u8(rw::lookup);
  f.u32(9);
  f.bytes(w.sender->id.bytes);
  out.push_back(f.take());
  f.u8(rw::punch_request);
  f.bytes(w.receiver->id.bytes);
  f.bytes(Bytes(rw::min_punch_request_size - 33, 0));
  out.push_back(f.take());
  f.u8(rw::punch_request);  // a node with no session
  f.bytes(w.stranger->id.bytes);
  f.bytes(Bytes(rw::min_punch_request_size - 33, 0));
  out.push_back(f.take());
  f.u8(rw::publish);
  f.u32(10);
  f.bytes(net::encode_record(net::make_record(w.sender->key, "127.0.0.1:3340",
                                              {w.sender->address()}, net::unix_now_ms() + 1)));
  out.push_back(f.take());
  return out;
}
}  // namespace djt::fuzz
