/*
 * Encodes records and decodes them again, first intact, then damaged in one way per table row.
 * Each row names the exact error expected, which also pins down the order of the decoder's checks:
 * shape, signature, date. The current time is passed in as a fixed number, so the results do not
 * depend on the machine's clock.
 */
#include "p2p/net/record.hpp"

#include <gtest/gtest.h>

namespace djt::net {
namespace {

using boost::asio::ip::make_address;
using Udp = boost::asio::ip::udp::endpoint;

TEST(DiscoveryRecord, RoundTripsSignedRecord) {
  auto key = generate_secret_key();
  auto rec = make_record(key, "127.0.0.1:3340",
                         {Udp(make_address("192.168.1.20"), 4000), Udp(make_address("::1"), 5)},
                         1'700'000'000'000);
  auto back = decode_record(encode_record(rec), 1'700'000'000'000);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->node, public_key(key));
  EXPECT_EQ(back->relay, "127.0.0.1:3340");
  ASSERT_EQ(back->direct.size(), 2u);
  EXPECT_EQ(back->direct[1], Udp(make_address("::1"), 5));
  EXPECT_EQ(back->timestamp_ms, 1'700'000'000'000u);
}

TEST(DiscoveryRecord, RefusesForgedTruncatedAndFutureRecords) {
  auto key = generate_secret_key();
  const std::uint64_t now = 1'700'000'000'000;
  auto good = encode_record(make_record(key, "relay:1", {Udp(make_address("10.0.0.1"), 9)}, now));

  struct Case { const char* why; std::vector<std::uint8_t> bytes; std::string error; };
  std::vector<Case> cases;
  {
    // The version takes byte 0 and the node id bytes 1 to 32, so the timestamp fills 33 to 40 and
    // this changes its last byte. The record still parses, which leaves the signature to catch it.
    auto b = good; b[40] ^= 1;  // timestamp changed after signing
    cases.push_back({"altered timestamp", b, "bad record signature"});
  }
  {
    auto b = good; b.back() ^= 1;
    cases.push_back({"altered signature", b, "bad record signature"});
  }
  {
    // Someone else's key claiming the first node's id.
    auto other = make_record(generate_secret_key(), "relay:1", {}, now);
    // Set after signing, so the record carries the first node's id over a signature from the other
    // key.
    other.node = public_key(key);
    cases.push_back({"signed by another key", encode_record(other), "bad record signature"});
  }
  cases.push_back({"truncated", {good.begin(), good.end() - 1}, "invalid node record"});
  {
    // The signed part and signature are intact here; only the demand that all input be consumed
    // refuses it.
    auto b = good; b.push_back(0);
    cases.push_back({"trailing byte", b, "invalid node record"});
  }
  cases.push_back({"empty", {}, "invalid node record"});
  cases.push_back({"dated two minutes ahead",
                   encode_record(make_record(key, "relay:1", {}, now + 120'000)),
                   "record from the future"});
  for (const auto& c : cases) {
    auto r = decode_record(c.bytes, now);
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error(), c.error) << c.why;
  }
  // 30,000 ms ahead is within the 60,000 ms allowed, unlike the 120,000 ms of the last row above.
  EXPECT_TRUE(decode_record(encode_record(make_record(key, "r:1", {}, now + 30'000)), now).ok())
      << "small clock skew is tolerated";
}

}  // namespace
}  // namespace djt::net
