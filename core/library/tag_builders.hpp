#pragma once
// Byte builders for tagged files: ID3v2 frames, FLAC blocks, RIFF and AIFF chunks, MP4 boxes.
#include <cstdint>
#include <string>
#include <vector>

namespace djt::library::testing {

using Bytes = std::string;

inline Bytes be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline Bytes le32(std::uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
inline Bytes synchsafe(std::uint32_t v) {
  return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}

// One ID3v2 frame; `major` decides how its size is written.
inline Bytes id3_frame(int major, const std::string& id, const Bytes& payload) {
  return id + (major == 4 ? synchsafe(payload.size()) : be32(payload.size())) + Bytes(2, '\0') + payload;
}
inline Bytes id3_text(int major, const std::string& id, const std::string& latin1) {
  return id3_frame(major, id, Bytes(1, '\0') + latin1);
}
// A tag around `frames`, with `padding` zero bytes after them and the header `flags`.
inline Bytes id3_tag(int major, const Bytes& frames, std::size_t padding = 0, int flags = 0) {
  return "ID3" + Bytes{char(major), 0, char(flags)} + synchsafe(frames.size() + padding) + frames +
         Bytes(padding, '\0');
}
// An ID3v2.2 frame: three-letter identifier, 24-bit size, no flags.
inline Bytes id3v22_frame(const std::string& id, const Bytes& payload) {
  const auto n = payload.size();
  return id + Bytes{char(n >> 16), char(n >> 8), char(n)} + payload;
}
// Unsynchronisation: a zero byte after every FF.
inline Bytes unsynchronise(const Bytes& bytes) {
  Bytes out;
  for (char c : bytes) {
    out += c;
    if (c == '\xff') out += '\0';
  }
  return out;
}
// UTF-16LE with a byte-order mark, from ASCII.
inline Bytes utf16(const std::string& ascii) {
  Bytes out = "\xff\xfe";
  for (char c : ascii) out += Bytes{c, 0};
  return out;
}

inline Bytes flac_block(int type, const Bytes& data, bool last) {
  const auto n = data.size();
  return Bytes{char((last ? 0x80 : 0) | type), char(n >> 16), char(n >> 8), char(n)} + data;
}
inline Bytes vorbis_comments(const std::vector<std::string>& comments, std::uint32_t declared_count) {
  Bytes out = le32(6) + "vendor" + le32(declared_count);
  for (const auto& c : comments) out += le32(c.size()) + c;
  return out;
}
inline Bytes flac(const Bytes& blocks) { return "fLaC" + blocks; }

inline Bytes riff_chunk(const std::string& id, const Bytes& data) {
  return id + le32(data.size()) + data + (data.size() % 2 ? Bytes(1, '\0') : Bytes());
}
inline Bytes wave(const Bytes& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

inline Bytes aiff_chunk(const std::string& id, const Bytes& data) {
  return id + be32(data.size()) + data + (data.size() % 2 ? Bytes(1, '\0') : Bytes());
}
inline Bytes aiff(const Bytes& chunks, const std::string& form = "AIFF") {
  return "FORM" + be32(4 + chunks.size()) + form + chunks;
}

// An item atom as iTunes writes it: [size][name][size]"data"[type][locale][value].
inline Bytes mp4_item(const std::string& name, const Bytes& value, std::uint32_t type = 1) {
  const Bytes data = be32(16 + value.size()) + "data" + be32(type) + be32(0) + value;
  return be32(8 + data.size()) + name + data;
}
inline Bytes mp4_box(const std::string& type, const Bytes& contents) { return be32(8 + contents.size()) + type + contents; }
// A freeform item: "----" with its mean, name and data.
inline Bytes mp4_freeform(const std::string& mean, const std::string& name, const Bytes& value) {
  return mp4_box("----", mp4_box("mean", Bytes(4, '\0') + mean) + mp4_box("name", Bytes(4, '\0') + name) +
                             mp4_box("data", be32(1) + be32(0) + value));
}
// moov/udta/meta/ilst around `items`, meta as a full box unless `quicktime_meta`.
inline Bytes m4a_moov(const Bytes& items, bool quicktime_meta = false) {
  const Bytes hdlr = mp4_box("hdlr", Bytes(8, '\0') + "mdirappl" + Bytes(9, '\0'));
  const Bytes meta = mp4_box("meta", (quicktime_meta ? "" : Bytes(4, '\0')) + hdlr + mp4_box("ilst", items));
  return mp4_box("moov", mp4_box("mvhd", Bytes(100, '\0')) + mp4_box("udta", meta));
}
// ftyp, the moov around `items`, then `after` (an mdat, say).
inline Bytes m4a(const Bytes& items, const Bytes& after = "", bool quicktime_meta = false) {
  return mp4_box("ftyp", Bytes("M4A \0\0\0\0M4A mp42", 16)) + m4a_moov(items, quicktime_meta) + after;
}

}  // namespace djt::library::testing
