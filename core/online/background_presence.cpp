/*
 * Keeps a session marked as present in the cloud through one long-running coroutine that posts
 * heartbeats and renews tokens when they near expiry. Configuring stores the session in shared
 * state and starts the loop once. Each pass copies that configuration, makes its calls on the copy
 * without holding a lock, then writes renewed tokens back if the same session is still configured.
 * Stopping clears the configuration and leaves the loop idling, while ending makes it exit. Status
 * is read from the same shared state at any time.
 */
#include "online/background_presence.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <mutex>

#include "platform/http_client.hpp"
#include "platform/utf8.hpp"

namespace djt::online {
namespace {

constexpr std::string_view invalid_config = "La configuración de presencia no es válida.";
constexpr std::string_view needs_app = "La sesión necesita abrir DJ Tarsels para renovarse.";
constexpr std::uint64_t refresh_margin = 120;    // seconds before expiry that a token is renewed
constexpr std::uint64_t connected_window = 181;  // failures keep "connected" for under this many seconds
constexpr auto success_pause = std::chrono::seconds(10);
constexpr auto failure_pause = std::chrono::seconds(3);

// Checked on configuring and again before each renewal, since a token taken from a renewal answer
// has not passed the first check.
bool usable_refresh_token(std::string_view token) { return !is_blank(token) && token.size() <= 4096; }

class SystemClock final : public PresenceClock {
 public:
  // A clock set before 1970 gives no value, because the cast to unsigned would turn a negative
  // count into a huge time.
  std::optional<std::uint64_t> now_seconds() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// One cycle's cloud calls, on a private copy of the session.
class Session {
 public:
  Session(const http::Client& client, asio::thread_pool& blocking, PresenceClock& clock, BackgroundPresenceConfig copy)
      : client_(client), blocking_(blocking), clock_(clock), copy_(std::move(copy)) {
    // Trailing slashes go so that appending "/auth/v1/..." never yields a double slash.
    base_ = copy_.supabase_url;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  BackgroundPresenceConfig& copy() { return copy_; }

  // Trades the refresh token for a new pair. The copy changes only after every field has been
  // checked, so a failed renewal leaves the old tokens in place.
  asio::awaitable<Expected<void>> refresh() {
    if (!usable_refresh_token(copy_.refresh_token)) co_return fail(std::string(needs_app));
    http::Request request{.method = "POST",
                          .url = base_ + "/auth/v1/token?grant_type=refresh_token",
                          .headers = {{"apikey", copy_.publishable_key}, {"Content-Type", "application/json"}},
                          .body = Json{{"refresh_token", copy_.refresh_token}}.dump(),
                          .max_body = 1u << 20};
    auto outcome = co_await client_.send_async(blocking_, std::move(request));
    if (!outcome.ok()) co_return fail(std::move(outcome.error));
    auto answer = http::parse_json_body(outcome.response.body);
    if (!answer) co_return std::move(answer).take_error();
    const Json& json = *answer;
    if (!json.is_object()) co_return fail(http::decoding_error("expected an object"));
    // Types are checked here because get<std::string>() throws on any other type.
    for (const char* key : {"access_token", "refresh_token"}) {
      const auto it = json.find(key);
      if (it == json.end()) co_return fail(http::decoding_error(std::string("missing field `") + key + "`"));
      if (!it->is_string()) co_return fail(http::decoding_error(std::string("field `") + key + "` is not a string"));
    }
    const auto expires = json.find("expires_in");
    if (expires == json.end()) co_return fail(http::decoding_error("missing field `expires_in`"));
    // 3600 passes; -1, 3600.0 and "3600" are refused.
    const bool unsigned_number = expires->is_number_unsigned() ||
                                 (expires->is_number_integer() && expires->get<std::int64_t>() >= 0);
    if (!unsigned_number) co_return fail(http::decoding_error("field `expires_in` is not an unsigned integer"));
    const auto expires_in = expires->get<std::uint64_t>();
    copy_.access_token = json["access_token"].get<std::string>();
    copy_.refresh_token = json["refresh_token"].get<std::string>();
    const auto now = clock_.now_seconds();
    if (!now) {
      // Without a clock the bare lifetime is stored, which matches run_cycle treating the missing
      // time as zero. Once the clock works again, such a small value looks long expired and forces
      // a renewal.
      copy_.expires_at = expires_in;
    } else {
      // The limit is compared by subtraction because the sum itself could wrap to a small number
      // and look expired.
      copy_.expires_at = expires_in > std::numeric_limits<std::uint64_t>::max() - *now
                             ? std::numeric_limits<std::uint64_t>::max()
                             : *now + expires_in;
    }
    co_return Expected<void>{};
  }

  asio::awaitable<Expected<void>> heartbeat() {
    http::Request request{.method = "POST",
                          .url = base_ + "/rest/v1/rpc/heartbeat_dj_presence",
                          .headers = {{"apikey", copy_.publishable_key},
                                      {"Authorization", "Bearer " + copy_.access_token},
                                      {"Content-Type", "application/json"}},
                          .body = Json{{"p_endpoint_id", copy_.endpoint_id}}.dump(),
                          .max_body = 1u << 20};
    auto outcome = co_await client_.send_async(blocking_, std::move(request));
    // A 2xx answer whose body broke off still reached the cloud: the body is not read.
    if (!outcome.ok() && !(outcome.response.status >= 200 && outcome.response.status <= 299))
      co_return fail(std::move(outcome.error));
    co_return Expected<void>{};
  }

 private:
  // The client, pool and clock are borrowed and must outlive the session; presence_loop creates a
  // new session per pass and keeps them available throughout.
  const http::Client& client_;
  asio::thread_pool& blocking_;
  PresenceClock& clock_;
  BackgroundPresenceConfig copy_;
  std::string base_;
};

// Sends a heartbeat, renewing first if the token is close to expiry. Any failure earns one renewal
// and one last heartbeat, so a cycle makes at most two of each.
asio::awaitable<Expected<void>> run_cycle(Session& session, std::optional<std::uint64_t> now) {
  // With now at 1000 the bound is 1120: a token expiring at 1120 is renewed first, one expiring at
  // 1121 is used as it is. Near the maximum the bound saturates instead of wrapping.
  const auto renew_before = now ? (*now > std::numeric_limits<std::uint64_t>::max() - refresh_margin
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : *now + refresh_margin)
                                : refresh_margin;
  Expected<void> first;
  if (session.copy().expires_at <= renew_before) {
    first = co_await session.refresh();
    if (first) first = co_await session.heartbeat();
  } else {
    first = co_await session.heartbeat();
  }
  if (first) co_return first;
  // If this renewal fails too, the first error is the one reported.
  if (auto renewed = co_await session.refresh(); !renewed) co_return first;
  co_return co_await session.heartbeat();
}

// Both parameters are taken by value so that the coroutine frame keeps them across suspensions,
// even after the caller has returned.
asio::awaitable<void> presence_loop(std::shared_ptr<PresenceShared> shared, PresenceServices services) {
  auto made = http::Client::create({.user_agent = "DJTarsel/background-presence", .timeout = services.timeout});
  if (!made) co_return;  // presence is then served by the interface alone
  const http::Client client = std::move(made).value();
  PresenceClock& clock = *services.clock;
  // The flag is not seen during a sleep, so the exit can lag by up to ten seconds.
  while (!shared->ending) {
    // The lock covers just the copy. It must not be held across a co_await, as the coroutine may
    // resume on another thread and a mutex has to be released by the thread that took it.
    std::optional<BackgroundPresenceConfig> copy;
    {
      std::shared_lock lock(shared->config_lock);
      copy = shared->config;
    }
    if (!copy) {
      shared->connected = false;
      co_await clock.sleep(failure_pause);
      continue;
    }
    // Saved before the copy is moved into the session, to tell later whether the token changed.
    const std::string remembered_token = copy->access_token;
    const auto now = clock.now_seconds();
    Session session(client, *services.blocking, clock, std::move(*copy));
    const auto outcome = co_await run_cycle(session, now);
    // An end requested during the calls discards their result: no event is emitted and no state is
    // written.
    if (shared->ending) break;
    if (outcome) {
      auto& done = session.copy();
      if (done.access_token != remembered_token && services.emit_refreshed) {
        // An exception from the receiver would otherwise end the coroutine, and the heartbeats
        // with it.
        try {
          services.emit_refreshed(Json{{"accessToken", done.access_token}, {"refreshToken", done.refresh_token}});
        } catch (...) {
        }
      }
      {
        std::unique_lock lock(shared->config_lock);
        // The configuration may have been cleared or replaced during the calls; the id check keeps
        // an old session from coming back or overwriting a new one.
        if (shared->config && shared->config->session_id == done.session_id) shared->config = done;
      }
      shared->connected = true;
      // This is the time the cycle began. Zero, stored when the clock gave none, counts as no
      // success in the failure branch.
      shared->last_success = now.value_or(0);
      {
        std::unique_lock lock(shared->error_lock);
        shared->last_error.reset();
      }
      co_await clock.sleep(success_pause);
    } else {
      const auto last = shared->last_success.load();
      const auto current = clock.now_seconds();
      // With the last success at 1000, a failure at 1180 still shows connected and one at 1181
      // does not. A missing clock or one that moved backwards keeps the connected state, and
      // testing that first stops the subtraction from wrapping.
      shared->connected = last != 0 && (!current || *current < last || *current - last < connected_window);
      {
        std::unique_lock lock(shared->error_lock);
        shared->last_error = outcome.error();
      }
      co_await clock.sleep(failure_pause);
    }
  }
}

}  // namespace

std::shared_ptr<PresenceClock> system_presence_clock() { return std::make_shared<SystemClock>(); }

// A missing key or a wrong type throws; lengths and contents are left to
// configure_background_presence.
BackgroundPresenceConfig presence_config_from_args(const Json& args) {
  return BackgroundPresenceConfig{.supabase_url = args.at("supabaseUrl").get<std::string>(),
                                  .publishable_key = args.at("publishableKey").get<std::string>(),
                                  .access_token = args.at("accessToken").get<std::string>(),
                                  .refresh_token = args.at("refreshToken").get<std::string>(),
                                  .expires_at = args.at("expiresAt").get<std::uint64_t>(),
                                  .endpoint_id = args.at("endpointId").get<std::string>(),
                                  .session_id = args.at("sessionId").get<std::string>()};
}

// A refused configuration leaves the previous one running. The URL must match exactly, so a
// trailing slash on one side alone is refused.
Expected<void> configure_background_presence(BackgroundPresenceState& state, BackgroundPresenceConfig config,
                                             const PresenceServices& services) {
  // The key and the access token travel as header values.
  const bool valid = config.supabase_url == services.cloud_url && config.publishable_key.size() >= 40 &&
                     http::valid_header_value(config.publishable_key) && config.access_token.size() >= 40 &&
                     http::valid_header_value(config.access_token) && usable_refresh_token(config.refresh_token) &&
                     !config.endpoint_id.empty() && config.endpoint_id.size() <= 500 &&
                     config.session_id.size() >= 20 && config.session_id.size() <= 80;
  if (!valid) return fail(std::string(invalid_config));
  auto shared = state.shared;
  {
    std::unique_lock lock(shared->config_lock);
    shared->config = std::move(config);
  }
  // The exchange lets just one caller start the loop, even when several arrive together. Later
  // calls only replace the configuration, which the next pass picks up; the loop keeps the
  // services of the first call.
  if (!shared->loop_started.exchange(true))
    asio::co_spawn(services.workers, presence_loop(shared, services), asio::detached);
  return {};
}

// The id must match, so a late stop for an old session cannot clear a newer one. The loop shows
// disconnected on its next pass.
void stop_background_presence(BackgroundPresenceState& state, std::string_view session_id) {
  std::unique_lock lock(state.shared->config_lock);
  if (state.shared->config && state.shared->config->session_id == session_id) state.shared->config.reset();
}

// Returns without waiting for the loop, which exits when it next checks the flag.
void end_background_presence(BackgroundPresenceState& state) {
  state.shared->ending = true;
  std::unique_lock lock(state.shared->config_lock);
  state.shared->config.reset();
}

// The values are read one by one, so a cycle finishing meanwhile can leave them from different
// moments. The last success is zero until one is recorded.
Json background_service_status(const BackgroundPresenceState& state, bool autostart_enabled) {
  const auto& shared = *state.shared;
  Json status = Json::object();
  status["connected"] = shared.connected.load();
  status["lastSuccessAt"] = shared.last_success.load();
  std::optional<std::string> error;
  {
    std::shared_lock lock(shared.error_lock);
    error = shared.last_error;
  }
  status["lastError"] = error ? Json(*error) : Json(nullptr);
  status["autostartEnabled"] = autostart_enabled;
  return status;
}

}  // namespace djt::online
