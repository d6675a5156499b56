/*
 * Looks up a free-text query in the recording database and maps the first hit to a
 * `RecordingMatch`. `lookup_recording` checks the query before it creates a client, so a refused
 * query costs no request, then fetches the search answer and passes it to `first_recording`.
 * Decoding is strict: the small field helpers return an error naming the field and its place, and
 * the first such error ends the whole mapping.
 */
#include "online/recording_lookup.hpp"

#include <limits>

#include "djt/settings.hpp"
#include "online/chart_sources.hpp"
#include "platform/http_client.hpp"

namespace djt::online {
namespace {

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Code points below 32 and from 127 to 159 (UTF-8 C1 controls are 0xC2 0x80..0x9F).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain `char` may be signed; without the cast the bytes of an accented letter could be
    // negative, fall below 32 and count as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // The lead byte alone is not enough: 0xC2 0x85 is a control character, but 0xC2 0xA0 is a
    // no-break space and passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Field checks in the decoder's words.
Expected<const Json*> field(const Json& object, const char* name, const char* where) {
  // The result points into `object`, which must outlive it. A member that is present but null is
  // found, and it is left to the caller to judge its type.
  const auto it = object.find(name);
  if (it == object.end()) return fail(http::decoding_error(std::string("missing field `") + name + "` in " + where));
  return &*it;
}

Expected<std::string> text_field(const Json& object, const char* name, const char* where) {
  auto found = field(object, name, where);
  if (!found) return std::move(found).take_error();
  if (!(*found)->is_string())
    return fail(http::decoding_error(std::string("field `") + name + "` in " + where + " is not a string"));
  return (*found)->get<std::string>();
}

}  // namespace

// An unknown year or genre is written as null, so the set of keys is the same for every match.
Json RecordingMatch::to_json() const {
  Json out = Json::object();
  out["title"] = title;
  out["artist"] = artist;
  out["year"] = year ? Json(*year) : Json(nullptr);
  out["genre"] = genre ? Json(*genre) : Json(nullptr);
  out["score"] = score;
  out["sourceUrl"] = source_url;
  return out;
}

LookupEndpoint LookupEndpoint::from_settings() {
  return LookupEndpoint{.base = settings::musicbrainz_base, .contact_email = settings::contact_email};
}

Expected<std::string> checked_metadata_query(std::string_view query) {
  // Trimming comes first, so outer spaces and line ends neither count towards the limit nor get
  // refused, while a tab inside the text does. The limit is in bytes: 240 plain letters fit, but
  // only 120 letters such as `ó`, which take two bytes each.
  const auto trimmed = trim_space(query);
  if (trimmed.empty() || trimmed.size() > 240 || has_control_character(trimmed)) return fail("invalid metadata query");
  return std::string(trimmed);
}

Expected<std::optional<RecordingMatch>> first_recording(const Json& answer, std::string_view base) {
  if (!answer.is_object()) return fail(http::decoding_error("expected an object"));
  auto recordings = field(answer, "recordings", "the answer");
  if (!recordings) return std::move(recordings).take_error();
  if (!(*recordings)->is_array()) return fail(http::decoding_error("field `recordings` is not a list"));
  // Every recording must decode, as the whole answer is one record.
  std::optional<RecordingMatch> first;
  for (const auto& recording : **recordings) {
    constexpr const char* where = "a recording";
    if (!recording.is_object()) return fail(http::decoding_error("a recording is not an object"));
    auto id = text_field(recording, "id", where);
    if (!id) return std::move(id).take_error();
    auto title = text_field(recording, "title", where);
    if (!title) return std::move(title).take_error();
    auto score = field(recording, "score", where);
    if (!score) return std::move(score).take_error();
    const Json& s = **score;
    // The value may be stored as unsigned or signed, so both forms are tested against the 32-bit
    // range. -1 fails both tests, and so does 1.5, since it is not an integer. This makes the
    // later `get<std::uint32_t>` lossless.
    const bool fits = (s.is_number_unsigned() && s.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) ||
                      (s.is_number_integer() && s.get<std::int64_t>() >= 0 &&
                       s.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max());
    if (!fits) return fail(http::decoding_error("field `score` is not an unsigned 32-bit integer"));
    auto credits = field(recording, "artist-credit", where);
    if (!credits) return std::move(credits).take_error();
    if (!(*credits)->is_array()) return fail(http::decoding_error("field `artist-credit` is not a list"));
    std::string artist;
    // Names are always joined with a comma, whatever other joining text a credit carries. An empty
    // list is valid and gives an empty artist.
    for (const auto& credit : **credits) {
      if (!credit.is_object()) return fail(http::decoding_error("an artist credit is not an object"));
      auto name = text_field(credit, "name", "an artist credit");
      if (!name) return std::move(name).take_error();
      if (!artist.empty()) artist += ", ";
      artist += *name;
    }
    std::optional<std::string> year;
    if (const auto date = recording.find("first-release-date"); date != recording.end() && !date->is_null()) {
      if (!date->is_string()) return fail(http::decoding_error("field `first-release-date` is not a string"));
      // `2002-05-13` becomes `2002`; a text of four bytes or fewer is kept as it is.
      year = date->get<std::string>().substr(0, 4);
    }
    std::optional<std::string> genre;
    if (const auto tags = recording.find("tags"); tags != recording.end() && !tags->is_null()) {
      if (!tags->is_array()) return fail(http::decoding_error("field `tags` is not a list"));
      // The first tag becomes the genre, but the loop goes on so that a malformed later tag still
      // fails the answer.
      for (const auto& tag : *tags) {
        if (!tag.is_object()) return fail(http::decoding_error("a tag is not an object"));
        auto name = text_field(tag, "name", "a tag");
        if (!name) return std::move(name).take_error();
        if (!genre) genre = *name;
      }
    }
    if (!first) {
      first = RecordingMatch{.title = *title,
                             .artist = std::move(artist),
                             .year = std::move(year),
                             .genre = std::move(genre),
                             .score = s.get<std::uint32_t>(),
                             .source_url = std::string(base) + "/recording/" + *id};
    }
  }
  return first;
}

// `endpoint` and `blocking` are references, so the caller must keep them alive until the coroutine
// has finished; `query` is taken by value and lives in the coroutine itself.
asio::awaitable<Expected<std::optional<RecordingMatch>>> lookup_recording(const LookupEndpoint& endpoint,
                                                                          std::string query,
                                                                          asio::thread_pool& blocking) {
  auto checked = checked_metadata_query(query);
  if (!checked) co_return std::move(checked).take_error();
  auto made = http::Client::create(
      {.user_agent = public_service_user_agent(endpoint.contact_email), .timeout = endpoint.timeout});
  if (!made) co_return std::move(made).take_error();
  // Encoding keeps characters such as `&` in the query from starting a new URL parameter.
  const auto url = endpoint.base + "/ws/2/recording?query=" + http::url_encode(*checked) + "&fmt=json&limit=1";
  auto answer = co_await made->fetch_json(blocking, url, 4u << 20);
  if (!answer) co_return std::move(answer).take_error();
  co_return first_recording(*answer, endpoint.base);
}

}  // namespace djt::online
