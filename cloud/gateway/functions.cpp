// Functions (/functions/v1): spotify-dominican-chart reads the Spotify playlist embed page
// and answers its track list as chart entries, from the source the hosted form of the
// function reads too (cloud/functions/spotify-dominican-chart). The page is read by the
// chart parsers the core's chart sources use.
#include <filesystem>
#include <fstream>

#include "cloud/gateway/app.hpp"
#include "djt/settings.hpp"
#include "online/chart_pages.hpp"
#include "platform/http_client.hpp"

namespace djt::cloud {

namespace {

// An unreachable source, a failed status or a page over 16 MiB (not the embed page) gives
// nothing, as the chart sources do.
std::optional<std::string> fetch_text(const std::string& url) {
  static const auto client = djt::http::Client::create({.user_agent = "DJTarsel/0.1 (" + std::string(settings::contact_email) + ")",
                                                        .timeout = std::chrono::seconds(20),
                                                        .follow_redirects = true});
  if (!client) return std::nullopt;
  auto outcome = client->send({.url = url, .max_body = 16u << 20});
  if (!outcome.ok()) return std::nullopt;
  return std::move(outcome.response.body);
}

std::string str_at(const Json& doc, const char* pointer) {
  const Json::json_pointer p(pointer);
  if (!doc.contains(p)) return "";
  const auto& v = doc.at(p);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

std::optional<App::ChartSource> load_chart_source(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 65536) return std::nullopt;
  const Json doc = parse_json_standard(text);
  if (!doc.is_object()) return std::nullopt;
  App::ChartSource s;
  s.playlist_path = str_at(doc, "/playlistPath");
  s.genre = str_at(doc, "/genre");
  s.source_name = str_at(doc, "/sourceName");
  const Json::json_pointer max("/maxEntries");
  if (doc.contains(max) && doc.at(max).is_number_unsigned()) s.max_entries = doc.at(max).get<std::size_t>();
  if (!s.playlist_path.starts_with("/") || s.genre.empty() || s.source_name.empty() || s.max_entries == 0 ||
      s.max_entries > 1000)
    return std::nullopt;
  return s;
}

Json spotify_chart_entries(const App::ChartSource& source, const std::string& base, const std::string& page) {
  Json entries = Json::array();
  const auto data = online::embedded_page_data(page);
  if (!data) return entries;
  for (auto entry : online::spotify_entries(*data, base)) {
    if (entry.rank > source.max_entries) break;
    entry.genre = source.genre;
    entry.source_name = source.source_name;
    entries.push_back(entry.to_json());
  }
  return entries;
}

asio::awaitable<Response> handle_functions(App& app, Request& req) {
  Caller caller;
  if (auto denied = authorize(app, req, caller)) co_return *denied;
  const std::string name = req.path.substr(std::string("/functions/v1/").size());
  if (name != "spotify-dominican-chart") co_return json_response(404, {{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
  if (caller.role == "anon") co_return json_response(401, {{"code", "UNAUTHORIZED_NO_AUTH_HEADER"}, {"message", "Missing authorization header"}});
  const std::string base = app.spotify_embed_base;
  // An unreachable source gives an empty list, as the chart sources do.
  auto page = co_await djt::run_blocking(*app.fetch_threads, [&] { return fetch_text(base + app.chart_source.playlist_path); });
  co_return json_response(200, {{"entries", page ? spotify_chart_entries(app.chart_source, base, *page) : Json::array()}});
}

}  // namespace djt::cloud
