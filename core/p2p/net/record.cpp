/*
 * Builds, encodes and checks signed node records. A single function writes the body for both
 * signing and encoding, so the two byte sequences cannot drift apart, and the signature follows
 * the body it covers. Decoding parses the whole input first, then verifies the signature, and
 * looks at the date last, so "record from the future" is reported only for a record its node
 * really signed.
 */
#include "p2p/net/record.hpp"

#include <chrono>
#include <string_view>

#include "p2p/net/wire.hpp"

namespace djt::net {
namespace {

constexpr std::uint8_t record_version = 1;
constexpr std::string_view signing_context = "djt-node-record-v1";

// The signed bytes: a context string, then the record up to its signature.
std::vector<std::uint8_t> signed_bytes(std::span<const std::uint8_t> body) {
  // The prefix ties the signature to this use of the key: one made over a relay login message,
  // which starts with another context, cannot pass for a record's.
  std::vector<std::uint8_t> out(signing_context.begin(), signing_context.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void write_body(wire::Writer& w, const NodeRecord& r) {
  w.u8(record_version);
  w.bytes(r.node.bytes);
  w.u64(r.timestamp_ms);
  w.text8(r.relay);
  // The count fits its byte because make_record cuts the list to max_direct, 16.
  w.u8(static_cast<std::uint8_t>(r.direct.size()));
  for (const auto& ep : r.direct) w.address(ep);
}

}  // namespace

std::uint64_t unix_now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

NodeRecord make_record(const SecretKey& key, std::string relay,
                       std::vector<boost::asio::ip::udp::endpoint> direct,
                       std::uint64_t timestamp_ms) {
  NodeRecord r;
  r.node = public_key(key);
  // An overlong relay text is dropped whole, leaving the record without a relay, while surplus
  // direct addresses are cut from the end.
  if (relay.size() > 255) relay.clear();
  r.relay = std::move(relay);
  if (direct.size() > NodeRecord::max_direct) direct.resize(NodeRecord::max_direct);
  r.direct = std::move(direct);
  r.timestamp_ms = timestamp_ms;
  wire::Writer w;
  write_body(w, r);
  r.signature = sign(key, signed_bytes(w.data()));
  return r;
}

std::vector<std::uint8_t> encode_record(const NodeRecord& r) {
  wire::Writer w;
  write_body(w, r);
  w.bytes(r.signature);
  return w.take();
}

Expected<NodeRecord> decode_record(std::span<const std::uint8_t> bytes, std::uint64_t now_ms) {
  wire::Reader in(bytes);
  NodeRecord r;
  if (in.u8() != record_version) return fail("invalid node record");
  in.bytes(r.node.bytes);
  r.timestamp_ms = in.u64();
  r.relay = in.text8();
  std::size_t count = in.u8();
  if (count > NodeRecord::max_direct) return fail("invalid node record");
  for (std::size_t i = 0; i < count && in.ok(); ++i) r.direct.push_back(in.address());
  // Taken before the signature is read, so it marks the end of the signed part; verification then
  // runs over the received bytes, not a re-encoding.
  std::size_t body_len = in.position();
  in.bytes(r.signature);
  if (!in.done()) return fail("invalid node record");
  if (!verify(r.node, signed_bytes(bytes.first(body_len)), r.signature))
    return fail("bad record signature");
  if (r.timestamp_ms > now_ms + NodeRecord::max_clock_skew_ms) return fail("record from the future");
  return r;
}

}  // namespace djt::net
