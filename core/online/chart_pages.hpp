#pragma once
// Chart pages: the public chart feeds and pages turned into entries of one common shape.
// Pure parsers, no network: the core's chart sources and the cloud's chart function share them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace djt::online {

// One chart position as the bridge carries it.
struct ChartSourceEntry {
  std::string genre;
  std::uint64_t rank = 0;  // from 1
  std::string title;
  std::string artist;
  std::string source_name;
  std::string source_url;
  std::string source_item_id;
  std::optional<std::string> image_url;
  std::optional<std::string> published_at;

  [[nodiscard]] Json to_json() const;
};

// The string at an RFC 6901 pointer, or empty when absent or not a string.
[[nodiscard]] std::string json_string(const Json& value, std::string_view pointer);

// Maps a service's genre name to the community's label.
[[nodiscard]] std::string canonical_chart_genre(std::string_view text);

// The JSON of a page's `__NEXT_DATA__` script, or nothing when the markers are missing or
// the text between them is not JSON.
[[nodiscard]] std::optional<Json> embedded_page_data(std::string_view html);

[[nodiscard]] std::vector<ChartSourceEntry> apple_music_entries(const Json& feed, const std::string& source_name);
[[nodiscard]] std::vector<ChartSourceEntry> spotify_entries(const Json& page_data, std::string_view spotify_base);
[[nodiscard]] std::vector<ChartSourceEntry> deezer_entries(const Json& chart);
[[nodiscard]] std::vector<ChartSourceEntry> beatport_entries(const Json& page_data, const std::string& genre,
                                                             std::string_view beatport_base);

}  // namespace djt::online
