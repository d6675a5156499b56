/*
 * Tests chart reading from two sides: parsing helpers called directly, and `fetch_chart_sources`
 * run as a whole against a local HTTP server. The fixture builders make each service's JSON,
 * `next_data_page` wraps it in HTML where a page is expected, and the server handler picks a reply
 * by request target. `fetch` runs the coroutine to its end. Entries are then checked by position,
 * so a fixture row gained or lost shifts every index after it.
 */
#include "online/chart_sources.hpp"

#include <gtest/gtest.h>


#include "platform/testing/http_server.hpp"
#include "platform/testing/run_task.hpp"

namespace {

namespace asio = boost::asio;

using djt::Json;
using djt::online::ChartEndpoints;
using djt::testing::HttpReply;
using djt::testing::HttpRequest;
using djt::testing::HttpServer;

// Some rows match more than one word and pin the priority between rules: `Latin House` keeps its
// own label while plain `Latin` becomes `Latino`, and `Deep House` falls back to `House`.
TEST(ChartGenre, CanonicalLabels) {
  struct Case {
    const char* text;
    const char* label;
  } cases[] = {
      {"Urbano latino", "Reggaetón"},
      {"Música Tropical", "Latino"},
      {"ÑOÑO TRÓPICAL", "Latino"},  // upper-case accents fold too
      {"Música Típica", "Música Típica"},
      {"Bachata Típica", "Música Típica"},  // the first rule wins
      {"Bachata", "Bachata"},
      {"Dembow", "Dembow"},
      {"REGGAETÓN", "Reggaetón"},
      {"Latin House", "Latin House"},
      {"Afro House", "Afro House"},
      {"Tech House", "Tech House"},
      {"Deep House", "House"},
      {"Guaracha", "Guaracha"},
      {"Salsa", "Salsa"},
      {"Latin", "Latino"},
      {"  Pop  ", "Pop"},
      {"   ", "General"},
      {"", "General"},
  };
  for (const auto& c : cases) EXPECT_EQ(djt::online::canonical_chart_genre(c.text), c.label) << c.text;
}

std::string next_data_page(const Json& data) {
  return "<html><head><script id=\"__NEXT_DATA__\" type=\"application/json\">" + data.dump() +
         "</script></head><body></body></html>";
}

// The rows take different routes to a genre: `Uno` passes over the general `Música` to reach
// `Urbano latino`, while `Dos` has only the general name and `Cinco` no list at all, so both end
// as `Latino`. The empty image and numeric date of `Dos` must come out as absent.
Json apple_feed() {
  return Json::parse(R"({"feed":{"results":[
    {"name":"Uno","artistName":"A","url":"https://u/1","id":"1","artworkUrl100":"https://i/1","releaseDate":"2024-01-02",
     "genres":[{"name":"Música"},{"name":"Urbano latino"}]},
    {"name":"Dos","genres":[{"name":"Music"}],"artworkUrl100":"","releaseDate":7},
    {"name":"Tres","genres":[{"name":"Pop"}]},
    {"name":"Cuatro","genres":[{"name":5},{"name":"Salsa"}]},
    {"name":"Cinco"}
  ]}})");
}

// Four rows give two entries: the one without a title and the one with an empty URI are dropped.
Json spotify_data() {
  return Json::parse(R"({"props":{"pageProps":{"state":{"data":{"entity":{
    "coverArt":{"sources":[{"url":"https://cover"}]},
    "trackList":[
      {"uri":"spotify:track:abc","title":"Primera","subtitle":"X"},
      {"uri":"spotify:track:def"},
      {"uri":"spotify:episode:zzz","title":"Tercera","subtitle":"Z"},
      {"uri":"","title":"Sin id"}
    ]}}}}}})");
}

// Covers the fallbacks. Without a position, or with a negative one, the rank is the row's place in
// the list, so the ranks come out as 1, 2, 3. A text id keeps its JSON quotes and a missing id
// becomes empty text.
Json deezer_chart() {
  return Json::parse(R"({"data":[
    {"id":3135556,"title":"Harder","position":1,"link":"https://d/1","artist":{"name":"Daft"},"album":{"cover_medium":"https://c"}},
    {"id":"s9","title":"Sin posicion","album":{"cover_medium":""}},
    {"title":"Negativa","position":-4}
  ]})");
}

