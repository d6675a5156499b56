/*
 * Turns the opening window of a media file, plus a few later reads, into one MediaMetadata record.
 * `read_media_metadata` opens the file and fills the window; `parse_media_metadata` picks a
 * container reader by the magic bytes. The FLAC and RIFF readers walk blocks or chunks and hand
 * name and text pairs to `apply_named_tag`, which cleans the text, looks the name up and sets the
 * field, so a later value replaces an earlier one. The record starts with the source "filename",
 * and a reader overwrites that once it recognises its tag. Positions that depend on sizes from the
 * file are checked against the bytes at hand before they are read.
 */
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

#include "library/tag_containers.hpp"
#include "platform/utf8.hpp"

namespace djt::library {

using tags::as_chars;
using tags::be32;
using tags::Bytes;
using tags::le32;
using tags::starts_with;

namespace {

// Bytes outside a to z pass through unchanged, so the result depends on no locale and UTF-8
// sequences stay intact.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `none` stands for a name that the table lacks: `apply_named_tag` then changes nothing and
// `is_named_tag` answers false.
enum class Field { none, title, artist, album, version, genre, year, bpm, musical_key, comment };

// The named-tag table.
Field named_field(std::string_view name) noexcept {
  // A fixed buffer keeps the lookup free of allocation. The length check below has to come before
  // the copy loop, which would otherwise write past the 16 bytes.
  char upper[16];
  if (name.size() > sizeof upper) return Field::none;  // longer than every known name
  for (std::size_t i = 0; i < name.size(); ++i) upper[i] = ascii_upper(name[i]);
  const std::string_view key(upper, name.size());
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
  };
  // ID3 frame ids, RIFF INFO ids and Vorbis comment keys share one table, so a Vorbis comment
  // "TIT2=x" sets the title too.
  if (is({"TIT2", "INAM", "TITLE"})) return Field::title;
  if (is({"TPE1", "IART", "ARTIST"})) return Field::artist;
  if (is({"TALB", "IPRD", "ALBUM"})) return Field::album;
  if (is({"TIT3", "VERSION", "REMIXER"})) return Field::version;
  if (is({"TCON", "IGNR", "GENRE"})) return Field::genre;
  if (is({"DATE", "YEAR", "TDRC", "TYER", "ICRD"})) return Field::year;
  if (is({"TBPM", "BPM"})) return Field::bpm;
  if (is({"TKEY", "KEY", "INITIALKEY"})) return Field::musical_key;
  if (is({"COMM", "ICMT", "COMMENT", "DESCRIPTION"})) return Field::comment;
  return Field::none;
}

// Decodes UTF-16 code units; unpaired surrogates become U+FFFD.
std::string decode_utf16(Bytes bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  // The division drops an odd trailing byte: five bytes give two units.
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = bytes[2 * i], b = bytes[2 * i + 1];
    return little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // A high surrogate counts only together with the low one after it. Without the `i + 1 < units`
    // test, a high surrogate at the very end would read past the bytes.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83C DFB5 gives 0x10000 + (0x3C << 10) + 0x3B5 = U+1F3B5.
        // The extra `++i` skips the low half.
        append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone surrogate uses up one unit, so the unit after it is still decoded by itself.
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

// The last code point of valid UTF-8 `s` and its byte length.
char32_t last_code_point(std::string_view s, std::size_t& length) {
  // `s` must not be empty, or the subtraction wraps. The loop steps back over continuation bytes
  // (10xxxxxx): for a text ending in E2 80 AF it stops at E2 and the length is 3.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  std::size_t i = start;
  const char32_t cp = next_code_point(s, i);
  length = s.size() - start;
  return cp;
}

// Takes the first four ASCII digits and skips whatever else stands before or between them: "c.
// 1999/2000" gives 1999. Fewer than four digits give nothing, so "98" is no year.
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
  // `from_chars` knows only the point as decimal separator; this makes "128,5" read as 128.5.
  std::replace(text.begin(), text.end(), ',', '.');
  std::string_view s = text;
  bool negative = false;
  // `from_chars` takes no leading plus, so the sign is removed here and applied at the end. The
  // check after it refuses a second sign, as in "--1".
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
    // `from_chars` would also accept forms such as "nan(abc)"; this filter leaves it plain decimal
    // notation.
    for (char c : s) {
      const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!allowed) return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // The number has to fill the whole text: "1.2.3" stops at the second point and is refused.
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes infinity, too small zero.
      const auto e = s.find_first_of("eE");
      const auto mantissa = s.substr(0, e);
      const auto whole = mantissa.substr(0, mantissa.find('.'));
      // On a range error `value` is left unchanged, so the text decides the direction. With an
      // exponent its sign does: "1e-400" becomes 0 and "1e400" infinity. Without one, a whole part
      // of only zeros means too small.
      const bool tiny = e != std::string_view::npos ? s.substr(e + 1).starts_with('-')
                                                    : whole.find_first_not_of('0') == std::string_view::npos;
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{}) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// Before each length is read, and before each comment is taken, the bytes must fit before
// `block_end`; comments applied up to a bad length stay. A return before the count leaves the
// source as it was, while a block with no comments still sets it.
void read_vorbis_comments(Bytes b, std::size_t data, std::size_t block_end, MediaMetadata& m) {
  std::size_t p = data;
  if (p + 4 > block_end) return;
  p += 4 + std::size_t{le32(&b[p])};  // vendor string
  if (p + 4 > block_end) return;
  // The count comes from the file: 0xFFFFFFFF is cut to 256, and the fit checks end the loop
  // sooner when the block runs out.
  const std::size_t count = std::min<std::size_t>(le32(&b[p]), 256);
  p += 4;
  for (std::size_t i = 0; i < count; ++i) {
    if (p + 4 > block_end) break;
    const std::size_t length = le32(&b[p]);
    p += 4;
    if (p + length > block_end) break;
    const std::string comment = lossy_utf8(as_chars(b.subspan(p, length)));
    p += length;
    // The first '=' splits name from value, so "TITLE=x=y" gives the title "x=y".
    const auto eq = comment.find('=');
    if (eq == std::string::npos) continue;
    apply_named_tag(m, std::string_view(comment).substr(0, eq), std::string_view(comment).substr(eq + 1));
  }
  m.metadata_source = "embedded:vorbis";
}

// Starts behind the four marker bytes. Each block has a four-byte header: the top bit marks the
// last block, the low seven bits give the type, and 24 bits give the length.
void read_flac(Bytes b, MediaMetadata& m) {
  const std::size_t n = b.size();
  std::size_t pos = 4;
  while (pos + 4 <= n) {
    const bool last = (b[pos] & 0x80) != 0;
    const std::uint8_t type = b[pos] & 0x7F;
    const std::size_t length = (std::size_t{b[pos + 1]} << 16) | (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    const std::size_t data = pos + 4;
    if (type == 4) {
      // A block cut off by the window is read as far as it goes. More than eight bytes of data are
      // required, since the two 4-byte fields for vendor length and count fill that many.
      const std::size_t block_end = std::min(data + length, n);
      if (block_end > pos + 12) read_vorbis_comments(b, data, block_end, m);
    }
    if (last) break;
    pos = data + length;
  }
}

// The ID3 chunk's fields replace those of RIFF INFO that it has.
void overlay(const MediaMetadata& id3, MediaMetadata& m) {
  // Empty optionals are passed over, so a field missing from the ID3 chunk keeps its INFO value.
  // The source is not copied; `read_wave` settles that.
  auto take = [](const auto& from, auto& to) {
    if (from) to = from;
  };
  take(id3.title, m.title);
  take(id3.artist, m.artist);
  take(id3.album, m.album);
  take(id3.version, m.version);
  take(id3.genre, m.genre);
  take(id3.year, m.year);
  take(id3.bpm, m.bpm);
  take(id3.musical_key, m.musical_key);
  take(id3.comment, m.comment);
}

// Ignores the source: a tag that was recognised but gave no value counts as having no field.
bool has_any_field(const MediaMetadata& m) {
  return m.title || m.artist || m.album || m.version || m.genre || m.year || m.bpm || m.musical_key || m.comment;
}

// Reads an ID3 chunk's contents as an ID3v2 tag.
bool read_id3_chunk(Bytes contents, MediaMetadata& m) {
  if (contents.size() < 10 || !starts_with(contents, 0, "ID3")) return false;
  tags::read_id3v2_tag(contents, m);
  return true;
}

// `list` starts with "INFO", hence the first entry at 4. A value is clamped to the list, but the
// step uses the declared size, so an oversized entry also ends the loop. Odd sizes carry a pad
// byte: a 3-byte value advances by 4.
void read_info_list(Bytes list, MediaMetadata& m) {
  std::size_t sub = 4;
  while (sub + 8 <= list.size()) {
    const std::size_t sub_size = le32(&list[sub + 4]);
    const std::size_t value = sub + 8;
    const std::size_t value_end = std::min(value + sub_size, list.size());
    const std::string name = lossy_utf8(as_chars(list.subspan(sub, 4)));
    const std::string text = lossy_utf8(as_chars(list.subspan(value, value_end - value)));
    apply_named_tag(m, name, text);
    sub = value + sub_size + (sub_size & 1);
  }
  m.metadata_source = "embedded:riff";
}

// The chunks of a RIFF WAVE file: LIST/INFO and the "id3 " chunk, which writers often put
// after the audio.
void read_wave(tags::TagFile& file, MediaMetadata& m) {
  // Two buffers, because a call to `at` with the same one would overwrite the bytes that `header`
  // views.
  std::vector<std::uint8_t> header_bytes, contents_bytes;
  // ID3 fields are gathered apart and laid over at the end, so they win whether their chunk comes
  // before or after INFO.
  MediaMetadata id3;
  bool id3_found = false, info_found = false;
  // The walk ends when `at` yields fewer than 8 bytes, at the end of the data or once the further
  // reads are spent. Sizes have 32 bits and `pos` 64, and each round moves on by at least 8.
  for (std::uint64_t pos = 12;;) {
    const Bytes header = file.at(pos, 8, header_bytes);
    if (header.size() < 8) break;
    const std::uint64_t size = le32(&header[4]);
    const std::uint64_t data = pos + 8;
    const bool list = starts_with(header, 0, "LIST");
    if (list || starts_with(header, 0, "id3 ") || starts_with(header, 0, "ID3 ")) {
      const Bytes contents =
          file.at(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, kTagReadBytes)), contents_bytes);
      if (list && contents.size() >= 4 && starts_with(contents, 0, "INFO")) {
        read_info_list(contents, m);
        info_found = true;
      } else if (!list && !id3_found) {
        // The first chunk that holds a real tag is kept; one that fails the check leaves the
        // search open.
        id3_found = read_id3_chunk(contents, id3);
      }
    }
    pos = data + size + (size & 1);
  }
  if (!id3_found) return;
  overlay(id3, m);
  // An ID3 tag without fields must not take the credit from INFO, but it does name the source when
  // there was no INFO list.
  if (has_any_field(id3) || !info_found) m.metadata_source = id3.metadata_source;
}

