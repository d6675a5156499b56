#include "shell/serve.hpp"

#include <gtest/gtest.h>

using namespace djt::shell;

TEST(Serve, ListenAddressIsLoopbackOnly) {
  EXPECT_EQ(*parse_listen_address("127.0.0.1:8080"), 8080);
  EXPECT_EQ(*parse_listen_address("localhost:0"), 0);
  for (const char* bad : {"0.0.0.0:80", "192.168.1.2:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:8a"})
    EXPECT_FALSE(parse_listen_address(bad).ok()) << bad;
}

TEST(Serve, GateChecksHostOriginAndToken) {
  const RequestGate gate{4321, "abc123"};
  EXPECT_TRUE(gate.host_ok("127.0.0.1:4321"));
  EXPECT_TRUE(gate.host_ok("localhost:4321"));
  EXPECT_FALSE(gate.host_ok("evil.example:4321")) << "DNS rebinding";
  EXPECT_FALSE(gate.host_ok("127.0.0.1:4322"));
  EXPECT_TRUE(gate.origin_ok(""));
  EXPECT_TRUE(gate.origin_ok("http://127.0.0.1:4321"));
  EXPECT_FALSE(gate.origin_ok("http://evil.example"));
  EXPECT_FALSE(gate.origin_ok("null"));
  EXPECT_TRUE(gate.cookie_ok("a=b; djt_session=abc123"));
  EXPECT_FALSE(gate.cookie_ok("djt_session=abc12"));
  EXPECT_FALSE(gate.cookie_ok("xdjt_session=abc123"));
  EXPECT_FALSE(gate.cookie_ok(""));
}