// Makes twenty charts so that the cut to fifteen shows. Chart 1 has an empty artist name, so the
// owner's name must stand in for it.
Json beatport_data(const std::string& suffix) {
  Json results = Json::array();
  for (int i = 1; i <= 20; ++i)
    results.push_back({{"id", i}, {"slug", "chart-" + std::to_string(i)}, {"name", "Chart " + std::to_string(i) + suffix},
                       {"artist", {{"name", i == 1 ? "" : "Artist"}}}, {"person", {{"owner_name", "Owner"}}},
                       {"image", {{"uri", "https://img/" + std::to_string(i)}}}, {"publish_date", "2024-05-01"}});
  // The first query holds text where a list is expected, so the reader has to go on to the second
  // to find the charts.
  Json page = Json::parse(R"({"props":{"pageProps":{"dehydratedState":{"queries":[
      {"state":{"data":{"results":"not a list"}}}, {"state":{"data":{}}}]}}}})");
  page["props"]["pageProps"]["dehydratedState"]["queries"][1]["state"]["data"]["results"] = results;
  return page;
}

// The coroutine uses `endpoints` and the runtime's pools by reference, so they must live until
// `run_task` hands back the result.
djt::Expected<std::vector<djt::online::ChartSourceEntry>> fetch(const ChartEndpoints& endpoints) {
  djt::Runtime runtime(1, 2);
  return djt::testing::run_task(runtime.workers(), djt::online::fetch_chart_sources(endpoints, runtime.blocking()));
}

// Each service gets its own path prefix on the one server, so a handler can tell them apart by
// target. The page cap is lowered to 1 MiB, which the 2 MiB page in `BrokenAnswersAddNothing`
// exceeds.
ChartEndpoints endpoints_at(const std::string& base) {
  return ChartEndpoints{.apple_music = base + "/apple", .spotify = base + "/spotify", .deezer = base + "/deezer",
                        .beatport = base + "/beatport", .contact_email = "dj@example.org", .max_page = 1u << 20};
}

TEST(ChartSources, ReadsEverySourceInOrder) {
  HttpServer server([](const HttpRequest& r) -> HttpReply {
    if (r.target == "/apple/api/v2/do/music/most-played/100/songs.json") return {.body = apple_feed().dump()};
    if (r.target == "/apple/api/v2/mx/music/most-played/25/songs.json") return {.body = "{\"feed\":{\"results\":{}}}"};
    if (r.target == "/spotify/embed/playlist/37i9dQZEVXbKAbrMR8uuf7")
      return {.content_type = "text/html", .body = next_data_page(spotify_data())};
    if (r.target == "/deezer/chart/0/tracks?limit=25") return {.body = deezer_chart().dump()};
    if (r.target == "/beatport/charts/all?genres=89&page=1&per_page=25")
      return {.content_type = "text/html", .body = next_data_page(beatport_data(" afro"))};
    if (r.target == "/beatport/charts/all?genres=11&page=1&per_page=25") return {.status = 503};
    if (r.target == "/beatport/charts/all?genres=5&page=1&per_page=25")
      return {.content_type = "text/html", .body = next_data_page(beatport_data(" house"))};
    return {.status = 404};
  });
  const auto entries = fetch(endpoints_at(server.base_url()));
  ASSERT_TRUE(entries.ok()) << entries.error();

  const auto requests = server.requests();
  // Two Apple feeds, Spotify, Deezer and three Beatport genres make seven. The assert also guards
  // the indexing below.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].header("user-agent"), "DJTarsel/0.1 (dj@example.org)");
  EXPECT_EQ(requests[6].target, "/beatport/charts/all?genres=5&page=1&per_page=25");

  // 5 Apple + 2 Spotify + 3 Deezer + 15 Afro House + 15 House; the MX feed and Tech House add nothing.
  ASSERT_EQ(entries->size(), 40u);
  const auto& e = *entries;
  EXPECT_EQ(e[0].to_json(), Json::parse(R"({"genre":"Reggaetón","rank":1,"title":"Uno","artist":"A",
      "sourceName":"Apple Music DO","sourceUrl":"https://u/1","sourceItemId":"1","imageUrl":"https://i/1",
      "publishedAt":"2024-01-02"})"));
  // Sorted keys would put `artist` first, so `genre` at the front shows that the keys keep the
  // order they were added in.
  EXPECT_EQ(e[0].to_json().begin().key(), "genre");
  EXPECT_EQ(e[1].genre, "Latino");
  EXPECT_EQ(e[1].image_url, std::nullopt);
  EXPECT_EQ(e[1].published_at, std::nullopt);
  EXPECT_EQ(e[2].genre, "Pop");
  EXPECT_EQ(e[3].genre, "General");  // a genre name that is not text stops the walk
  EXPECT_EQ(e[4].genre, "Latino");
  EXPECT_EQ(e[4].rank, 5u);

  EXPECT_EQ(e[5].to_json(), Json::parse(R"({"genre":"República Dominicana","rank":1,"title":"Primera","artist":"X",
      "sourceName":"Spotify Top 50 DO","sourceUrl":")" + server.base_url() + R"(/spotify/track/abc",
      "sourceItemId":"abc","imageUrl":"https://cover","publishedAt":null})"));
  EXPECT_EQ(e[6].rank, 3u);  // the untitled track used up position 2
  // Only the last part of a track URI becomes the id, as with `abc` above; the episode URI is kept
  // whole.
  EXPECT_EQ(e[6].source_item_id, "spotify:episode:zzz");

  EXPECT_EQ(e[7].source_item_id, "3135556");
  EXPECT_EQ(e[7].rank, 1u);
  EXPECT_EQ(e[7].artist, "Daft");
  EXPECT_EQ(e[8].rank, 2u);
  EXPECT_EQ(e[8].source_item_id, "\"s9\"");
  EXPECT_EQ(e[8].image_url, std::nullopt);
  EXPECT_EQ(e[9].rank, 3u);
  EXPECT_EQ(e[9].source_item_id, "");

  EXPECT_EQ(e[10].to_json(), Json::parse(R"({"genre":"Afro House","rank":1,"title":"Chart 1 afro","artist":"Owner",
      "sourceName":"Beatport DJ Charts","sourceUrl":")" + server.base_url() + R"(/beatport/chart/chart-1/1",
      "sourceItemId":"1","imageUrl":"https://img/1","publishedAt":"2024-05-01"})"));
  EXPECT_EQ(e[11].artist, "Artist");
  // Afro House fills 10 to 24, ending with the fifteenth of its twenty charts, so 25 is the first
  // House entry.
  EXPECT_EQ(e[24].rank, 15u);
  EXPECT_EQ(e[25].genre, "House");
}