// The chunks of an AIFF or AIFF-C file (big-endian sizes): the "ID3 " chunk.
void read_aiff(tags::TagFile& file, MediaMetadata& m) {
  std::vector<std::uint8_t> header_bytes, contents_bytes;
  for (std::uint64_t pos = 12;;) {
    const Bytes header = file.at(pos, 8, header_bytes);
    if (header.size() < 8) return;
    const std::uint64_t size = be32(&header[4]);
    const std::uint64_t data = pos + 8;
    if (starts_with(header, 0, "ID3 ") || starts_with(header, 0, "id3 ")) {
      const Bytes contents =
          file.at(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, kTagReadBytes)), contents_bytes);
      if (read_id3_chunk(contents, m)) return;
    }
    pos = data + size + (size & 1);
  }
}
}  // namespace

std::optional<std::string> clean_tag(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // NULs are gone from the ends before this point, so one uncovered by trimming white space stays
  // in the text.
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
  return tags::decode_text_as(bytes[0], bytes.subspan(1));
}

void apply_named_tag(MediaMetadata& m, std::string_view name, std::string_view text) {
  auto cleaned = clean_tag(text);
  if (!cleaned) return;
  switch (named_field(name)) {
    case Field::title: m.title = std::move(cleaned); break;
    case Field::artist: m.artist = std::move(cleaned); break;
    case Field::album: m.album = std::move(cleaned); break;
    case Field::version: m.version = std::move(cleaned); break;
    case Field::genre: m.genre = std::move(cleaned); break;
    case Field::year: m.year = parse_year(*cleaned); break;
    case Field::bpm: m.bpm = parse_tempo(std::move(*cleaned)); break;
    case Field::musical_key: m.musical_key = std::move(cleaned); break;
    case Field::comment: m.comment = std::move(cleaned); break;
    case Field::none: break;
  }
}

