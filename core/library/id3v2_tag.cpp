// ID3v2 tags, versions 2.2 to 2.4, and the ID3v1 genre list that their genre texts point into.
#include <algorithm>
#include <array>

#include "library/tag_containers.hpp"

namespace djt::library::tags {

namespace {

constexpr std::uint8_t kUnsynchronised = 0x80;  // tag header flags
constexpr std::uint8_t kExtendedHeader = 0x40;
constexpr std::uint8_t kCompressedV22 = 0x40;
constexpr std::uint8_t kFooterV24 = 0x10;

bool is_frame_id(const std::uint8_t* p, std::size_t length) {
  return std::all_of(p, p + length, [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}
bool all_zero(const std::uint8_t* p, std::size_t length) {
  return std::all_of(p, p + length, [](std::uint8_t c) { return c == 0; });
}

// Undoes unsynchronisation: every FF 00 becomes FF.
Bytes resynchronise(Bytes in, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (in[i] == 0xFF && i + 1 < in.size() && in[i + 1] == 0) ++i;
  }
  return out;
}

// The v2.3/v2.4 meaning of the v2.2 frames the named-tag table knows; empty for the rest.
std::string_view v22_meaning(const std::uint8_t* id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFrames{{
      {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TP1", "TPE1"}, {"TAL", "TALB"}, {"TCO", "TCON"},
      {"TYE", "TYER"}, {"TBP", "TBPM"}, {"TKE", "TKEY"}, {"COM", "COMM"},
  }};
  const std::string_view key(reinterpret_cast<const char*>(id), 3);
  for (const auto& [v22, meaning] : kFrames)
    if (v22 == key) return meaning;
  return {};
}

// Whether v2.4 frames from `pos` walk to the end of the tag, or to its padding, with their
// sizes read one way. Some taggers write plain sizes into v2.4 tags; read as synchsafe, they
// land inside a frame (zeros inside a picture are no padding: padding runs to the tag end).
// `clipped`: the tag runs past the bytes read, so a frame that does too is no sign of a wrong
// reading.
bool walks_cleanly(Bytes body, std::size_t pos, bool synchsafe, bool clipped) {
  while (pos + 10 <= body.size()) {
    const std::uint8_t* header = &body[pos];
    if (all_zero(header, 4)) return all_zero(header, body.size() - pos);
    if (!is_frame_id(header, 4)) return false;
    if (synchsafe && ((header[4] | header[5] | header[6] | header[7]) & 0x80)) return false;
    const std::size_t end = pos + 10 + (synchsafe ? synchsafe32(header + 4) : be32(header + 4));
    if (end > body.size()) return clipped;
    pos = end;
  }
  return true;
}

// The text of a comment frame whose description is empty; nothing for a described one
// (iTunes keeps "iTunNORM", "iTunSMPB" and the like there).
std::optional<std::string> undescribed_comment(Bytes payload) {
  if (payload.size() <= 4) return std::nullopt;
  const std::uint8_t encoding = payload[0];
  const Bytes rest = payload.subspan(4);  // after the language code
  const bool wide = encoding == 1 || encoding == 2;
  std::size_t terminator = 0;
  if (wide) {
    while (terminator + 1 < rest.size() && !(rest[terminator] == 0 && rest[terminator + 1] == 0)) terminator += 2;
    if (terminator + 1 >= rest.size()) return std::nullopt;
  } else {
    while (terminator < rest.size() && rest[terminator] != 0) ++terminator;
    if (terminator >= rest.size()) return std::nullopt;
  }
  if (decode_text_as(encoding, rest.first(terminator))) return std::nullopt;
  return decode_text_as(encoding, rest.subspan(terminator + (wide ? 2 : 1)));
}

}  // namespace

std::uint64_t id3v2_tag_size(Bytes header) {
  if (header.size() < 10) return 0;
  return std::uint64_t{synchsafe32(&header[6])} + 10 + (header[3] == 4 && (header[5] & kFooterV24) ? 10 : 0);
}

void read_id3v2_tag(Bytes tag, MediaMetadata& m) {
  m.metadata_source = "embedded:id3";
  const std::uint8_t major = tag[3];
  const std::uint8_t flags = tag[5];
  const std::size_t declared = std::size_t{synchsafe32(&tag[6])} + 10;
  const std::size_t tag_end = std::min(declared, tag.size());
  const bool clipped = declared > tag.size();
  if (tag_end < 20) return;
  if (major == 2 && (flags & kCompressedV22)) return;  // no compression scheme was ever defined
  Bytes body = tag.subspan(10, tag_end - 10);
  std::vector<std::uint8_t> whole;  // v2.2 and v2.3 unsynchronise the whole tag, v2.4 each frame
  if ((flags & kUnsynchronised) && major < 4) body = resynchronise(body, whole);

  std::size_t pos = 0;
  // Some taggers set the flag without writing the header: a frame follows instead.
  if ((major == 3 || major == 4) && (flags & kExtendedHeader) && body.size() >= 4 && !is_frame_id(&body[0], 4)) {
    // v2.3 counts the size after its own four bytes, v2.4 counts them too.
    const std::size_t extended = major == 4 ? synchsafe32(&body[0]) : 4 + std::size_t{be32(&body[0])};
    if (extended < 6 || extended > body.size()) return;
    pos = extended;
  }

  bool synchsafe_sizes = major == 4;
  if (major == 4 && !walks_cleanly(body, pos, true, clipped) && walks_cleanly(body, pos, false, clipped))
    synchsafe_sizes = false;

  const std::size_t header_size = major == 2 ? 6 : 10;
  bool comment_taken = false;
  std::vector<std::uint8_t> frame_bytes;
  while (pos + header_size <= body.size()) {
    const std::uint8_t* header = &body[pos];
    std::string_view id;
    std::size_t size = 0;
    std::uint8_t format = 0;
    if (major == 2) {
      if (all_zero(header, 3)) break;  // padding
      id = v22_meaning(header);
      size = be24(header + 3);
    } else {
      if (all_zero(header, 4)) break;  // padding
      id = {reinterpret_cast<const char*>(header), 4};
      size = synchsafe_sizes ? synchsafe32(header + 4) : be32(header + 4);
      format = header[9];
    }
    const std::size_t start = pos + header_size;
    if (start >= body.size()) break;
    const std::size_t end = std::min(start + size, body.size());
    pos = end;
    // An empty frame says nothing, but the frames after it still count.
    if (end == start || id.empty() || !is_named_tag(id)) continue;

    Bytes payload = body.subspan(start, end - start);
    if (major == 3) {
      if (format & 0xC0) continue;  // compressed or encrypted
      if (format & 0x20) payload = payload.subspan(std::min<std::size_t>(1, payload.size()));  // group id
    } else if (major == 4) {
      if (format & 0x0C) continue;  // compressed or encrypted
      if (format & 0x40) payload = payload.subspan(std::min<std::size_t>(1, payload.size()));  // group id
      if (format & 0x01) payload = payload.subspan(std::min<std::size_t>(4, payload.size()));  // data length
      if ((format & 0x02) || (flags & kUnsynchronised)) payload = resynchronise(payload, frame_bytes);
    }
    if (id == "COMM") {
      if (comment_taken) continue;
      if (auto text = undescribed_comment(payload)) {
        apply_named_tag(m, "COMM", *text);
        comment_taken = true;
      }
      continue;
    }
    if (payload.empty()) continue;
    auto text = decode_text_as(payload[0], payload.subspan(1));
    if (!text) continue;
    if (id == "TCON") *text = id3_genre(std::move(*text));
    apply_named_tag(m, id, *text);
  }
}

std::optional<std::string_view> id3v1_genre(std::uint32_t index) noexcept {
  static constexpr std::string_view kGenres[] = {
      "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
      "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
      "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop",
      "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game",
      "Sound Clip", "Gospel", "Noise", "Alt. Rock", "Bass", "Soul", "Punk", "Space", "Meditative",
      "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial",
      "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta Rap",
      "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave", "Psychedelic",
      "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
      "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing", "Fast-Fusion", "Bebop",
      "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock",
      "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
      "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
      "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad",
      "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A Cappella", "Euro-House", "Dance Hall",
      "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie", "BritPop", "Afro-Punk", "Polsk Punk",
      "Beat", "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian",
      "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop", "Synthpop", "Abstract",
      "Art Rock", "Baroque", "Bhangra", "Big Beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM",
      "Eclectic", "Electro", "Electroclash", "Emo", "Experimental", "Garage", "Global", "IDM", "Illbient",
      "Industro-Goth", "Jam Band", "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic",
      "Nu-Breakz", "Post-Punk", "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock", "World Music",
      "Neoclassical", "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast", "Indie Rock", "G-Funk",
      "Dubstep", "Garage Rock", "Psybient",
  };
  static_assert(std::size(kGenres) == 192);
  if (index >= std::size(kGenres)) return std::nullopt;
  return kGenres[index];
}

std::string id3_genre(std::string text) {
  std::string_view rest = text;
  // "n"
  if (!rest.empty() && rest.size() <= 3 && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (const auto name = id3v1_genre(std::stoul(text))) return std::string(*name);
    return text;
  }
  if (rest.starts_with("((")) return text.substr(1);  // an escaped text that starts with "("
  // "(n)", "(n)(m)...", then an optional refinement text
  std::optional<std::string_view> first;
  while (rest.starts_with('(') && !rest.starts_with("((")) {
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return text;
    const std::string_view reference = rest.substr(1, close - 1);
    std::optional<std::string_view> name;
    if (reference == "RX") {
      name = "Remix";
    } else if (reference == "CR") {
      name = "Cover";
    } else if (!reference.empty() && reference.size() <= 3 &&
               std::all_of(reference.begin(), reference.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      name = id3v1_genre(std::stoul(std::string(reference)));
    }
    if (!name) return text;
    if (!first) first = name;
    rest.remove_prefix(close + 1);
  }
  if (!first) return text;
  if (rest.starts_with("((")) rest.remove_prefix(1);
  if (clean_tag(rest)) return std::string(rest);
  return std::string(*first);
}

}  // namespace djt::library::tags
