#pragma once
// Chart sources: reads the public chart feeds and pages one after another and turns each
// into entries of one common shape. A source that fails adds nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/chart_pages.hpp"
#include "platform/expected.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace djt::online {

// Where the services live and how long and large an answer may be.
struct ChartEndpoints {
  std::string apple_music;
  std::string spotify;
  std::string deezer;
  std::string beatport;
  std::string contact_email;
  std::chrono::milliseconds timeout{20000};
  std::uint64_t max_page = 32u << 20;  // embed pages run to a few MiB; anything far above is not a chart

  [[nodiscard]] static ChartEndpoints from_settings();
};

// "DJTarsel/0.1 (contact)": the User-Agent of the public-service requests.
[[nodiscard]] std::string public_service_user_agent(std::string_view contact_email);

// All sources in order; fails with "No chart source responded" when none gave an entry.
[[nodiscard]] asio::awaitable<Expected<std::vector<ChartSourceEntry>>> fetch_chart_sources(
    const ChartEndpoints& endpoints, asio::thread_pool& blocking);

}  // namespace djt::online