TEST(ChartSources, BrokenAnswersAddNothing) {
  const std::string marker = R"(<script id="__NEXT_DATA__" type="application/json">)";
  const std::string huge(2u << 20, ' ');
  struct Case {
    const char* name;
    HttpReply reply;
  } cases[] = {
      {"marker with invalid JSON", {.body = marker + "{\"props\":</script>"}},
      {"marker without its end", {.body = marker + "{}"}},
      {"no marker", {.body = "<html></html>"}},
      {"JSON of the wrong shape", {.body = marker + "[1,2]</script>"}},
      {"page above the cap", {.body = marker + huge + "{}</script>"}},
      {"truncated page", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + marker + "{\"props\""}},
  };
  // Every request of a run gets the same broken reply, so no source can supply an entry. The count
  // of seven shows that one failure does not keep the later sources from being asked.
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return c.reply; });
    const auto entries = fetch(endpoints_at(server.base_url()));
    ASSERT_FALSE(entries.ok()) << c.name;
    EXPECT_EQ(entries.error(), "No chart source responded") << c.name;
    EXPECT_EQ(server.requests().size(), 7u) << c.name;
  }
}

TEST(ChartSources, NetworkDownFailsAfterEveryRequest) {
  const auto base = "http://127.0.0.1:" + std::to_string(djt::testing::unused_port());
  const auto entries = fetch(endpoints_at(base));
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error(), "No chart source responded");
}

TEST(ChartSources, SpotifyKeepsAtMostOneHundredPositions) {
  Json tracks = Json::array();
  // With 120 titled tracks, the last one kept is number 99 counted from zero, at rank 100.
  for (int i = 0; i < 120; ++i) tracks.push_back({{"uri", "spotify:track:" + std::to_string(i)}, {"title", "t"}});
  Json data;
  data["props"]["pageProps"]["state"]["data"]["entity"]["trackList"] = tracks;
  const auto entries = djt::online::spotify_entries(*djt::online::embedded_page_data(next_data_page(data)), "S");
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.back().rank, 100u);
  EXPECT_EQ(entries.back().image_url, std::nullopt);
  EXPECT_EQ(djt::online::json_string(Json::parse(R"({"a":[{"b":"x"}]})"), "/a/0/b"), "x");
  // A value that is not text, and a path that runs through text instead of a list, both give empty
  // text rather than an error.
  EXPECT_EQ(djt::online::json_string(Json::parse(R"({"a":[{"b":1}]})"), "/a/0/b"), "");
  EXPECT_EQ(djt::online::json_string(Json::parse(R"({"a":"text"})"), "/a/0/b"), "");
}

}  // namespace
