/*
 * Turns already fetched chart feeds and pages into ChartSourceEntry lists. Each service's parser
 * finds its list by JSON pointer, walks it in order and reads the fields through the small helpers
 * at the top, which answer with an empty or null result instead of throwing when something is
 * absent or of another type. A missing list therefore gives no entries, and a missing field gives
 * an empty one. For web pages, embedded_page_data() comes first and supplies the JSON that the
 * Spotify and Beatport parsers take. No state is kept between calls.
 */
#include "online/chart_pages.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace djt::online {
namespace {

// The answer points into value and is valid only as long as value is. An absent key, an index out
// of range and a malformed pointer all throw inside at() and become null here; a JSON null that is
// present gives a non-null pointer.
const Json* find_pointer(const Json& value, std::string_view pointer) {
  try {
    return &value.at(Json::json_pointer(std::string(pointer)));
  } catch (const Json::exception&) {
    return nullptr;
  }
}

// A string that is present and not empty, else nothing (image and date fields).
std::optional<std::string> optional_text(const Json& value, std::string_view pointer) {
  auto text = json_string(value, pointer);
  if (text.empty()) return std::nullopt;
  return text;
}

// The value written as JSON text (a number gives its digits), empty when absent.
std::string json_text(const Json& value, std::string_view pointer) {
  const Json* found = find_pointer(value, pointer);
  // dump() keeps JSON notation: the number 123 gives 123, but a string would keep its quotes and a
  // present null would give the word null.
  return found == nullptr ? std::string() : found->dump();
}

const Json* array_at(const Json& value, std::string_view pointer) {
  const Json* found = find_pointer(value, pointer);
  return found != nullptr && found->is_array() ? found : nullptr;
}

// Appends the UTF-8 form of a code point.
void put_utf8(std::string& out, char32_t cp) {
  // The range of the code point decides between one and four bytes. U+00E9 takes the second
  // branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lower case for ASCII and the Latin letters genre names use; other text passes unchanged.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // the ASCII test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    // A two-byte sequence needs its second byte present and of the form 10xxxxxx, so text cut off
    // after a lead byte is not read past its end.
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      char32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      // É is C3 89, so cp is 0xC9 and becomes 0xE9, é. 0xD7 is the multiplication sign, which the
      // same step would turn into the division sign.
      if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;  // À..Þ
      put_utf8(out, cp);
      i += 2;
      continue;
    }
    // Bytes of longer sequences are copied one by one; their continuation bytes cannot be taken
    // for a two-byte lead.
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement is not replaced again. from must
  // not be empty, since an empty needle is found at every position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The result is a view into text, so it must not outlive it. Only ASCII white space is removed.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Gives the first genre that is not the catch-all Music. A list that is absent, empty or holds
// only the catch-all gives Latino, while a genre without a string name ends the search with an
// empty text, which canonical_chart_genre() turns into General.
std::string apple_genre_name(const Json& result) {
  const Json* genres = array_at(result, "/genres");
  if (genres == nullptr) return "Latino";
  for (const auto& genre : *genres) {
    const Json* name = find_pointer(genre, "/name");
    if (name == nullptr || !name->is_string()) return "";
    const auto& text = name->get_ref<const std::string&>();
    if (text != "Music" && text != "Música") return text;
  }
  return "Latino";
}

}  // namespace

Json ChartSourceEntry::to_json() const {
  Json out = Json::object();
  out["genre"] = genre;
  out["rank"] = rank;
  out["title"] = title;
  out["artist"] = artist;
  out["sourceName"] = source_name;
  out["sourceUrl"] = source_url;
  out["sourceItemId"] = source_item_id;
  // Absent optional fields are written as null, so the object has the same keys for each entry.
  out["imageUrl"] = image_url ? Json(*image_url) : Json(nullptr);
  out["publishedAt"] = published_at ? Json(*published_at) : Json(nullptr);
  return out;
}

