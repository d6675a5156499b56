/*
 * Drives the presence loop against a local HTTP server and a clock moved by hand, so minutes of
 * heartbeats pass in moments. PresenceHarness joins the parts: the loop's calls land in
 * CloudStandIn's log, its renewed tokens in the events list and its sleeps in ManualClock. A test
 * of the running loop configures a session, waits in next_sleep() for a cycle to end, checks log
 * and status, then calls wake() to start the next cycle. Mutexes guard what the server and loop
 * threads share with the test.
 */
#include "online/background_presence.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>

#include "platform/testing/http_server.hpp"

namespace {

namespace asio = boost::asio;

using djt::Json;
using djt::online::BackgroundPresenceConfig;
using djt::online::BackgroundPresenceState;
using djt::online::PresenceServices;
using djt::testing::HttpReply;
using djt::testing::HttpRequest;
using djt::testing::HttpServer;
using namespace std::chrono_literals;

// Virtual time: the loop's sleeps wait for the test, which then moves the clock on.
class ManualClock final : public djt::online::PresenceClock {
 public:
  std::optional<std::uint64_t> now_seconds() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Publishes the requested length, then polls each millisecond until the test releases this
  // sleep. Awaiting a timer suspends the coroutine, where waiting on the condition variable would
  // block the worker thread.
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    std::uint64_t mine;
    {
      std::lock_guard lock(mutex_);
      pending_ = duration;
      // Sleeps are numbered so that a release covers those already begun and not a later one: the
      // first gets 1 and stays until released_ rises from 0 to 1.
      mine = ++sleeps_;
    }
    changed_.notify_all();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (released_ >= mine) break;
      }
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Waits until the loop sleeps and answers for how long it asked to.
  std::chrono::milliseconds next_sleep() {
    // Leaves pending_ set, so repeated calls answer for the same sleep. After 10 s of real time
    // without a sleep the test records a failure and gets 0 ms instead of hanging.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return pending_.has_value(); })) << "the loop did not sleep";
    return pending_.value_or(0ms);
  }

  // Ends the pending sleep, moving the clock by its length.
  std::chrono::milliseconds wake() {
    const auto duration = next_sleep();
    // The loop is still held in its sleep, so nothing changes between next_sleep() giving up the
    // mutex and this lock. Time, pending_ and released_ then change together: the loop cannot wake
    // to the old time, and the following next_sleep() waits for a new sleep.
    std::lock_guard lock(mutex_);
    // Whole seconds only: 10000 ms adds 10, 3000 ms adds 3, and a fraction of a second is dropped.
    now_ += static_cast<std::uint64_t>(duration.count() / 1000);
    pending_.reset();
    released_ = sleeps_;
    return duration;
  }

  std::uint64_t now() {
    std::lock_guard lock(mutex_);
    return now_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t now_ = 1'700'000'000;
  // Set from the start of a sleep until wake(); empty means that the next sleep has not begun.
  std::optional<std::chrono::milliseconds> pending_;
  std::uint64_t sleeps_ = 0, released_ = 0;
};

// The cloud's two calls: heartbeat and the rotating refresh-token grant.
struct CloudStandIn {
  std::mutex mutex;
  // Key and token are 48 and 7 + 40 = 47 bytes long, above the 39 bytes for which a configuration
  // is refused.
  std::string key = std::string(48, 'k');
  std::string access = "access-" + std::string(40, 'a');
  std::string refresh = "refresh-0";
  int rotations = 0;
  bool outage = false;
  std::function<Json()> refresh_answer;  // replaces the normal answer when set
  std::function<void()> on_heartbeat;    // runs while a heartbeat is in flight
  std::vector<std::string> calls;        // "heartbeat <endpoint>" / "refresh"
  std::unique_ptr<HttpServer> server;

  CloudStandIn() {
    server = std::make_unique<HttpServer>([this](const HttpRequest& r) { return answer(r); });
  }

