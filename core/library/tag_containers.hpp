#pragma once
// What the container readers behind `read_media_metadata` share: byte fields, the file as far
// as it may be read (`TagFile`), and the readers that more than one container needs (ID3v2 in
// MP3, AIFF and WAV; the genre list in ID3 and MP4).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/media_metadata.hpp"
#include "library/tag_reader.hpp"

namespace djt::library::tags {

using Bytes = std::span<const std::uint8_t>;

inline std::string_view as_chars(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline bool starts_with(Bytes bytes, std::size_t at, std::string_view magic) {
  return at <= bytes.size() && magic.size() <= bytes.size() - at &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}
inline std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
inline std::uint32_t be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::uint32_t synchsafe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0] & 0x7Fu} << 21) | (std::uint32_t{p[1] & 0x7Fu} << 14) |
         (std::uint32_t{p[2] & 0x7Fu} << 7) | (p[3] & 0x7Fu);
}

// The file as far as the reader may see it: the head that the first read returned and, for a
// file longer than that, a few reads further on, for the containers whose tags writers put
// after the audio (the ID3 chunk of AIFF and WAV, an MP4 `moov` after `mdat`).
class TagFile {
 public:
  // Further reads per file: enough for a dozen chunks or boxes past the head, and a bound on
  // what a file of a million tiny chunks can cost.
  static constexpr int kFurtherReads = 32;

  // `further` may be null (only the head is seen); it must outlive this object.
  TagFile(Bytes head, const ReadAt* further) : head_(head), further_(further) {}

  [[nodiscard]] Bytes head() const noexcept { return head_; }

  // Up to `length` bytes at `offset`, at most kTagReadBytes of them: a view of the head when
  // they lie in it, otherwise what one further read returns, held in `scratch` until its next
  // use. Without further reads, or once they are spent, only the part inside the head.
  [[nodiscard]] Bytes at(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch);

 private:
  Bytes head_;
  const ReadAt* further_;
  int further_reads_left_ = kFurtherReads;
};

// Decodes an ID3v2 text of the given encoding (0 ISO-8859-1, 1 UTF-16 with optional byte-order
// mark, 2 UTF-16BE, anything else UTF-8), then cleans it.
[[nodiscard]] std::optional<std::string> decode_text_as(std::uint8_t encoding, Bytes text);

// Whether `name` is in the named-tag table (the frames worth decoding).
[[nodiscard]] bool is_named_tag(std::string_view name) noexcept;

// Applies the frames of the ID3v2 tag (versions 2.2 to 2.4) that starts at tag[0] ("ID3");
// `tag` holds what could be read of it, its declared size may run past. Sets the source
// "embedded:id3".
void read_id3v2_tag(Bytes tag, MediaMetadata& metadata);

// The size an ID3v2 tag at bytes[0] declares, header and footer included.
[[nodiscard]] std::uint64_t id3v2_tag_size(Bytes header);

// ID3v1 genre `index` with the common extensions (0 to 191), or nothing.
[[nodiscard]] std::optional<std::string_view> id3v1_genre(std::uint32_t index) noexcept;

// A genre text as ID3 writes it: "(n)", "n" and "(n)Text" through the ID3v1 list ("(n)Text"
// gives its own text, the refinement), "(RX)" and "(CR)" as "Remix" and "Cover", a leading
// "((" unescaped; any other text is kept.
[[nodiscard]] std::string id3_genre(std::string text);

// Applies the items of `moov/udta/meta/ilst` of the MP4 file whose top-level boxes start at
// `start`; nothing else in the file is taken for a tag. Sets the source "embedded:mp4" when
// an item gave a value.
void read_mp4_items(TagFile& file, std::uint64_t start, MediaMetadata& metadata);

}  // namespace djt::library::tags
