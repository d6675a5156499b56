// Functions (/functions/v1): spotify-dominican-chart reads the Spotify playlist embed page
// and answers its track list as chart entries.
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

}  // namespace

Json spotify_chart_entries(const std::string& base, const std::string& page) {
  Json entries = Json::array();
  if (const auto data = online::embedded_page_data(page)) {
    for (const auto& entry : online::spotify_entries(*data, base)) entries.push_back(entry.to_json());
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
