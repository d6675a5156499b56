#pragma once
// Background presence: one long-lived task that sends the member's heartbeat every 10 s
// and renews the access token before it expires, so a hidden window keeps the member present.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "online/presence_state.hpp"
#include "platform/expected.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace djt::online {

// Wall-clock seconds and sleeping, injectable so that minutes of loop time run in a test.
class PresenceClock {
 public:
  virtual ~PresenceClock() = default;
  // Seconds since the Unix epoch; nothing when the clock cannot be read.
  [[nodiscard]] virtual std::optional<std::uint64_t> now_seconds() = 0;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

[[nodiscard]] std::shared_ptr<PresenceClock> system_presence_clock();

// What the loop needs from the program.
struct PresenceServices {
  std::string cloud_url;  // the one base URL a configuration may name, compared byte for byte
  asio::any_io_executor workers;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<PresenceClock> clock;
  // Receives the "djt-background-session-refreshed" payload.
  std::function<void(const Json&)> emit_refreshed;
  std::chrono::milliseconds timeout{12000};
};

// The configuration in the command's argument object (already type-checked).
[[nodiscard]] BackgroundPresenceConfig presence_config_from_args(const Json& args);

// Checks and stores the session and starts the loop once per process.
[[nodiscard]] Expected<void> configure_background_presence(BackgroundPresenceState& state,
                                                           BackgroundPresenceConfig config,
                                                           const PresenceServices& services);

// Stops serving the session if it is the stored one; otherwise nothing.
void stop_background_presence(BackgroundPresenceState& state, std::string_view session_id);

// The process is stopping: the loop makes no further cloud call and ends at its next step
// (a pause it is in ends with the runtime).
void end_background_presence(BackgroundPresenceState& state);

// The `BackgroundServiceStatus` record.
[[nodiscard]] Json background_service_status(const BackgroundPresenceState& state, bool autostart_enabled);

}  // namespace djt::online
