/*
 * Converts a media file's tags to and from the JSON object exchanged with the interface. Writing
 * emits each key, with null for an absent value; reading treats null and a missing key alike, so
 * absent tags survive a round trip. Reading stops at the first field of the wrong type and returns
 * an error naming it, never a partly filled record.
 */
#include "library/media_metadata.hpp"

#include <cmath>
#include <limits>

namespace djt::library {

namespace {

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Has three outcomes: an error for a wrong type, success holding an empty optional for a missing
// or null key, and success holding the text.
Expected<std::optional<std::string>> optional_string(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

void to_json(Json& json, const MediaMetadata& m) {
  json = Json::object();
  json["title"] = optional_json(m.title);
  json["artist"] = optional_json(m.artist);
  json["album"] = optional_json(m.album);
  json["version"] = optional_json(m.version);
  json["genre"] = optional_json(m.genre);
  json["year"] = optional_json(m.year);
  // JSON has no NaN or infinity, so such a tempo becomes null and reads back as absent.
  json["bpm"] = m.bpm && std::isfinite(*m.bpm) ? Json(*m.bpm) : Json(nullptr);
  json["musicalKey"] = optional_json(m.musical_key);
  json["comment"] = optional_json(m.comment);
  json["metadataSource"] = m.metadata_source;
}

Expected<MediaMetadata> media_metadata_from_json(const Json& json) {
  if (!json.is_object()) return fail("invalid type for metadata: expected an object");
  MediaMetadata m;
  struct Field {
    const char* key;
    std::optional<std::string> MediaMetadata::*member;
  };
  static constexpr Field kTexts[] = {
      {"title", &MediaMetadata::title},     {"artist", &MediaMetadata::artist},
      {"album", &MediaMetadata::album},     {"version", &MediaMetadata::version},
      {"genre", &MediaMetadata::genre},     {"musicalKey", &MediaMetadata::musical_key},
      {"comment", &MediaMetadata::comment},
  };
  for (const auto& field : kTexts) {
    auto value = optional_string(json, field.key);
    if (!value) return std::move(value).take_error();
    m.*field.member = std::move(*value);
  }
  if (const auto it = json.find("year"); it != json.end() && !it->is_null()) {
    // Unsigned values are checked as unsigned first: 18446744073709551615 read as a signed 64-bit
    // integer would turn into -1 and pass the range test. 2147483648 is refused, and so is 2024.0,
    // which is stored as a float.
    const bool fits = it->is_number_unsigned()
                          ? it->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                          : it->is_number_integer() &&
                                it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!fits) return fail("invalid type for `year`: expected a 32-bit integer");
    m.year = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  if (const auto it = json.find("bpm"); it != json.end() && !it->is_null()) {
    // Integers count as numbers too, so 128 is accepted and becomes 128.0.
    if (!it->is_number()) return fail("invalid type for `bpm`: expected a number");
    m.bpm = it->get<double>();
  }
  const auto source = json.find("metadataSource");
  if (source == json.end()) return fail("missing field `metadataSource`");
  // Null is refused here, unlike in the optional fields, but an empty string passes.
  if (!source->is_string()) return fail("invalid type for `metadataSource`: expected a string");
  m.metadata_source = source->get<std::string>();
  return m;
}

}  // namespace djt::library