// The empty function becomes a null pointer in `TagFile`, which then serves the head alone.
MediaMetadata parse_media_metadata(std::span<const std::uint8_t> head) { return parse_media_metadata(head, {}); }

MediaMetadata parse_media_metadata(std::span<const std::uint8_t> head, const ReadAt& further) {
  MediaMetadata m;
  m.metadata_source = "filename";
  const Bytes b = head.first(std::min(head.size(), kTagReadBytes));
  tags::TagFile file(b, further ? &further : nullptr);
  const std::size_t n = b.size();
  std::uint64_t mp4_start = 0;
  if (n >= 10 && starts_with(b, 0, "ID3")) {
    tags::read_id3v2_tag(b, m);
    mp4_start = tags::id3v2_tag_size(b);  // some taggers put one before an MP4 file
  }
  // A file that starts with "ID3" matches none of the three magics below, so it reaches the MP4
  // branch with `mp4_start` behind the tag. That branch checks no magic; files of any other kind
  // end there too.
  if (n >= 8 && starts_with(b, 0, "fLaC")) {
    read_flac(b, m);
  } else if (n >= 20 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WAVE")) {
    read_wave(file, m);
  } else if (n >= 12 && starts_with(b, 0, "FORM") && (starts_with(b, 8, "AIFF") || starts_with(b, 8, "AIFC"))) {
    read_aiff(file, m);
  } else if (mp4_start + 8 <= n) {
    tags::read_mp4_items(file, mp4_start, m);
  }
  return m;
}

