// Functions (/functions/v1): spotify-dominican-chart reads the Spotify playlist embed page
// and answers its track list as chart entries, from the source the hosted form of the
// function reads too (cloud/functions/spotify-dominican-chart).
#include <curl/curl.h>

#include <filesystem>
#include <fstream>

#include "cloud/gateway/app.hpp"
#include "djt/settings.hpp"

namespace djt::cloud {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() + size * n > (16u << 20)) return 0;  // a page this big is not the embed page
  s->append(data, size * n);
  return size * n;
}

std::optional<std::string> fetch_text(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string body;
  const std::string agent = std::string("DJTarsel/0.1 (") + settings::contact_email + ")";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const auto rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status < 200 || status >= 300) return std::nullopt;
  return body;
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
  const std::string marker = R"(<script id="__NEXT_DATA__" type="application/json">)";
  const auto start = page.find(marker);
  if (start == std::string::npos) return entries;
  const auto end = page.find("</script>", start + marker.size());
  if (end == std::string::npos) return entries;
  const Json doc = parse_json_standard(page.substr(start + marker.size(), end - start - marker.size()));
  if (doc.is_discarded()) return entries;
  const std::string cover = str_at(doc, "/props/pageProps/state/data/entity/coverArt/sources/0/url");
  const Json::json_pointer list_ptr("/props/pageProps/state/data/entity/trackList");
  if (!doc.contains(list_ptr) || !doc.at(list_ptr).is_array()) return entries;
  const auto& list = doc.at(list_ptr);
  for (std::size_t i = 0; i < list.size() && i < source.max_entries; ++i) {
    const auto& item = list[i];
    std::string id = str_at(item, "/uri");
    if (id.rfind("spotify:track:", 0) == 0) id = id.substr(14);
    const std::string title = str_at(item, "/title");
    if (id.empty() || title.empty()) continue;
    entries.push_back({{"genre", source.genre},
                       {"rank", i + 1},
                       {"title", title},
                       {"artist", str_at(item, "/subtitle")},
                       {"sourceName", source.source_name},
                       {"sourceUrl", base + "/track/" + id},
                       {"sourceItemId", id},
                       {"imageUrl", cover.empty() ? Json(nullptr) : Json(cover)},
                       {"publishedAt", nullptr}});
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
