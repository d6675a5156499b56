/*
 * Runs `parse_host_port` over a table of addresses, each with the port 0 rule to apply and either
 * the expected host and port or the exact error text. The rows mix names, IPv4 and bracketed IPv6
 * hosts with texts refused for their port or their shape.
 */
#include "platform/host_port.hpp"

#include <gtest/gtest.h>

using djt::AnyPort;

TEST(HostPort, ParsesNamesAndLiteralsAndNamesTheFault) {
  struct Case {
    const char* text;
    AnyPort any_port;
    const char* host;  // nullptr: refused with `error`
    unsigned port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:3340", AnyPort::refused, "127.0.0.1", 3340, nullptr},
      {"relay.example:65535", AnyPort::refused, "relay.example", 65535, nullptr},
      {"[::1]:443", AnyPort::refused, "::1", 443, nullptr},
      {"127.0.0.1:0", AnyPort::allowed, "127.0.0.1", 0, nullptr},
      {"127.0.0.1:0", AnyPort::refused, nullptr, 0, "invalid port: 0"},
      {"127.0.0.1:65536", AnyPort::allowed, nullptr, 0, "invalid port: 65536"},
      {"127.0.0.1:+80", AnyPort::allowed, nullptr, 0, "invalid port: +80"},
      {"127.0.0.1:80x", AnyPort::allowed, nullptr, 0, "invalid port: 80x"},
      {"127.0.0.1:000080", AnyPort::allowed, nullptr, 0, "invalid port: 000080"},
      {"127.0.0.1:", AnyPort::allowed, nullptr, 0, "invalid port: "},
      {"127.0.0.1", AnyPort::allowed, nullptr, 0, "expected HOST:PORT"},
      {":80", AnyPort::allowed, nullptr, 0, "expected HOST:PORT"},
      {"[::1]80", AnyPort::allowed, nullptr, 0, "expected HOST:PORT"},
      {"[::1:80", AnyPort::allowed, nullptr, 0, "expected HOST:PORT"},
  };
  for (const auto& c : cases) {
    const auto parsed = djt::parse_host_port(c.text, c.any_port);
    if (c.host) {
      // The streamed text is evaluated only when the assertion fails; on a parsed address
      // `error()` would trip its own assert. Stopping here also protects the reads through
      // `parsed->` below.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->host, c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}