  HttpReply answer(const HttpRequest& r) {
    std::function<void()> hook;
    HttpReply reply;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(r.header("user-agent"), "DJTarsel/background-presence");
      EXPECT_EQ(r.header("apikey"), key);
      const auto body = Json::parse(r.body);
      if (r.target == "/rest/v1/rpc/heartbeat_dj_presence") {
        // Logged before the outage and token checks, so refused calls show in the log too.
        calls.push_back("heartbeat " + body.at("p_endpoint_id").get<std::string>());
        if (outage) return {.status = 503, .body = "{}"};
        if (r.header("authorization") != "Bearer " + access) return {.status = 401, .body = "{}"};
        // Taken out as it is used, so the hook runs for one heartbeat only.
        hook = std::exchange(on_heartbeat, nullptr);
        reply = {.status = 204, .content_type = ""};
      } else if (r.target == "/auth/v1/token?grant_type=refresh_token") {
        calls.push_back("refresh");
        if (outage) return {.status = 503, .body = "{}"};
        EXPECT_EQ(r.header("authorization"), "");
        // Only the current refresh token is accepted, and the normal answer below replaces it. A
        // loop that failed to store the new one would get 400 at its next renewal.
        if (body.at("refresh_token") != refresh) return {.status = 400, .body = "{}"};
        // Runs with the mutex held: it may write the cloud's fields directly, but must not call
        // anything that locks the mutex again, such as PresenceHarness::config(). The expected
        // refresh token stays the same on this path.
        if (refresh_answer) return {.body = refresh_answer().dump()};
        ++rotations;
        access = "access-" + std::to_string(rotations) + std::string(40, 'a');
        refresh = "refresh-" + std::to_string(rotations);
        return {.body = Json{{"access_token", access}, {"token_type", "bearer"}, {"expires_in", 3600},
                             {"refresh_token", refresh}}.dump()};
      } else {
        return {.status = 404};
      }
    }
    // The mutex is free by now, so the hook may use the cloud. The reply waits for it, so what the
    // hook does happens while the loop still awaits its heartbeat.
    if (hook) hook();
    return reply;
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

struct PresenceHarness {
  CloudStandIn cloud;
  djt::Runtime runtime{2, 2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  BackgroundPresenceState state;
  std::mutex events_mutex;
  std::vector<Json> events;

  // Runs before any member is destroyed, so the runtime is stopped while the state, the events and
  // the cloud that the loop uses still exist.
  ~PresenceHarness() { runtime.stop(); }

  PresenceServices services() {
    return PresenceServices{.cloud_url = cloud.server->base_url(),
                            .workers = runtime.workers().get_executor(),
                            .blocking = &runtime.blocking(),
                            .clock = clock,
                            .emit_refreshed = [this](const Json& payload) {
                              std::lock_guard lock(events_mutex);
                              events.push_back(payload);
                            }};
  }

  BackgroundPresenceConfig config(std::uint64_t expires_at, std::string session = std::string(36, 's'),
                                  std::string endpoint = "endpoint-a") {
    // Copies the cloud's current key and tokens, so a configuration made after a rotation carries
    // the renewed ones.
    std::lock_guard lock(cloud.mutex);
    return {.supabase_url = cloud.server->base_url(), .publishable_key = cloud.key, .access_token = cloud.access,
            .refresh_token = cloud.refresh, .expires_at = expires_at, .endpoint_id = std::move(endpoint),
            .session_id = std::move(session)};
  }

  djt::Expected<void> configure(BackgroundPresenceConfig config) {
    return djt::online::configure_background_presence(state, std::move(config), services());
  }

  Json status() { return djt::online::background_service_status(state, false); }

  std::vector<Json> take_events() {
    std::lock_guard lock(events_mutex);
    return std::exchange(events, {});
  }
};

using Calls = std::vector<std::string>;

TEST(BackgroundPresence, RefusesInvalidConfigurations) {
  PresenceHarness h;
  const auto good = h.config(0);
  struct Case {
    const char* name;
    std::function<void(BackgroundPresenceConfig&)> change;
  } cases[] = {
      {"base URL with a trailing slash", [](auto& c) { c.supabase_url += "/"; }},
      {"another base URL", [](auto& c) { c.supabase_url = "http://127.0.0.1:1"; }},
      {"publishable key of 39 bytes", [](auto& c) { c.publishable_key.resize(39); }},
      {"access token of 39 bytes", [](auto& c) { c.access_token.resize(39); }},
      {"blank refresh token", [](auto& c) { c.refresh_token = " \t "; }},
      {"refresh token of Unicode spaces only", [](auto& c) { c.refresh_token = "\u00a0\u3000\u2028 "; }},
      {"access token holding a header line", [](auto& c) { c.access_token += "\r\nX-Admin: 1"; }},
      {"publishable key cut by a NUL", [](auto& c) { c.publishable_key += std::string(1, '\0') + "rest"; }},
      {"refresh token of 4097 bytes", [](auto& c) { c.refresh_token.assign(4097, 'r'); }},
      {"empty endpoint", [](auto& c) { c.endpoint_id.clear(); }},
      {"endpoint of 501 bytes", [](auto& c) { c.endpoint_id.assign(501, 'e'); }},
      {"session id of 19 bytes", [](auto& c) { c.session_id.assign(19, 's'); }},
      {"session id of 81 bytes", [](auto& c) { c.session_id.assign(81, 's'); }},
  };
  for (const auto& c : cases) {
    // A fresh copy with one field changed, so that a refusal can be put down to that field.
    auto config = good;
    c.change(config);
    const auto done = h.configure(config);
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.error(), "La configuración de presencia no es válida.") << c.name;
  }
  // A refusal must leave the state as it was: no loop, nothing stored.
  EXPECT_FALSE(h.state.shared->loop_started);
  EXPECT_FALSE(h.state.shared->config.has_value());
  EXPECT_EQ(h.status(), Json::parse(R"({"connected":false,"lastSuccessAt":0,"lastError":null,"autostartEnabled":false})"));
}

TEST(BackgroundPresence, HeartbeatsEveryTenSecondsAndRenewsBeforeExpiry) {
  PresenceHarness h;
  const auto t0 = h.clock->now();
  // 121 s is one second outside the renewal window, whose edge at 120 s is tested at the end.
  ASSERT_TRUE(h.configure(h.config(t0 + 121)).ok());
  ASSERT_TRUE(h.configure(h.config(t0 + 121)).ok());  // a second configure starts no second loop

  // Once the loop sleeps, its cycle is complete, so calls, status and events can be checked
  // without racing it.
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  EXPECT_EQ(h.cloud.take_calls(), (Calls{"heartbeat endpoint-a"}));  // 121 s ahead: heartbeat only
  EXPECT_EQ(h.status(), (Json{{"connected", true}, {"lastSuccessAt", t0}, {"lastError", nullptr}, {"autostartEnabled", false}}));
  EXPECT_TRUE(h.take_events().empty());

  h.clock->wake();  // now 111 s before expiry: renew first
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  EXPECT_EQ(h.cloud.take_calls(), (Calls{"refresh", "heartbeat endpoint-a"}));
  const auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"accessToken", h.cloud.access}, {"refreshToken", "refresh-1"}}));
  EXPECT_EQ(h.status()["lastSuccessAt"], t0 + 10);

  // The renewed tokens were written back: the next cycles use them and need no refresh.
  h.clock->wake();
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  EXPECT_EQ(h.cloud.take_calls(), (Calls{"heartbeat endpoint-a", "heartbeat endpoint-a"}));
  // The renewal ran at t0 + 10 and granted 3600 s: expiry counts from the renewal, not from the
  // old expiry.
  EXPECT_EQ(h.state.shared->config->expires_at, t0 + 10 + 3600);

  // Exactly 120 s ahead counts as expiring.
  ASSERT_TRUE(h.configure(h.config(h.clock->now() + 10 + 120)).ok());
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  EXPECT_EQ(h.cloud.take_calls(), (Calls{"refresh", "heartbeat endpoint-a"}));
}

