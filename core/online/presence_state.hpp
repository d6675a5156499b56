#pragma once
// The background presence managed state: the session the one heartbeat loop works for and
// the loop's health, shared by reference count between the commands and the loop task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace djt::online {

// The session handed over by the interface. Holds live tokens: never logged or stored.
struct BackgroundPresenceConfig {
  std::string supabase_url;
  std::string publishable_key;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  std::string endpoint_id;
  std::string session_id;
};

// What the commands and the loop share. The locks are only ever held to copy or replace a
// value, never across network work, and never both at once.
struct PresenceShared {
  mutable std::shared_mutex config_lock;
  std::optional<BackgroundPresenceConfig> config;  // empty: stopped
  std::atomic<bool> connected{false};
  std::atomic<std::uint64_t> last_success{0};  // seconds since the Unix epoch; 0 = never
  mutable std::shared_mutex error_lock;
  std::optional<std::string> last_error;
  std::atomic<bool> loop_started{false};
  std::atomic<bool> ending{false};  // set once, when the process stops
};

struct BackgroundPresenceState {
  std::shared_ptr<PresenceShared> shared = std::make_shared<PresenceShared>();
};

}  // namespace djt::online
