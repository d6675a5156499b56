/*
 * Fetches the public charts one after another and joins their entries into one list.
 * ChartEndpoints::from_settings() picks the service addresses, and fetch_chart_sources() downloads
 * each page or feed with one shared client and hands it to the matching parser. A source that
 * cannot be fetched or read is passed over, so the caller gets what the others gave, in the fixed
 * order of the requests.
 */
#include "online/chart_sources.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "djt/settings.hpp"
#include "platform/http_client.hpp"

namespace djt::online {

namespace {

// A run-time address for a service (a local network, a test's fixture server), else the build's.
std::string service_base(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  // An unset variable, an empty one, one without a web scheme and one holding spaces or control
  // characters all fall back to the built-in address. Request paths begin with a slash, so a value
  // should end without one.
  if (value == nullptr) return built_in;
  const std::string_view text(value);
  const bool web = text.starts_with("http://") || text.starts_with("https://");
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c != 0x7f; });
  return web && plain ? std::string(text) : std::string(built_in);
}

}  // namespace

ChartEndpoints ChartEndpoints::from_settings() {
  return ChartEndpoints{.apple_music = service_base("DJT_APPLE_MUSIC_URL", settings::apple_music_base),
                        .spotify = service_base("DJT_SPOTIFY_EMBED_URL", settings::spotify_embed_base),
                        .deezer = service_base("DJT_DEEZER_URL", settings::deezer_base),
                        .beatport = service_base("DJT_BEATPORT_URL", settings::beatport_base),
                        .contact_email = settings::contact_email};
}

std::string public_service_user_agent(std::string_view contact_email) {
  return "DJTarsel/0.1 (" + std::string(contact_email) + ")";
}

// Both parameters are references used after suspension, so the caller must keep them alive until
// the coroutine ends.
asio::awaitable<Expected<std::vector<ChartSourceEntry>>> fetch_chart_sources(const ChartEndpoints& endpoints,
                                                                             asio::thread_pool& blocking) {
  auto made = http::Client::create({.user_agent = public_service_user_agent(endpoints.contact_email),
                                    .timeout = endpoints.timeout,
                                    .follow_redirects = true});
  if (!made) co_return std::move(made).take_error();
  const http::Client client = std::move(made).value();
  std::vector<ChartSourceEntry> entries;
  // Ranks are left as each parser set them, so they start again per feed, and a song found in two
  // feeds appears twice.
  const auto append = [&](std::vector<ChartSourceEntry> more) {
    entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };

  static const std::array<std::pair<const char*, const char*>, 2> apple_feeds{{
      {"/api/v2/do/music/most-played/100/songs.json", "Apple Music DO"},
      {"/api/v2/mx/music/most-played/25/songs.json", "Apple Music MX"},
  }};
  // The number in each path is the requested length of the list, 100 and 25.
  for (const auto& [path, name] : apple_feeds) {
    if (auto feed = co_await client.fetch_json(blocking, endpoints.apple_music + path, endpoints.max_page))
      append(apple_music_entries(*feed, name));
  }

  if (auto page = co_await client.fetch_text(blocking, endpoints.spotify + "/embed/playlist/37i9dQZEVXbKAbrMR8uuf7",
                                             endpoints.max_page)) {
    if (auto data = embedded_page_data(*page)) append(spotify_entries(*data, endpoints.spotify));
  }

  if (auto chart = co_await client.fetch_json(blocking, endpoints.deezer + "/chart/0/tracks?limit=25", endpoints.max_page))
    append(deezer_entries(*chart));

  static const std::array<std::pair<int, const char*>, 3> beatport_genres{{
      {89, "Afro House"},
      {11, "Tech House"},
      {5, "House"},
  }};
  for (const auto& [id, genre] : beatport_genres) {
    const auto url = endpoints.beatport + "/charts/all?genres=" + std::to_string(id) + "&page=1&per_page=25";
    if (auto page = co_await client.fetch_text(blocking, url, endpoints.max_page)) {
      // The page is asked for 25 charts, but the parser keeps the first 15, so three genres add at
      // most 45 entries.
      if (auto data = embedded_page_data(*page)) append(beatport_entries(*data, genre, endpoints.beatport));
    }
  }

  // Also reached when sources answered but none gave an entry; a single entry is enough for
  // success.
  if (entries.empty()) co_return fail("No chart source responded");
  co_return entries;
}

}  // namespace djt::online