TEST(BackgroundPresence, StaysConnectedThroughAnOutageOfUnder181Seconds) {
  PresenceHarness h;
  // Expiry is far off, so a refresh in this test comes from a failed heartbeat and not from the
  // renewal window.
  ASSERT_TRUE(h.configure(h.config(h.clock->now() + 100000)).ok());
  h.clock->next_sleep();
  const auto success_at = h.clock->now();
  h.cloud.take_calls();
  h.clock->wake();
  {
    std::lock_guard lock(h.cloud.mutex);
    h.cloud.outage = true;
  }
  // Each failed cycle tries the heartbeat, then a refresh, and sleeps 3 s.
  bool dropped = false;
  while (!dropped) {
    // The clock moves only in wake(), so this is the time of the running cycle even if its sleep
    // has not begun yet.
    const auto cycle_at = h.clock->now();
    EXPECT_EQ(h.clock->next_sleep(), 3s);
    const auto status = h.status();
    EXPECT_EQ(status["lastSuccessAt"], success_at);
    EXPECT_EQ(status["lastError"], "HTTP status 503 Service Unavailable for url (" + h.cloud.server->base_url() +
                                       "/rest/v1/rpc/heartbeat_dj_presence)");  // the first attempt's error
    EXPECT_EQ(h.cloud.take_calls(), (Calls{"heartbeat endpoint-a", "refresh"}));
    // Cycles fall 10, 13, 16 and so on seconds after the success, so they meet both 178 (still
    // connected) and exactly 181 (dropped).
    const bool within = cycle_at - success_at < 181;
    EXPECT_EQ(status["connected"], within) << (cycle_at - success_at) << " s after the last success";
    if (cycle_at - success_at == 61) {
      EXPECT_TRUE(status["connected"].get<bool>());
    }
    dropped = !status["connected"].get<bool>();
    h.clock->wake();
  }
  // The last wake() also moved the clock past the dropping cycle: 181 + 3 = 184.
  EXPECT_GE(h.clock->now() - success_at, 181u);
  {
    std::lock_guard lock(h.cloud.mutex);
    h.cloud.outage = false;
  }
  // One accepted heartbeat is enough to restore the connection, clear the error and return to the
  // 10 s pause.
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  EXPECT_EQ(h.status()["connected"], true);
  EXPECT_EQ(h.status()["lastError"], nullptr);
}

