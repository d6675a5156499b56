/*
 * Tests the recording lookup both through a local HTTP server and by calling `first_recording` on
 * JSON directly. The server tests show which queries are sent and in what form, and how an HTTP
 * error comes back. The direct tests cover optional fields and the exact wording of decoding
 * errors.
 */
#include "online/recording_lookup.hpp"

#include <gtest/gtest.h>


#include "platform/testing/http_server.hpp"
#include "platform/testing/run_task.hpp"

namespace {

namespace asio = boost::asio;

using djt::Json;
using djt::online::LookupEndpoint;
using djt::testing::HttpReply;
using djt::testing::HttpRequest;
using djt::testing::HttpServer;

djt::Expected<std::optional<djt::online::RecordingMatch>> lookup(const LookupEndpoint& endpoint, std::string query) {
  djt::Runtime runtime(1, 1);
  return djt::testing::run_task(runtime.workers(),
                                djt::online::lookup_recording(endpoint, std::move(query), runtime.blocking()));
}

TEST(RecordingLookup, RefusesBadQueriesBeforeAnyRequest) {
  HttpServer server([](const HttpRequest&) { return HttpReply{.body = R"({"recordings":[]})"}; });
  const LookupEndpoint endpoint{.base = server.base_url(), .contact_email = "dj@example.org"};
  // One case for each reason to refuse: nothing left after trimming, one byte over the limit, and
  // a control character inside the text, the last being the two-byte form 0xC2 0x85.
  for (const std::string& query : {std::string("   "), std::string(""), std::string(241, 'q'), std::string("a\tb"),
                                  std::string("a\nb"), std::string("a\x7f"), std::string("a\xc2\x85")}) {
    const auto match = lookup(endpoint, query);
    ASSERT_FALSE(match.ok());
    EXPECT_EQ(match.error(), "invalid metadata query");
  }
  // The server would have answered with a valid empty list, so its empty request log shows that
  // the refusal came before the network.
  EXPECT_TRUE(server.requests().empty());
  // The text is 244 bytes long but 240 after trimming, so the limit applies to the trimmed query.
  EXPECT_TRUE(djt::online::checked_metadata_query("  " + std::string(240, 'q') + "  ").ok());
}

TEST(RecordingLookup, SendsTheQueryAndMapsTheFirstRecording) {
  HttpServer server([](const HttpRequest& r) -> HttpReply {
    // The handler chooses by the query text in the target, so one server serves both the match and
    // the empty result.
    if (r.target.find("Nadie") != std::string::npos) return {.body = R"({"created":"x","count":0,"recordings":[]})"};
    // The second recording is valid and must be ignored. The `joinphrase` of the first credit must
    // not appear in the artist.
    return {.body = R"({"recordings":[
      {"id":"8f3","title":"Obsesión","score":100,"first-release-date":"2002-05-13",
       "artist-credit":[{"name":"Aventura","joinphrase":" & "},{"name":"Judy Santos"},{"name":"C"}],
       "tags":[{"count":3,"name":"bachata"},{"name":"latin"}]},
      {"id":"9","title":"Otra","score":50,"artist-credit":[]}]})"};
  });
  const LookupEndpoint endpoint{.base = server.base_url(), .contact_email = "dj@example.org"};
  const auto match = lookup(endpoint, "  Obsesión aventura  ");
  ASSERT_TRUE(match.ok()) << match.error();
  ASSERT_TRUE(match->has_value());
  // Comparing dumped text instead of JSON values also fixes the order of the keys.
  EXPECT_EQ((*match)->to_json().dump(),
            Json::parse(R"({"title":"Obsesión","artist":"Aventura, Judy Santos, C","year":"2002","genre":"bachata",
                "score":100,"sourceUrl":")" + server.base_url() + R"(/recording/8f3"})").dump());
  const auto request = server.requests().at(0);
  // The outer spaces are gone, the inner one is `%20` and `ó` is encoded as its two UTF-8 bytes.
  EXPECT_EQ(request.target, "/ws/2/recording?query=Obsesi%C3%B3n%20aventura&fmt=json&limit=1");
  EXPECT_EQ(request.header("user-agent"), "DJTarsel/0.1 (dj@example.org)");

  // An empty list is a success without a value, not an error.
  const auto none = lookup(endpoint, "Nadie");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  const std::string longest(240, 'z');
  EXPECT_TRUE(lookup(endpoint, longest).ok());
  EXPECT_NE(server.requests().back().target.find(longest), std::string::npos);
}

TEST(RecordingLookup, MapsYearsAndGenresAndRefusesBrokenAnswers) {
  const auto base = std::string("https://mb.example");
  // Wraps a single recording in a search answer, so each case spells out only the fields it is
  // about.
  const auto map = [&](const char* recording) {
    return djt::online::first_recording(Json::parse(std::string(R"({"recordings":[)") + recording + "]}"), base);
  };
  // Here `tags` is present but empty, while `bare` below leaves out both date and tags; neither is
  // an error.
  auto year_only = map(R"({"id":"1","title":"t","score":1,"artist-credit":[],"first-release-date":"1999","tags":[]})");
  ASSERT_TRUE(year_only.ok());
  EXPECT_EQ((*year_only)->year, "1999");
  EXPECT_EQ((*year_only)->genre, std::nullopt);
  EXPECT_EQ((*year_only)->artist, "");
  auto bare = map(R"({"id":"1","title":"t","score":1,"artist-credit":[{"name":"A"}]})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->year, std::nullopt);

  struct Case {
    const char* name;
    const char* answer;
    const char* error;
  } cases[] = {
      {"no recordings member", R"({"count":0})", "error decoding response body: missing field `recordings` in the answer"},
      {"missing title", R"({"recordings":[{"id":"1","score":1,"artist-credit":[]}]})",
       "error decoding response body: missing field `title` in a recording"},
      {"negative score", R"({"recordings":[{"id":"1","title":"t","score":-1,"artist-credit":[]}]})",
       "error decoding response body: field `score` is not an unsigned 32-bit integer"},
      {"credit without a name", R"({"recordings":[{"id":"1","title":"t","score":1,"artist-credit":[{}]}]})",
       "error decoding response body: missing field `name` in an artist credit"},
  };
  for (const auto& c : cases) {
    // These answers are well-formed JSON, so each failure comes from the field checks and not from
    // parsing.
    const auto match = djt::online::first_recording(Json::parse(c.answer), base);
    ASSERT_FALSE(match.ok()) << c.name;
    EXPECT_EQ(match.error(), c.error) << c.name;
  }

  HttpServer server([](const HttpRequest&) { return HttpReply{.status = 503}; });
  const auto refused = lookup({.base = server.base_url(), .contact_email = "x"}, "q");
  ASSERT_FALSE(refused.ok());
  // `rfind` with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(refused.error().rfind("HTTP status 503 Service Unavailable", 0), 0u) << refused.error();
}

}  // namespace
