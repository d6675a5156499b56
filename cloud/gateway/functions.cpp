// Functions (/functions/v1): spotify-dominican-chart reads the Spotify playlist embed page
// and answers its track list as chart entries.
#include <curl/curl.h>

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

Json spotify_chart_entries(const std::string& base, const std::string& page) {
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
  for (std::size_t i = 0; i < list.size() && i < 100; ++i) {
    const auto& item = list[i];
    std::string id = str_at(item, "/uri");
    if (id.rfind("spotify:track:", 0) == 0) id = id.substr(14);
    const std::string title = str_at(item, "/title");
    if (id.empty() || title.empty()) continue;
    entries.push_back({{"genre", "República Dominicana"},
                       {"rank", i + 1},
                       {"title", title},
                       {"artist", str_at(item, "/subtitle")},
                       {"sourceName", "Spotify Top 50 DO"},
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
  auto page = co_await djt::run_blocking(*app.fetch_threads, [&] { return fetch_text(base + "/embed/playlist/37i9dQZEVXbKAbrMR8uuf7"); });
  co_return json_response(200, {{"entries", page ? spotify_chart_entries(base, *page) : Json::array()}});
}

}  // namespace djt::cloud