TEST(BackgroundPresence, RejectedHeartbeatRenewsAndRetriesInTheSameCycle) {
  PresenceHarness h;
  ASSERT_TRUE(h.configure(h.config(h.clock->now() + 100000)).ok());
  h.clock->next_sleep();
  h.cloud.take_calls();
  {
    std::lock_guard lock(h.cloud.mutex);
    h.cloud.access = "revoked-" + std::string(40, 'x');  // the cloud no longer takes the stored token
  }
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  EXPECT_EQ(h.cloud.take_calls(), (Calls{"heartbeat endpoint-a", "refresh", "heartbeat endpoint-a"}));
  EXPECT_EQ(h.take_events().size(), 1u);
  EXPECT_EQ(h.status()["connected"], true);

  // A refresh answer missing a field fails the cycle with the decoder's text; nothing is kept.
  ASSERT_TRUE(h.configure(h.config(h.clock->now() + 13)).ok());  // expiring: renew first
  {
    std::lock_guard lock(h.cloud.mutex);
    h.cloud.refresh_answer = [] { return Json{{"access_token", std::string(50, 'n')}, {"expires_in", 3600}}; };
  }
  h.cloud.take_calls();
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 3s);
  // The renewal fails before a heartbeat is tried, and the cycle's second attempt starts with a
  // renewal again, hence two refreshes and no heartbeat.
  EXPECT_EQ(h.cloud.take_calls(), (Calls{"refresh", "refresh"}));
  EXPECT_EQ(h.status()["lastError"], "error decoding response body: missing field `refresh_token`");
  EXPECT_TRUE(h.take_events().empty());
  EXPECT_EQ(h.state.shared->config->refresh_token, "refresh-1");

  // A blank refresh token from the cloud: the next renewal asks for the app without a call.
  {
    std::lock_guard lock(h.cloud.mutex);
    h.cloud.refresh_answer = [&h] {
      // The heartbeat after the renewal is checked against this value, so it has to equal the
      // token handed out.
      h.cloud.access = std::string(50, 'b');
      return Json{{"access_token", h.cloud.access}, {"refresh_token", "  "}, {"expires_in", 0}};
    };
  }
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 10s);  // renewed (expires at once) and stamped
  h.cloud.take_calls();
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 3s);
  // With expires_in 0 the token was due at once; the blank refresh token then stops the cycle
  // before either call.
  EXPECT_EQ(h.cloud.take_calls(), Calls{});
  EXPECT_EQ(h.status()["lastError"], "La sesión necesita abrir DJ Tarsels para renovarse.");
}

TEST(BackgroundPresence, StopsOnlyForItsOwnSession) {
  PresenceHarness h;
  const std::string session(36, 's');
  ASSERT_TRUE(h.configure(h.config(h.clock->now() + 100000, session)).ok());
  h.clock->next_sleep();
  h.cloud.take_calls();

  djt::online::stop_background_presence(h.state, std::string(36, 'o'));
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  EXPECT_EQ(h.cloud.take_calls(), (Calls{"heartbeat endpoint-a"}));
  const auto last_success = h.status()["lastSuccessAt"];

  djt::online::stop_background_presence(h.state, session);
  h.clock->wake();
  // The loop outlives the stop, which is why the later configure is served again although a loop
  // starts once per process.
  EXPECT_EQ(h.clock->next_sleep(), 3s);  // idle: polls every 3 s
  EXPECT_EQ(h.status(), (Json{{"connected", false}, {"lastSuccessAt", last_success}, {"lastError", nullptr},
                              {"autostartEnabled", false}}));
  EXPECT_EQ(h.cloud.take_calls(), Calls{});

  // A configure for another session that lands mid-cycle is not undone by its write-back.
  ASSERT_TRUE(h.configure(h.config(h.clock->now() + 100000, session)).ok());
  // The 20-byte session id is one byte above the refused length of 19.
  const auto other = h.config(h.clock->now() + 100000, std::string(20, 'n'), "endpoint-b");
  {
    std::lock_guard lock(h.cloud.mutex);
    h.cloud.on_heartbeat = [&] { ASSERT_TRUE(h.configure(other).ok()); };
  }
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  EXPECT_EQ(h.state.shared->config->session_id, other.session_id);
  h.clock->wake();
  EXPECT_EQ(h.clock->next_sleep(), 10s);
  // The cycle in flight finishes for endpoint-a, and the next one takes up the new configuration.
  EXPECT_EQ(h.cloud.take_calls(), (Calls{"heartbeat endpoint-a", "heartbeat endpoint-b"}));
}

}  // namespace
