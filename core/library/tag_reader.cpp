#include "library/tag_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/utf8.hpp"

namespace djt::library {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::string_view as_chars(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool starts_with(Bytes bytes, std::size_t at, std::string_view magic) {
  return at + magic.size() <= bytes.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint32_t synchsafe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0] & 0x7Fu} << 21) | (std::uint32_t{p[1] & 0x7Fu} << 14) |
         (std::uint32_t{p[2] & 0x7Fu} << 7) | (p[3] & 0x7Fu);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Decodes UTF-16 code units; unpaired surrogates become U+FFFD.
std::string decode_utf16(Bytes bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = bytes[2 * i], b = bytes[2 * i + 1];
    return little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

// The last code point of valid UTF-8 `s` and its byte length.
char32_t last_code_point(std::string_view s, std::size_t& length) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  std::size_t i = start;
  const char32_t cp = next_code_point(s, i);
  length = s.size() - start;
  return cp;
}

std::optional<std::int32_t> parse_year(std::string_view text) {
  char digits[4];
  std::size_t found = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits[found++] = c;
      if (found == 4) break;
    }
  }
  if (found < 4) return std::nullopt;
  return (digits[0] - '0') * 1000 + (digits[1] - '0') * 100 + (digits[2] - '0') * 10 + (digits[3] - '0');
}

