#pragma once
// Recording lookup: the first match of a free-text query in the public recording database.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace djt::online {

struct RecordingMatch {
  std::string title;
  std::string artist;  // credits joined with ", "
  std::optional<std::string> year;
  std::optional<std::string> genre;
  std::uint32_t score = 0;
  std::string source_url;

  [[nodiscard]] Json to_json() const;
};

struct LookupEndpoint {
  std::string base;  // the service's public address; the search path goes under it
  std::string contact_email;
  std::chrono::milliseconds timeout{8000};

  [[nodiscard]] static LookupEndpoint from_settings();
};

// The trimmed query, or "invalid metadata query".
[[nodiscard]] Expected<std::string> checked_metadata_query(std::string_view query);

// The first recording of a search answer; nothing when the answer lists none.
[[nodiscard]] Expected<std::optional<RecordingMatch>> first_recording(const Json& answer, std::string_view base);

[[nodiscard]] asio::awaitable<Expected<std::optional<RecordingMatch>>> lookup_recording(
    const LookupEndpoint& endpoint, std::string query, asio::thread_pool& blocking);

}  // namespace djt::online
