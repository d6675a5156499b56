// Fuzz target: the tag reader. Any bytes must parse without leaving the buffer, and every
// text it keeps must be valid UTF-8 (the JSON writer throws otherwise).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "library/tag_builders.hpp"
#include "library/tag_reader.hpp"

// Parses each input twice, once as a complete buffer and once as a half-length head with a
// callback for the rest, and puts both results through the same check. A broken rule ends the
// process, by abort or by an exception nobody catches. No state passes from one input to the next,
// so there is nothing to set up here.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

namespace {

void check(const djt::library::MediaMetadata& metadata) {
  // The conversion gathers the metadata's texts into one value, and dump() then validates their
  // UTF-8 while writing. The output is dropped, as only the throw matters.
  djt::Json json = metadata;
  (void)json.dump();
  // The source must be set for every input, even an empty one or one of no known format.
  if (metadata.metadata_source.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(djt::library::parse_media_metadata({data, size}));
  // The same bytes as a file whose head is only its first half: the reads further on (the ID3
  // chunk after the audio, `moov` after `mdat`) come from the rest.
  const djt::library::ReadAt further = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    // This has to come before the subtraction below: both values are unsigned, so an offset past
    // the end would wrap to a huge count.
    if (offset >= size) return 0;
    // Offsets count from the start of the file, not from the end of the head. A read that crosses
    // the end is cut short: with size 100, offset 90 and room for 64, n is 10.
    const std::size_t n = std::min<std::uint64_t>(into.size(), size - offset);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(into.data(), data + offset, n);
    return n;
  };
  // The division rounds down, so a one-byte input has an empty head and its byte can be had only
  // through the callback.
  check(djt::library::parse_media_metadata({data, size / 2}, further));
  return 0;
}

namespace djt::fuzz {

// One small file of each container, and of each form the reader undoes.
std::vector<std::vector<std::uint8_t>> seeds() {
  using namespace djt::library::testing;
  // The size is passed because the literals contain zero bytes, where a length search would stop.
  // It must match the literal: smaller cuts the seed, larger reads beyond it.
  auto bytes = [](const char* text, std::size_t size) {
    const std::string_view s(text, size);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  auto of = [](const Bytes& b) { return std::vector<std::uint8_t>(b.begin(), b.end()); };
  const auto v3 = [](const std::string& id, const std::string& text) { return id3_text(3, id, text); };
  const auto v4 = [](const std::string& id, const std::string& text) { return id3_text(4, id, text); };
  const auto v22 = [](const std::string& id, const std::string& text) { return id3v22_frame(id, Bytes(1, '\0') + text); };
  const Bytes wide_title = "\x01" + utf16("My babe");
  // The body is 1 + 10 + 2 + 150 = 163 bytes. As a plain size that is 0xA3, whose top bit no
  // synchsafe byte can have, so the 2.4 tag holding this 2.3-style frame is distinguishable from a
  // proper one.
  const Bytes picture = Bytes(1, '\0') + "image/jpeg" + Bytes(2, '\0') + Bytes(150, '\0');
  const Bytes tag = id3_tag(3, v3("TIT2", "T") + v3("TCON", "(13)"));
  // Placed ahead of the tag, this pushes it beyond the midpoint of the AIFF and WAVE seeds, so the
  // half-head pass has to fetch it.
  const Bytes audio(96, '\x55');
  // Sizes written by hand must follow the text: in the "Group" frame, 11 is one group byte, four
  // length bytes and six of data. Literals such as "\xA9" "ART" are split because A is a hex digit
  // and would join the escape.
  std::vector<std::vector<std::uint8_t>> built = {
      of(id3_tag(3, be32(6) + Bytes(6, '\0') + v3("TIT2", "Ext"), 0, 0x40)),
      of(id3_tag(4, synchsafe(6) + Bytes{1, 0} + v4("TIT2", "Ext4"), 0, 0x40)),
      of(id3_tag(3, unsynchronise(id3_frame(3, "TIT2", wide_title)), 0, 0x80)),
      of(id3_tag(4, "TIT2" + synchsafe(unsynchronise(wide_title).size()) + Bytes{0, 2} + unsynchronise(wide_title))),
      of(id3_tag(4, "TIT2" + synchsafe(11) + Bytes{0x40, 0x01} + "\x07" + synchsafe(6) + Bytes(1, '\0') + "Group", 0, 0x80)),
      of(id3_tag(2, v22("TT2", "T") + v22("TCO", "(4)Eurodisco") + v22("TBP", "120") +
                        id3v22_frame("COM", Bytes(1, '\0') + "eng" + "iTunNORM" + Bytes(1, '\0') + " 1") +
                        id3v22_frame("COM", Bytes(1, '\0') + "eng" + Bytes(1, '\0') + "Nice"), 16)),
      of(id3_tag(4, id3_frame(3, "APIC", picture) + id3_frame(3, "TIT2", Bytes(1, '\0') + "Plain"), 16)),
      of(id3_tag(3, v3("TIT2", "A") + id3_frame(3, "TIT3", "") + v3("TCON", "(RX)") + v3("TPE1", "B"))),
      of(id3_tag(3, id3_frame(3, "COMM", "\x01" "eng" + utf16("iTunSMPB") + Bytes(2, '\0') + utf16("0")) +
                        id3_frame(3, "COMM", Bytes(1, '\0') + "spa" + Bytes(1, '\0') + "Primero"))),
      of(m4a(mp4_item("\xA9nam", "N") + mp4_item("gnre", Bytes{0, 18}, 0) + mp4_item("tmpo", Bytes{0, 124}, 21) +
             mp4_freeform("com.apple.iTunes", "initialkey", "8A") + mp4_freeform("com.apple.iTunes", "BPM", "124.5"))),
      of(mp4_box("ftyp", "M4A ") + mp4_box("free", mp4_item("\xA9" "ART", "Ghost")) + mp4_box("mdat", audio) +
         m4a_moov(mp4_item("\xA9gen", "13"), true)),
      of(aiff(aiff_chunk("COMM", Bytes(18, '\0')) + aiff_chunk("SSND", audio) + aiff_chunk("ID3 ", tag))),
      of(aiff(aiff_chunk("ID3 ", tag), "AIFC")),
      of(wave(riff_chunk("fmt ", Bytes(16, '\0')) + riff_chunk("LIST", "INFO" + riff_chunk("INAM", "Info")) +
              riff_chunk("data", audio) + riff_chunk("id3 ", tag))),
  };
  // Sizes here are part of the bytes, so an edit must change them too: the first tag's 0x36 is 54,
  // plus a 10-byte header gives 64.
  std::vector<std::vector<std::uint8_t>> listed = {
      // ID3v2.3
      bytes(
          "\x49\x44\x33\x03\x00\x00\x00\x00\x00\x36\x54\x49\x54\x32\x00\x00\x00\x06\x00\x00\x00\x49\x6e\x74"
          "\x72\x6f\x43\x4f\x4d\x4d\x00\x00\x00\x0c\x00\x00\x01\x65\x6e\x67\xff\xfe\x00\x00\xff\xfe\x47\x00"
          "\x54\x42\x50\x4d\x00\x00\x00\x06\x00\x00\x03\x31\x32\x38\x2c\x35",
          64),
      // ID3v2.4
      bytes(
          "\x49\x44\x33\x04\x00\x00\x00\x00\x00\x1e\x54\x50\x45\x31\x00\x00\x00\x05\x00\x00\x02\x00\x41\x00"
          "\x42\x54\x44\x52\x43\x00\x00\x00\x05\x00\x00\x03\x32\x30\x30\x35",
          40),
      // FLAC
      bytes(
          "\x66\x4c\x61\x43\x84\x00\x00\x1e\x02\x00\x00\x00\x76\x76\x02\x00\x00\x00\x07\x00\x00\x00\x54\x49"
          "\x54\x4c\x45\x3d\x78\x05\x00\x00\x00\x42\x50\x4d\x3d\x39",
          38),
      // WAV
      bytes(
          "\x52\x49\x46\x46\x1e\x00\x00\x00\x57\x41\x56\x45\x4c\x49\x53\x54\x12\x00\x00\x00\x49\x4e\x46\x4f"
          "\x49\x4e\x41\x4d\x05\x00\x00\x00\x49\x6e\x74\x72\x6f\x00",
          38),
      // M4A
      bytes(
          "\x00\x00\x00\x19\xa9\x6e\x61\x6d\x00\x00\x00\x11\x64\x61\x74\x61\x00\x00\x00\x01\x00\x00\x00\x00"
          "\x53\x00\x00\x00\x1a\x74\x6d\x70\x6f\x00\x00\x00\x12\x64\x61\x74\x61\x00\x00\x00\x15\x00\x00\x00"
          "\x00\x00\x7c",
          51),
  };
  listed.insert(listed.end(), built.begin(), built.end());
  return listed;
}

}  // namespace djt::fuzz
