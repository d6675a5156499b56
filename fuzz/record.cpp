// Fuzz target: the discovery record parser. Any input is refused with an error or accepted;
// an accepted record encodes back to the same bytes. Inputs are also tried re-signed with a
// fixed key, so that structurally valid mutations get past the signature to the later checks.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_target.hpp"
#include "p2p/net/record.hpp"

namespace {

using namespace djt::net;
constexpr std::uint64_t now_ms = 1'800'000'000'000;

const SecretKey& key() {
  static const SecretKey k = [] {
    SecretKey s{};
    for (std::size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return s;
  }();
  return k;
}

void check(std::span<const std::uint8_t> bytes) {
  auto r = decode_record(bytes, now_ms);
  if (!r) return;
  if (r->direct.size() > NodeRecord::max_direct || r->timestamp_ms > now_ms + NodeRecord::max_clock_skew_ms)
    std::abort();
  auto again = encode_record(*r);
  if (again.size() != bytes.size() || std::memcmp(again.data(), bytes.data(), bytes.size()) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check({data, size});
  // The same body signed by the key its node id now names.
  constexpr std::size_t sig = 64, id_at = 1;
  if (size >= id_at + 32 + sig) {
    std::vector<std::uint8_t> b(data, data + size);
    auto id = public_key(key());
    std::memcpy(b.data() + id_at, id.bytes.data(), 32);
    std::string context = "djt-node-record-v1";
    std::vector<std::uint8_t> msg(context.begin(), context.end());
    msg.insert(msg.end(), b.begin(), b.end() - sig);
    auto s = sign(key(), msg);
    std::memcpy(b.data() + size - sig, s.data(), sig);
    check(b);
  }
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  using Ep = boost::asio::ip::udp::endpoint;
  namespace ip = boost::asio::ip;
  std::vector<std::vector<std::uint8_t>> out;
  out.push_back(encode_record(make_record(key(), "127.0.0.1:3340", {}, now_ms)));
  out.push_back(encode_record(make_record(
      key(), "relay.example:3340",
      {Ep(ip::make_address("192.0.2.7"), 4433), Ep(ip::make_address("2001:db8::1"), 9)}, now_ms - 5)));
  std::vector<Ep> many;
  for (int i = 0; i < 16; ++i) many.emplace_back(ip::address_v4(0x0a000001u + i), 1000 + i);
  out.push_back(encode_record(make_record(key(), std::string(255, 'r'), many, now_ms + 30'000)));
  return out;
}
}  // namespace djt::fuzz
