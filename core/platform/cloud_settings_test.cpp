/*
 * Pins down which URL and key pairs `cloud_settings_from` accepts and what the accepted settings
 * hold. One test passes null for both values and expects the build settings, in the struct and in
 * its JSON. The other runs a table of pairs and compares the verdict, plus the URL where a pair is
 * accepted.
 */
#include "platform/cloud_settings.hpp"

#include <gtest/gtest.h>

#include "djt/settings.hpp"

TEST(CloudSettings, UnsetValuesAreTheBuildSettings) {
  const auto s = djt::cloud_settings_from(nullptr, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->url, djt::settings::cloud_url);
  EXPECT_EQ(s->publishable_key, djt::settings::publishable_key);
  // The whole serialized text is compared, so key order and spacing count too.
  EXPECT_EQ(s->to_json().dump(), std::string(R"({"supabaseUrl":")") + djt::settings::cloud_url +
                                     R"(","publishableKey":")" + djt::settings::publishable_key + R"("})");
}

TEST(CloudSettings, TakesWebAddressesAsGivenAndRefusesTheRest) {
  struct Case {
    const char* why;
    const char* url;
    const char* key;
    bool ok;
  };
  const Case cases[] = {
      {"plain http with a port", "http://127.0.0.1:40001", "k", true},
      {"https with a path, kept byte for byte", "https://abc.example.co/base/", "sb_publishable_x", true},
      {"another scheme", "ftp://127.0.0.1", "k", false},
      {"no host", "http://", "k", false},
      {"no host before the path", "http:///x", "k", false},
      {"a space would add a CSP source", "http://a.example http://b.example", "k", false},
      {"a semicolon would add a CSP directive", "http://a.example;script-src *", "k", false},
      {"a query", "http://a.example/?x=1", "k", false},
      {"a line break in the key", "http://a.example", "k\r\nX: y", false},
      {"a quote in the key", "http://a.example", "k\"", false},
  };
  for (const auto& c : cases) {
    const auto s = djt::cloud_settings_from(c.url, c.key);
    EXPECT_EQ(bool(s), c.ok) << c.why;
    // A refused pair holds no value, so reading `s->url` from it would trip the assert in
    // `value()`.
    if (s) {
      EXPECT_EQ(s->url, c.url) << c.why;
    }
  }
}