// A decimal floating-point number, the whole text: optional sign, digits with an optional
// point and exponent, or inf/infinity/nan in any case.
std::optional<double> parse_tempo(std::string text) {
  std::replace(text.begin(), text.end(), ',', '.');
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  double value = 0;
  if (lower == "inf" || lower == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    for (char c : s) {
      const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!allowed) return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes infinity, too small zero.
      const auto e = s.find_first_of("eE");
      const auto mantissa = s.substr(0, e);
      const auto whole = mantissa.substr(0, mantissa.find('.'));
      const bool tiny = e != std::string_view::npos ? s.substr(e + 1).starts_with('-')
                                                    : whole.find_first_not_of('0') == std::string_view::npos;
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{}) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

void read_id3v2(Bytes b, MediaMetadata& m) {
  const std::uint8_t major = b[3];
  const std::size_t tag_end = std::min<std::size_t>(std::size_t{synchsafe32(&b[6])} + 10, b.size());
  if (tag_end >= 20) {
    std::size_t pos = 10;
    while (pos + 10 <= tag_end) {
      const std::uint8_t* header = &b[pos];
      if (header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 0) break;
      const std::size_t size = major == 4 ? synchsafe32(header + 4) : be32(header + 4);
      const std::size_t start = pos + 10;
      const std::size_t end = std::min(start + size, tag_end);
      if (end <= start) break;
      const Bytes payload = b.subspan(start, end - start);
      const std::string_view id(reinterpret_cast<const char*>(header), 4);
      if (id == "COMM") {
        if (payload.size() > 4) {
          // The encoding byte, then everything after the language code.
          std::string joined;
          joined.reserve(payload.size() - 3);
          joined += static_cast<char>(payload[0]);
          joined.append(as_chars(payload.subspan(4)));
          if (auto text = decode_text({reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()})) {
            apply_named_tag(m, "COMM", *text);
          }
        }
      } else if (auto text = decode_text(payload)) {
        apply_named_tag(m, id, *text);
      }
      pos = end;
    }
  }
  m.metadata_source = "embedded:id3";
}

void read_vorbis_comments(Bytes b, std::size_t data, std::size_t block_end, MediaMetadata& m) {
  std::size_t p = data;
  if (p + 4 > block_end) return;
  p += 4 + std::size_t{le32(&b[p])};  // vendor string
  if (p + 4 > block_end) return;
  const std::size_t count = std::min<std::size_t>(le32(&b[p]), 256);
  p += 4;
  for (std::size_t i = 0; i < count; ++i) {
    if (p + 4 > block_end) break;
    const std::size_t length = le32(&b[p]);
    p += 4;
    if (p + length > block_end) break;
    const std::string comment = lossy_utf8(as_chars(b.subspan(p, length)));
    p += length;
    const auto eq = comment.find('=');
    if (eq == std::string::npos) continue;
    apply_named_tag(m, std::string_view(comment).substr(0, eq), std::string_view(comment).substr(eq + 1));
  }
  m.metadata_source = "embedded:vorbis";
}

void read_flac(Bytes b, MediaMetadata& m) {
  const std::size_t n = b.size();
  std::size_t pos = 4;
  while (pos + 4 <= n) {
    const bool last = (b[pos] & 0x80) != 0;
    const std::uint8_t type = b[pos] & 0x7F;
    const std::size_t length = (std::size_t{b[pos + 1]} << 16) | (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    const std::size_t data = pos + 4;
    if (type == 4) {
      const std::size_t block_end = std::min(data + length, n);
      if (block_end > pos + 12) read_vorbis_comments(b, data, block_end, m);
    }
    if (last) break;
    pos = data + length;
  }
}

void read_riff_info(Bytes b, MediaMetadata& m) {
  const std::size_t n = b.size();
  std::size_t pos = 12;
  while (pos + 8 <= n) {
    const std::size_t size = le32(&b[pos + 4]);
    const std::size_t data = pos + 8;
    const std::size_t data_end = std::min(data + size, n);
    if (starts_with(b, pos, "LIST") && data_end >= data + 4 && starts_with(b, data, "INFO")) {
      std::size_t sub = data + 4;
      while (sub + 8 <= data_end) {
        const std::size_t sub_size = le32(&b[sub + 4]);
        const std::size_t value = sub + 8;
        const std::size_t value_end = std::min(value + sub_size, data_end);
        const std::string name = lossy_utf8(as_chars(b.subspan(sub, 4)));
        const std::string text = lossy_utf8(as_chars(b.subspan(value, value_end - value)));
        apply_named_tag(m, name, text);
        sub = value + sub_size + (sub_size & 1);
      }
      m.metadata_source = "embedded:riff";
    }
    pos = data + size + (size & 1);
  }
}

struct Mp4Atom {
  std::string_view name;
  std::string_view tag;
};
constexpr Mp4Atom kMp4Atoms[] = {
    {"\xA9nam", "TITLE"}, {"\xA9" "ART", "ARTIST"}, {"aART", "ARTIST"}, {"\xA9" "alb", "ALBUM"},
    {"\xA9gen", "GENRE"}, {"\xA9" "day", "YEAR"},   {"\xA9" "cmt", "COMMENT"}, {"tmpo", "BPM"},
};

// Where each atom name occurs in the buffer, in order. The six names that begin with © come
// from one pass over the buffer for that byte (rare in audio), the other two from a search
// each: three passes where one search per name would take eight.
struct AtomHits {
  std::array<std::vector<std::size_t>, std::size(kMp4Atoms)> at;

  explicit AtomHits(Bytes b) {
    const std::size_t n = b.size();
    const char* base = reinterpret_cast<const char*>(b.data());
    if (n < 4) return;
    for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, 0xA9, n - 3 - (p - base))));) {
      for (std::size_t i = 0; i < std::size(kMp4Atoms); ++i)
        if (kMp4Atoms[i].name[0] == '\xA9' && std::memcmp(p + 1, kMp4Atoms[i].name.data() + 1, 3) == 0)
          at[i].push_back(static_cast<std::size_t>(p - base));
      if (static_cast<std::size_t>(++p - base) > n - 4) break;
    }
    for (std::size_t i = 0; i < std::size(kMp4Atoms); ++i) {
      if (kMp4Atoms[i].name[0] == '\xA9') continue;
      for (std::size_t from = 0; from + 4 <= n;) {
        const void* hit = ::memmem(base + from, n - from, kMp4Atoms[i].name.data(), 4);
        if (hit == nullptr) break;
        at[i].push_back(static_cast<std::size_t>(static_cast<const char*>(hit) - base));
        from = at[i].back() + 1;
      }
    }
  }
};

void read_mp4_items(Bytes b, MediaMetadata& m) {
  const std::size_t n = b.size();
  const char* base = reinterpret_cast<const char*>(b.data());
  bool applied = false;
  const AtomHits hits(b);
  for (std::size_t a = 0; a < std::size(kMp4Atoms); ++a) {
    const auto& atom = kMp4Atoms[a];
    for (const std::size_t at : hits.at[a]) {
      // "data" must start 4 to 92 bytes after the name and end within 96 bytes of it.
      const std::size_t last_start = std::min(at + 92, n >= 4 ? n - 4 : 0);
      std::size_t data = 0;
      for (std::size_t j = at + 4; j <= last_start; ++j) {
        if (std::memcmp(base + j, "data", 4) == 0) {
          data = j;
          break;
        }
      }
      if (data == 0) continue;
      const std::size_t size_field = data - 4;
      const std::size_t value_start = size_field + 16;
      const std::size_t value_end = std::min(size_field + std::size_t{be32(&b[size_field])}, n);
      if (value_end <= value_start) continue;
      const Bytes value = b.subspan(value_start, value_end - value_start);
      if (atom.name == "tmpo" && value.size() <= 8) {
        std::uint64_t number = 0;
        for (auto byte : value) number = (number << 8) | byte;
        const auto tempo = static_cast<std::uint32_t>(number);
        if (tempo != 0) {
          m.bpm = tempo;
          applied = true;
        }
        break;
      }
      apply_named_tag(m, atom.tag, lossy_utf8(as_chars(value)));
      applied = true;
      break;
    }
  }
  if (applied) m.metadata_source = "embedded:mp4";
}

}  // namespace

