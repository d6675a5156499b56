#pragma once
// Byte builders for tagged files: ID3v2 frames, FLAC blocks, RIFF chunks, MP4 item atoms.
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
// A tag around `frames`, with `padding` zero bytes after them.
inline Bytes id3_tag(int major, const Bytes& frames, std::size_t padding = 0) {
  return "ID3" + Bytes{char(major), 0, 0} + synchsafe(frames.size() + padding) + frames + Bytes(padding, '\0');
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

// An item atom as iTunes writes it: [size][name][size]"data"[type][locale][value].
inline Bytes mp4_item(const std::string& name, const Bytes& value, std::uint32_t type = 1) {
  const Bytes data = be32(16 + value.size()) + "data" + be32(type) + be32(0) + value;
  return be32(8 + data.size()) + name + data;
}

}  // namespace djt::library::testing