MediaMetadata read_media_metadata(const std::filesystem::path& path) {
  MediaMetadata unread;
  unread.metadata_source = "filename";
  // O_NONBLOCK: a FIFO swapped in under a media name must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unread;
  // Each thread allocates the window once and reuses it. The record owns its strings, so the next
  // call may overwrite the buffer.
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kTagReadBytes]);
  const ssize_t n = ::read(fd, buffer.get(), kTagReadBytes);
  if (n < 0) {
    ::close(fd);
    return unread;
  }
  // A head shorter than the window is the whole file: nothing lies further on.
  const ReadAt further = [fd](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    // An offset beyond `off_t` would turn negative in the cast, so it counts as past the end.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    const ssize_t got = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  };
  // `further` uses `fd`, so the descriptor has to stay open until the parser returns.
  auto metadata = parse_media_metadata({buffer.get(), static_cast<std::size_t>(n)},
                                       static_cast<std::size_t>(n) == kTagReadBytes ? further : ReadAt{});
  ::close(fd);
  return metadata;
}

namespace tags {

Bytes TagFile::at(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) {
  length = std::min(length, kTagReadBytes);
  // Comparing against `size - offset` avoids the overflow that `offset + length` could have with
  // offsets taken from the file.
  if (offset <= head_.size() && length <= head_.size() - offset) return head_.subspan(offset, length);
  if (further_ == nullptr || further_reads_left_ == 0) {
    if (offset >= head_.size()) return {};
    return head_.subspan(offset);
  }
  // The read is counted before its result is known, so failed or empty reads use up the budget as
  // well. A range that straddles the head is read whole into `scratch`, not joined from two parts.
  --further_reads_left_;
  scratch.resize(length);
  const std::size_t got = (*further_)(offset, scratch);
  return {scratch.data(), std::min(got, length)};
}

std::optional<std::string> decode_text_as(std::uint8_t encoding, Bytes rest) {
  std::string text;
  switch (encoding) {
    case 0:
      text.reserve(rest.size());
      // ISO-8859-1 byte values equal their code points: E9 is appended as C3 A9.
      for (auto byte : rest) append_utf8(text, byte);
      break;
    case 1: {
      // Without a byte-order mark the text is taken as little-endian.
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

bool is_named_tag(std::string_view name) noexcept { return named_field(name) != Field::none; }

}  // namespace tags

}  // namespace djt::library