std::optional<std::string> clean_tag(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  while (!text.empty()) {
    std::size_t i = 0;
    if (!is_unicode_whitespace(next_code_point(text, i))) break;
    text.remove_prefix(i);
  }
  while (!text.empty()) {
    std::size_t length = 0;
    if (!is_unicode_whitespace(last_code_point(text, length))) break;
    text.remove_suffix(length);
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> decode_text(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t encoding = bytes[0];
  Bytes rest = bytes.subspan(1);
  std::string text;
  switch (encoding) {
    case 0:
      text.reserve(rest.size());
      for (auto byte : rest) append_utf8(text, byte);
      break;
    case 1: {
      bool little_endian = true;
      if (rest.size() >= 2 && rest[0] == 0xFF && rest[1] == 0xFE) {
        rest = rest.subspan(2);
      } else if (rest.size() >= 2 && rest[0] == 0xFE && rest[1] == 0xFF) {
        little_endian = false;
        rest = rest.subspan(2);
      }
      text = decode_utf16(rest, little_endian);
      break;
    }
    case 2: text = decode_utf16(rest, false); break;
    default: text = lossy_utf8(as_chars(rest));
  }
  return clean_tag(text);
}

void apply_named_tag(MediaMetadata& m, std::string_view name, std::string_view text) {
  auto cleaned = clean_tag(text);
  if (!cleaned) return;
  char upper[16];
  if (name.size() > sizeof upper) return;  // longer than every known name
  for (std::size_t i = 0; i < name.size(); ++i) upper[i] = ascii_upper(name[i]);
  const std::string_view key(upper, name.size());

  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
  };
  if (is({"TIT2", "INAM", "TITLE"})) {
    m.title = std::move(cleaned);
  } else if (is({"TPE1", "IART", "ARTIST"})) {
    m.artist = std::move(cleaned);
  } else if (is({"TALB", "IPRD", "ALBUM"})) {
    m.album = std::move(cleaned);
  } else if (is({"TIT3", "VERSION", "REMIXER"})) {
    m.version = std::move(cleaned);
  } else if (is({"TCON", "IGNR", "GENRE"})) {
    m.genre = std::move(cleaned);
  } else if (is({"DATE", "YEAR", "TDRC", "TYER", "ICRD"})) {
    m.year = parse_year(*cleaned);
  } else if (is({"TBPM", "BPM"})) {
    m.bpm = parse_tempo(std::move(*cleaned));
  } else if (is({"TKEY", "KEY", "INITIALKEY"})) {
    m.musical_key = std::move(cleaned);
  } else if (is({"COMM", "ICMT", "COMMENT", "DESCRIPTION"})) {
    m.comment = std::move(cleaned);
  }
}

MediaMetadata parse_media_metadata(std::span<const std::uint8_t> bytes) {
  MediaMetadata m;
  m.metadata_source = "filename";
  const Bytes b = bytes.first(std::min(bytes.size(), kTagReadBytes));
  const std::size_t n = b.size();
  if (n >= 10 && starts_with(b, 0, "ID3")) read_id3v2(b, m);
  if (n >= 8 && starts_with(b, 0, "fLaC")) read_flac(b, m);
  if (n >= 20 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WAVE")) read_riff_info(b, m);
  if (n >= 4) read_mp4_items(b, m);
  return m;
}

MediaMetadata read_media_metadata(const std::filesystem::path& path) {
  MediaMetadata unread;
  unread.metadata_source = "filename";
  // O_NONBLOCK: a FIFO swapped in under a media name must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unread;
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kTagReadBytes]);
  const ssize_t n = ::read(fd, buffer.get(), kTagReadBytes);
  ::close(fd);
  if (n < 0) return unread;
  return parse_media_metadata({buffer.get(), static_cast<std::size_t>(n)});
}

}  // namespace djt::library