std::string json_string(const Json& value, std::string_view pointer) {
  const Json* found = find_pointer(value, pointer);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

std::string canonical_chart_genre(std::string_view text) {
  // Needles are lower case without accents, so the text is brought to that form first: "Música
  // Típica" becomes "musica tipica". Lowering comes before the accent table, which lists small
  // letters only.
  std::string normal = lower_case(text);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> accents{{
      {"á", "a"}, {"à", "a"}, {"ä", "a"}, {"é", "e"}, {"è", "e"}, {"ë", "e"}, {"í", "i"}, {"ì", "i"},
      {"ï", "i"}, {"ó", "o"}, {"ò", "o"}, {"ö", "o"}, {"ú", "u"}, {"ù", "u"}, {"ü", "u"}, {"ñ", "n"},
  }};
  for (const auto& [from, to] : accents) replace_all(normal, from, to);
  struct Rule {
    std::array<std::string_view, 2> needles;
    const char* label;
  };
  // The first match wins, so narrow names stand before wide ones: "Afro House" must meet its own
  // rule before "house", and "Latin House" before "latin".
  static constexpr std::array<Rule, 12> rules{{
      {{"musica tipica", "tipica"}, "Música Típica"},
      {{"merengue", ""}, "Merengue"},
      {{"bachata", ""}, "Bachata"},
      {{"dembow", ""}, "Dembow"},
      {{"reggaeton", "urbano latino"}, "Reggaetón"},
      {{"latin house", ""}, "Latin House"},
      {{"afro house", ""}, "Afro House"},
      {{"tech house", ""}, "Tech House"},
      {{"guaracha", ""}, "Guaracha"},
      {{"salsa", ""}, "Salsa"},
      {{"house", ""}, "House"},
      {{"latin", "tropical"}, "Latino"},
  }};
  for (const auto& rule : rules) {
    for (const auto needle : rule.needles) {
      // An empty needle only fills the second place. Without this test it would be found in any
      // text, and whatever failed the first rule would become Merengue.
      if (!needle.empty() && normal.find(needle) != std::string::npos) return rule.label;
    }
  }
  // An unknown genre keeps its own spelling, so " Pop " gives Pop; blank text gives General.
  const auto trimmed = trim_space(text);
  return trimmed.empty() ? "General" : std::string(trimmed);
}

std::optional<Json> embedded_page_data(std::string_view html) {
  // Matched byte for byte: a tag with other attributes or another attribute order is not found.
  constexpr std::string_view open = R"(<script id="__NEXT_DATA__" type="application/json">)";
  const auto start = html.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto body = start + open.size();
  const auto end = html.find("</script>", body);
  if (end == std::string_view::npos) return std::nullopt;
  auto parsed = parse_json(html.substr(body, end - body));
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::vector<ChartSourceEntry> apple_music_entries(const Json& feed, const std::string& source_name) {
  std::vector<ChartSourceEntry> entries;
  const Json* results = array_at(feed, "/feed/results");
  if (results == nullptr) return entries;
  std::uint64_t rank = 0;
  for (const auto& result : *results) {
    // The feed's order is the rank; an entry with missing fields is still added and keeps its
    // place.
    ++rank;
    entries.push_back({.genre = canonical_chart_genre(apple_genre_name(result)),
                       .rank = rank,
                       .title = json_string(result, "/name"),
                       .artist = json_string(result, "/artistName"),
                       .source_name = source_name,
                       .source_url = json_string(result, "/url"),
                       .source_item_id = json_string(result, "/id"),
                       .image_url = optional_text(result, "/artworkUrl100"),
                       .published_at = optional_text(result, "/releaseDate")});
  }
  return entries;
}

std::vector<ChartSourceEntry> spotify_entries(const Json& page_data, std::string_view spotify_base) {
  std::vector<ChartSourceEntry> entries;
  const auto entity = std::string("/props/pageProps/state/data/entity");
  // One cover, the playlist's, serves all its tracks.
  const auto cover = optional_text(page_data, entity + "/coverArt/sources/0/url");
  const Json* tracks = array_at(page_data, entity + "/trackList");
  if (tracks == nullptr) return entries;
  std::uint64_t position = 0;
  for (const auto& track : *tracks) {
    // Counted before the skip below, so a dropped track leaves a gap: if the second has no title,
    // the third still has rank 3.
    if (++position > 100) break;
    std::string id = json_string(track, "/uri");
    constexpr std::string_view prefix = "spotify:track:";
    // "spotify:track:abc" becomes "abc"; a URI without the prefix is kept whole as the id.
    if (id.starts_with(prefix)) id.erase(0, prefix.size());
    const auto title = json_string(track, "/title");
    if (id.empty() || title.empty()) continue;
    entries.push_back({.genre = "República Dominicana",
                       .rank = position,
                       .title = title,
                       .artist = json_string(track, "/subtitle"),
                       .source_name = "Spotify Top 50 DO",
                       .source_url = std::string(spotify_base) + "/track/" + id,
                       .source_item_id = id,
                       .image_url = cover,
                       .published_at = std::nullopt});
  }
  return entries;
}

std::vector<ChartSourceEntry> deezer_entries(const Json& chart) {
  std::vector<ChartSourceEntry> entries;
  const Json* data = array_at(chart, "/data");
  if (data == nullptr) return entries;
  std::uint64_t index = 0;
  for (const auto& track : *data) {
    ++index;
    // The place in the list stands in when the position is absent, negative or not an integer.
    std::uint64_t rank = index;
    if (const Json* position = find_pointer(track, "/position"); position != nullptr) {
      if (position->is_number_unsigned()) rank = position->get<std::uint64_t>();
      else if (position->is_number_integer() && position->get<std::int64_t>() >= 0) rank = position->get<std::uint64_t>();
    }
    entries.push_back({.genre = "Global",
                       .rank = rank,
                       .title = json_string(track, "/title"),
                       .artist = json_string(track, "/artist/name"),
                       .source_name = "Deezer Charts",
                       .source_url = json_string(track, "/link"),
                       .source_item_id = json_text(track, "/id"),
                       .image_url = optional_text(track, "/album/cover_medium"),
                       .published_at = std::nullopt});
  }
  return entries;
}

std::vector<ChartSourceEntry> beatport_entries(const Json& page_data, const std::string& genre,
                                               std::string_view beatport_base) {
  std::vector<ChartSourceEntry> entries;
  const Json* queries = array_at(page_data, "/props/pageProps/dehydratedState/queries");
  if (queries == nullptr) return entries;
  const Json* results = nullptr;
  for (const auto& query : *queries) {
    // Stops at the first query whose results are an array, even an empty one; queries of another
    // shape are passed over.
    if ((results = array_at(query, "/state/data/results")) != nullptr) break;
  }
  if (results == nullptr) return entries;
  std::uint64_t rank = 0;
  for (const auto& chart : *results) {
    if (++rank > 15) break;
    const auto id = json_text(chart, "/id");
    const auto slug = json_string(chart, "/slug");
    auto artist = json_string(chart, "/artist/name");
    // Charts without an artist name fall back to the name of the person who owns them.
    if (artist.empty()) artist = json_string(chart, "/person/owner_name");
    entries.push_back({.genre = genre,
                       .rank = rank,
                       .title = json_string(chart, "/name"),
                       .artist = std::move(artist),
                       .source_name = "Beatport DJ Charts",
                       .source_url = std::string(beatport_base) + "/chart/" + slug + "/" + id,
                       .source_item_id = id,
                       .image_url = optional_text(chart, "/image/uri"),
                       .published_at = optional_text(chart, "/publish_date")});
  }
  return entries;
}

}  // namespace djt::online
