#pragma once
// What every handler of the gateway shares. Nothing here outlives a request except caches
// that can be rebuilt from the database, so several gateways can serve one database.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/gateway/db.hpp"
#include "cloud/gateway/http.hpp"
#include "cloud/gateway/mailer.hpp"
#include "platform/runtime.hpp"

namespace djt::cloud {

class Catalogue;
class Hasher;
class RealtimeHub;

// What one client may hold of the realtime service; each bound keeps the gateway's memory
// proportional to the connections it admits.
struct RealtimeLimits {
  int connections_per_address = 32;
  std::size_t channels_per_connection = 100;
  std::size_t bindings_per_channel = 32;  // postgres_changes entries of one join
  std::size_t max_join = 16 << 10;        // bytes of a join message, the largest a client sends
  std::size_t max_filter = 256;           // bytes of a "column=eq.value" filter
  // One account's channels and change bindings across all its connections: each distinct
  // binding can cost a row check per write, so an account cannot multiply them by reconnecting.
  std::size_t channels_per_account = 64;
  std::size_t bindings_per_account = 256;
};

struct Limits {
  int signin_per_window = 30;   // failed sign-ins of one account from one address
  int signin_per_address = 100;  // failed sign-ins from one address, whatever the accounts
  int signup_per_window = 5;
  int window_seconds = 300;
  int refresh_reuse_seconds = 10;
  int access_token_seconds = 3600;
  std::size_t max_body = 1 << 20;
  // Request line and header fields together. The client's withdrawal of 500 track ids puts
  // about 20 KB of ids in the request line; this leaves room for three times that.
  std::size_t max_header = 64 << 10;
  long long photo_quota_bytes = 20ll << 20;  // per member, in "profile-photos"
  RealtimeLimits realtime;
};

struct App {
  std::filesystem::path data_dir;
  std::string public_url;  // http://127.0.0.1:PORT
  std::string publishable_key;
  std::string jwt_secret;
  std::string spotify_embed_base;
  // The chart function's source (functions/spotify-dominican-chart/source.json), shared with
  // the hosted form of the function.
  struct ChartSource {
    std::string playlist_path, genre, source_name;
    std::size_t max_entries = 0;
  } chart_source;
  std::vector<std::string> redirect_allow;  // addresses a verified link may redirect to
  SmtpSettings smtp;                         // recovery mail; no url: the outbox
  Limits limits;
  std::unique_ptr<Pool> pool;
  std::unique_ptr<asio::thread_pool> db_threads;     // one per pooled connection
  std::unique_ptr<Hasher> hasher;                     // Argon2id, bounded for CPU and memory
  std::unique_ptr<asio::thread_pool> fetch_threads;  // outbound HTTP of the functions, outgoing mail
  std::unique_ptr<Catalogue> catalogue;
  std::unique_ptr<RealtimeHub> realtime;

  // Runs `job(connection)` on a database thread with a pooled connection.
  template <class Job>
  asio::awaitable<std::invoke_result_t<Job, Connection&>> with_db(Job job) {
    co_return co_await djt::run_blocking(*db_threads, [this, job = std::move(job)]() mutable {
      auto lease = pool->acquire();
      return job(*lease);
    });
  }
};

// The caller as the bearer token names it.
struct Caller {
  std::string role = "anon";  // anon, authenticated, service_role
  Json claims = Json::object();
  std::string user_id;  // empty for anon
};

// Checks apikey and Authorization; an error answer when they do not pass.
std::optional<Response> authorize(const App& app, const Request& req, Caller& caller);
std::string bearer_of(const Request& req);
bool apikey_ok(const App& app, const Request& req);

asio::awaitable<Response> handle_auth(App& app, Request& req);
asio::awaitable<Response> handle_rest(App& app, Request& req);
asio::awaitable<Response> handle_storage(App& app, Request& req);
asio::awaitable<Response> handle_functions(App& app, Request& req);
// Reads the chart function's source.json; nothing when it is missing or not valid.
std::optional<App::ChartSource> load_chart_source(const std::filesystem::path& file);

}  // namespace djt::cloud
