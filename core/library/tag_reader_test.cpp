/*
 * Checks the tag reader by assembling media files in memory and comparing the records it returns
 * with tables. The byte builders make a container, `parse` runs the head-only parser over it, and
 * `show` turns the record into compact JSON, so one string per case covers the fields and the
 * source. Files with tags beyond the first window are written to a temporary folder and go through
 * `read_media_metadata`, which can read further on. Smaller tables test cleaning, decoding, name
 * mapping and genres by themselves. The closing tests cover the JSON form of a record and the
 * batch command, with its limits and its authorised folders.
 */
#include "library/tag_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "library/commands.hpp"
#include "library/tag_builders.hpp"
#include "library/tag_containers.hpp"
#include "platform/testing/command_harness.hpp"
#include "platform/testing/temp_tree.hpp"

using namespace djt::library;
using namespace djt::library::testing;
using djt::testing::TempTree;
using djt::Json;

namespace {

// Runs the overload without further reads, so a case passes only with what lies in the first
// window of `bytes`.
MediaMetadata parse(const Bytes& bytes) {
  return parse_media_metadata({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The result is a view: `bytes` has to outlive it.
std::span<const std::uint8_t> span(const Bytes& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A compact view of a record for table comparisons.
std::string show(const MediaMetadata& m) {
  Json json = m;
  // `erase` returns the iterator after the removed entry, so the loop advances by itself only when
  // nothing was erased. With the nulls gone, an expected string lists just the fields that are
  // set, and an unexpected field makes the comparison fail.
  for (auto it = json.begin(); it != json.end();) {
    if (it->is_null()) it = json.erase(it);
    else ++it;
  }
  return json.dump();
}

// Filler put behind a tag: 64 FF bytes, which form neither an ID3 header nor the name of a box.
const std::string kMp3Audio(64, '\xff');

}  // namespace

// NULs are stripped before white space, once each. "\0 Intro \0" loses its NULs, then its blanks;
// " \0Intro" starts with a blank, so the NUL pass stops at once and the NUL survives. Inputs with
// NULs are built with an explicit length, since a plain literal would end at the first one.
TEST(CleanTag, TrimsNulsThenWhiteSpace) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  Intro \n", "Intro"},
      {std::string("\0\0Intro\0", 8), "Intro"},
      {std::string("\0 Intro \0", 9), "Intro"},
      {std::string(" \0Intro", 7), std::string("\0Intro", 6)},  // whitespace first shields the NUL
      {std::string("A\0B", 3), std::string("A\0B", 3)},
      {"\xC2\xA0\xE3\x80\x80Set\xE2\x80\xAF", "Set"},             // no-break and ideographic spaces
      {"", std::nullopt},
      {std::string("\0 \t\0", 4), std::nullopt},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                         // a byte-order mark is not white space
  };
  // `c.in` is also the failure message, as these cases have no names.
  for (const auto& c : cases) EXPECT_EQ(clean_tag(c.in), c.out) << c.in;
}

// The first byte of each input selects the encoding. In the surrogate pair case the bytes 3C D8 B5
// DF are the units D83C DFB5, which make U+1F3B5, in UTF-8 F0 9F 8E B5. In the unpaired case D800
// is followed by 'a': it becomes U+FFFD and the 'a' is kept.
TEST(DecodeText, FourEncodings) {
  struct Case {
    const char* name;
    // Literals such as "a\xff" "b" are split because a hex escape takes every hex digit that
    // follows; unsplit, the 'b' would become part of the escape.
    Bytes in;
    std::optional<std::string> out;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"only the encoding byte", Bytes(1, '\0'), std::nullopt},
      {"latin-1", Bytes(1, '\0') + "Caf\xe9", "Caf\xC3\xA9"},
      {"utf-16 FF FE little-endian", Bytes{1, '\xff', '\xfe', 'H', 0, 'i', 0}, "Hi"},
      {"utf-16 FE FF big-endian", Bytes{1, '\xfe', '\xff', 0, 'H', 0, 'i'}, "Hi"},
      {"utf-16 without mark is little-endian", Bytes{1, 'H', 0, 'i', 0}, "Hi"},
      {"utf-16 odd length drops the last byte", Bytes{1, 'H', 0, 'i', 0, 'x'}, "Hi"},
      {"utf-16 unpaired surrogate", Bytes{1, '\xff', '\xfe', 0, '\xd8', 'a', 0}, "\xEF\xBF\xBD" "a"},
      {"utf-16 surrogate pair", Bytes{1, '\xff', '\xfe', '\x3c', '\xd8', '\xb5', '\xdf'}, "\xF0\x9F\x8E\xB5"},
      {"utf-16 terminator stripped", Bytes{1, '\xff', '\xfe', 'A', 0, 0, 0}, "A"},
      {"utf-16be", Bytes{2, 0, 'O', 0, 'K'}, "OK"},
      {"utf-8", Bytes(1, '\3') + "\xC3\xB1u", "\xC3\xB1u"},
      {"utf-8 invalid", Bytes(1, '\3') + "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"unknown encoding as utf-8", Bytes(1, '\7') + "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(span(c.in)), c.out) << c.name;
}

TEST(ApplyNamedTag, YearTempoAndEmptyTexts) {
  MediaMetadata m;
  apply_named_tag(m, "title", "A");
  // A text of blanks is empty after cleaning, so the earlier "A" has to stay.
  apply_named_tag(m, "Title", "  ");
  EXPECT_EQ(m.title, "A") << "an empty tag never clears a field";
  // Neither album artist name is in the named-tag table, so the artist field stays unset.
  apply_named_tag(m, "TPE2", "Band");
  apply_named_tag(m, "ALBUMARTIST", "Band");
  EXPECT_FALSE(m.artist);

  // The year is the first four digits found: "2005-03-01" stops after 2005, "98" has too few, and
  // "0042" is the number 42.
  struct Year {
    const char* text;
    std::optional<std::int32_t> year;
  } years[] = {{"2005-03-01", 2005}, {"98", std::nullopt}, {"c. 1999/2000", 1999}, {"0042", 42}};
  for (const auto& y : years) {
    // A value is set before each case, so that a text that does not parse is seen to clear the
    // field and not merely to leave it empty.
    m.year = 1;
    apply_named_tag(m, "TDRC", y.text);
    EXPECT_EQ(m.year, y.year) << y.text;
  }
  // The comma counts as a decimal point and a single sign is allowed. Units, hexadecimal and a
  // double sign are refused, and "1e400" overflows to infinity instead of failing.
  struct Tempo {
    const char* text;
    std::optional<double> bpm;
  } tempos[] = {{"128,5", 128.5}, {"128 BPM", std::nullopt}, {"+90", 90.0}, {"1e3", 1000.0},
                {".5", 0.5},      {"0x10", std::nullopt},   {"--1", std::nullopt}, {"1e400", INFINITY}};
  for (const auto& t : tempos) {
    m.bpm = 7;
    apply_named_tag(m, "bpm", t.text);
    EXPECT_EQ(m.bpm, t.bpm) << t.text;
  }
  // NaN is unequal to itself, so it cannot go into the table above and is checked with `isnan`.
  apply_named_tag(m, "TBPM", "NaN");
  ASSERT_TRUE(m.bpm);
  EXPECT_TRUE(std::isnan(*m.bpm));
  // The record itself still holds the NaN; only its JSON form turns into null.
  EXPECT_EQ(Json(m)["bpm"], nullptr) << "a non-finite tempo is written as null";
}

// One small file per structure, valid or damaged. The expected source matters as much as the
// fields: an ID3 tag or a Vorbis comment block names the source even when it yields no field,
// while an MP4 file does so only if an item gave a value.
TEST(TagReader, Containers) {
  // Builds a v2.3 text frame, whose size is a plain 32-bit number.
  const auto v3 = [](const std::string& id, const std::string& text) { return id3_text(3, id, text); };
  const auto cut = [](const std::string& type) { return be32(5000) + type; };  // a box the buffer cuts
  // The long texts tell the two ID3 size forms apart. A v2.3 title of 130 characters has a
  // 131-byte payload, written as 83 in the last byte; read as synchsafe that would be 3, and the
  // genre frame behind it would be lost. In v2.4, 201 bytes are written as 01 49, which a plain
  // reading would take for 329.
  struct Case {
    const char* name;
    // Several cases declare more than they hold. A frame of 1000 bytes is clipped to the four
    // present, and a comment count of 0xFFFFFFFF stops at the one comment that fits. A vendor
    // length past its block ends the reading before the count, so the source remains "filename".
    Bytes file;
    std::string expected;
  } cases[] = {
      {"no tag", "just audio bytes", R"({"metadataSource":"filename"})"},
      {"empty input", "", R"({"metadataSource":"filename"})"},
      {"id3 with padding only", id3_tag(3, "", 64) + kMp3Audio, R"({"metadataSource":"embedded:id3"})"},
      {"id3v2.3 plain sizes, later year wins",
       id3_tag(3, v3("TYER", "1999") + v3("TDRC", "2005-03-01") + v3("TIT2", "Intro") + v3("TXXX", "x"), 20) +
           kMp3Audio,
       R"({"title":"Intro","year":2005,"metadataSource":"embedded:id3"})"},
      {"id3v2.4 synchsafe sizes",
       id3_tag(4, id3_text(4, "TPE1", std::string(200, 'a')) + id3_text(4, "TKEY", "8A")),
       R"({"artist":")" + std::string(200, 'a') + R"(","musicalKey":"8A","metadataSource":"embedded:id3"})"},
      {"v2.3 frame read with synchsafe size would be lost",
       id3_tag(3, id3_frame(3, "TIT2", Bytes(1, '\0') + std::string(130, 'x')) + v3("TCON", "House")),
       R"({"title":")" + std::string(130, 'x') + R"(","genre":"House","metadataSource":"embedded:id3"})"},
      {"COMM latin-1 with empty description",
       id3_tag(3, id3_frame(3, "COMM", Bytes(1, '\0') + "eng" + Bytes(1, '\0') + "Great")),
       R"({"comment":"Great","metadataSource":"embedded:id3"})"},
      {"COMM of four bytes skipped", id3_tag(3, id3_frame(3, "COMM", Bytes(1, '\0') + "eng")),
       R"({"metadataSource":"embedded:id3"})"},
      {"frame size past the tag end is clipped", id3_tag(3, "TIT2" + be32(1000) + Bytes(2, '\0') + Bytes(1, '\0') + "Cut"),
       R"({"title":"Cut","metadataSource":"embedded:id3"})"},
      {"empty frame is skipped, the frames after it count", id3_tag(3, id3_frame(3, "TIT2", "") + v3("TPE1", "Next")),
       R"({"artist":"Next","metadataSource":"embedded:id3"})"},
      {"tag shorter than 20 bytes is not walked", Bytes("ID3\3\0\0\0\0\0\x05", 10) + "TIT2\0",
       R"({"metadataSource":"embedded:id3"})"},
      {"flac, later comment wins, no '=' ignored",
       flac(flac_block(0, Bytes(34, '\0'), false) +
            flac_block(4, vorbis_comments({"ARTIST=A", "artist=B", "noequals", "TITLE=x=y", "DATE="}, 5), true)),
       R"({"title":"x=y","artist":"B","metadataSource":"embedded:vorbis"})"},
      {"flac, empty comment list", flac(flac_block(4, vorbis_comments({}, 0), true)),
       R"({"metadataSource":"embedded:vorbis"})"},
      {"flac, lying count stops at what fits",
       flac(flac_block(4, vorbis_comments({"GENRE=Salsa"}, 0xFFFFFFFF), true)),
       R"({"genre":"Salsa","metadataSource":"embedded:vorbis"})"},
      {"flac, vendor length past the block", flac(flac_block(4, le32(0xFFFFFFF0) + "vendorvendor" + le32(1), true)),
       R"({"metadataSource":"filename"})"},
      {"flac, stops after the last block",
       flac(flac_block(0, Bytes(34, '\0'), true) + flac_block(4, vorbis_comments({"TITLE=no"}, 1), true)),
       R"({"metadataSource":"filename"})"},
      {"wav LIST/INFO with NUL-terminated values and odd sizes",
       wave(riff_chunk("fmt ", Bytes(16, '\0')) +
            riff_chunk("LIST", "INFO" + riff_chunk("INAM", Bytes("Intro\0", 6)) + riff_chunk("IART", "Odd") +
                                   riff_chunk("ICRD", "1987") + riff_chunk("ISFT", "Lavf"))),
       R"({"title":"Intro","artist":"Odd","year":1987,"metadataSource":"embedded:riff"})"},
      {"wav LIST of another type", wave(riff_chunk("LIST", "adtl" + riff_chunk("INAM", "x"))),
       R"({"metadataSource":"filename"})"},
      {"m4a, aART after ©ART wins", m4a(mp4_item("\xA9" "ART", "Solo") + mp4_item("aART", "Album Artist") +
                                         mp4_item("\xA9nam", "Song") + mp4_item("\xA9" "day", "2011-05-02T07:00:00Z")),
       R"({"title":"Song","artist":"Album Artist","year":2011,"metadataSource":"embedded:mp4"})"},
      {"m4a tmpo 00 7C", m4a(mp4_item("tmpo", Bytes{0, 0x7C}, 21)), R"({"bpm":124.0,"metadataSource":"embedded:mp4"})"},
      {"m4a tmpo zero leaves bpm", m4a(mp4_item("tmpo", Bytes{0, 0}, 21)), R"({"metadataSource":"filename"})"},
      {"m4a tmpo longer than 8 bytes is text", m4a(mp4_item("tmpo", "  126.00  ")),
       R"({"bpm":126.0,"metadataSource":"embedded:mp4"})"},
      {"m4a first item without data, second usable",
       m4a(mp4_box("\xA9nam", mp4_box("free", "z")) + mp4_item("\xA9nam", "Second")),
       R"({"title":"Second","metadataSource":"embedded:mp4"})"},
      {"m4a value size past the buffer is clipped",
       mp4_box("ftyp", "M4A ") + cut("moov") + cut("udta") + cut("meta") + Bytes(4, '\0') + cut("ilst") + cut("\xA9gen") +
           cut("data") + be32(1) + be32(0) + "Salsa",
       R"({"genre":"Salsa","metadataSource":"embedded:mp4"})"},
      {"id3 then an mp4 file: mp4 overrides and names the source",
       id3_tag(3, v3("TIT2", "Id3 title") + v3("TPE1", "Id3 artist")) + m4a(mp4_item("\xA9nam", "Mp4 title")),
       R"({"title":"Mp4 title","artist":"Id3 artist","metadataSource":"embedded:mp4"})"},
  };
  // Compares whole records, so a case also fails when a field is set that it does not list.
  for (const auto& c : cases) EXPECT_EQ(show(parse(c.file)), c.expected) << c.name;
}

// The files DJs really have: AIFF and WAV with ID3, unsynchronised and older ID3, numeric
// genres, technical comments, MP4 read as a tree; and hostile sizes that must come to nothing.
TEST(TagReader, FilesDjsHave) {
  // `v3`, `v4` and `v22` build the same Latin-1 text frame for ID3v2.3, 2.4 and 2.2, which differ
  // in how the size is written and, for 2.2, in the length of the identifier.
  const auto v3 = [](const std::string& id, const std::string& text) { return id3_text(3, id, text); };
  const auto v4 = [](const std::string& id, const std::string& text) { return id3_text(4, id, text); };
  const auto v22 = [](const std::string& id, const std::string& text) { return id3v22_frame(id, Bytes(1, '\0') + text); };
  const Bytes babe = "\x01" + utf16("My babe just cares for me");  // FF FE: unsynchronised as FF 00 FE
  // The payload has 1 + 10 + 2 + 300 = 313 bytes, in plain form 00 00 01 39. Read as synchsafe
  // that is 185, a point among the picture's zeros, which look like padding. The v2.4 case with
  // plain sizes therefore finds its title only if the reader recognises the plain form.
  const Bytes picture = Bytes(1, '\0') + "image/jpeg" + Bytes(2, '\0') + Bytes(300, '\0');
  // The description ends with a zero byte and the comment text follows it. An empty description
  // marks the comment that a user would see; those with a description must be ignored.
  const auto comm = [](const std::string& language, const std::string& description, const std::string& text) {
    return id3_frame(3, "COMM", Bytes(1, '\0') + language + description + Bytes(1, '\0') + text);
  };
  // The contents are zeros, as these cases need the chunk only as something to step over on the
  // way to the ID3 chunk.
  const Bytes aiff_comm = aiff_chunk("COMM", Bytes(18, '\0'));
  const Bytes fmt = riff_chunk("fmt ", Bytes(16, '\0'));
  // The two extended headers count differently. In v2.3 the size 6 leaves out its own four bytes,
  // so ten bytes are skipped; in v2.4 the size 6 includes them, so six are skipped. With a
  // checksum the v2.3 size is 10: two flag bytes, four of padding size and four of CRC.
  struct Case {
    // The v2.4 frame with a group byte and a data length declares 11 bytes: 1 for the group, 4 for
    // the length, 1 for the encoding and 5 for "Group". Both extras have to be skipped before the
    // encoding byte is read.
    const char* name;
    // In MP4, `gnre` counts from one: 18 is index 17 of the ID3v1 list, "Rock". A value of 255
    // lies past the end of the list and gives nothing. A box size of 1 means that a 64-bit size
    // follows the name, here 16 header bytes plus 64 of data; a 64-bit size of 3 is smaller than
    // its own header and ends the walk.
    Bytes file;
    // The WAV cases put the ID3 chunk after INFO and also before it, and expect ID3 to win both
    // times, field by field. An ID3 chunk without any field leaves "embedded:riff" as the source.
    // Odd chunk lengths such as 65 and 33 check that the pad byte is stepped over.
    std::string expected;
  } cases[] = {
      {"v2.3 extended header skipped", id3_tag(3, be32(6) + Bytes(6, '\0') + v3("TIT2", "Ext"), 0, 0x40),
       R"({"title":"Ext","metadataSource":"embedded:id3"})"},
      {"v2.3 extended header with CRC skipped",
       id3_tag(3, be32(10) + Bytes{'\x80', 0} + be32(0) + be32(0xDEADBEEF) + v3("TIT2", "Crc"), 0, 0x40),
       R"({"title":"Crc","metadataSource":"embedded:id3"})"},
      {"v2.4 extended header skipped (its size counts itself)",
       id3_tag(4, synchsafe(6) + Bytes{1, 0} + v4("TIT2", "Ext4") + v4("TPE1", "A"), 0, 0x40),
       R"({"title":"Ext4","artist":"A","metadataSource":"embedded:id3"})"},
      {"extended-header flag without the header", id3_tag(3, v3("TIT2", "No ext"), 0, 0x40),
       R"({"title":"No ext","metadataSource":"embedded:id3"})"},
      {"extended header past the tag: nothing", id3_tag(3, be32(5000) + v3("TIT2", "x"), 0, 0x40),
       R"({"metadataSource":"embedded:id3"})"},
      {"v2.3 unsynchronised whole tag", id3_tag(3, unsynchronise(id3_frame(3, "TIT2", babe) + v3("TPE1", "Ray")), 0, 0x80),
       R"({"title":"My babe just cares for me","artist":"Ray","metadataSource":"embedded:id3"})"},
      {"v2.4 unsynchronised frame",
       id3_tag(4, "TIT2" + synchsafe(unsynchronise(babe).size()) + Bytes{0, 2} + unsynchronise(babe) + v4("TPE1", "Ray")),
       R"({"title":"My babe just cares for me","artist":"Ray","metadataSource":"embedded:id3"})"},
      {"v2.4 header flag unsynchronises every frame",
       id3_tag(4, "TIT2" + synchsafe(unsynchronise(babe).size()) + Bytes(2, '\0') + unsynchronise(babe), 0, 0x80),
       R"({"title":"My babe just cares for me","metadataSource":"embedded:id3"})"},
      {"v2.4 data length indicator and group byte skipped",
       id3_tag(4, "TIT2" + synchsafe(11) + Bytes{0x40, 0x01} + "\x07" + synchsafe(6) + Bytes(1, '\0') + "Group"),
       R"({"title":"Group","metadataSource":"embedded:id3"})"},
      {"v2.3 compressed frame skipped",
       id3_tag(3, "TIT2" + be32(9) + Bytes{0, '\x80'} + be32(20) + Bytes("x\x9c\x03\x00\x00", 5) + v3("TPE1", "After")),
       R"({"artist":"After","metadataSource":"embedded:id3"})"},
      {"v2.2 three-letter frames",
       id3_tag(2, v22("TT2", "Title") + v22("TP1", "Artist") + v22("TAL", "Album") + v22("TT3", "Dub") + v22("TCO", "(13)") +
                      v22("TYE", "1999") + v22("TBP", "120") + v22("TKE", "Am") +
                      id3v22_frame("COM", Bytes(1, '\0') + "eng" + "iTunNORM" + Bytes(1, '\0') + " 0000031C") +
                      id3v22_frame("COM", Bytes(1, '\0') + "eng" + Bytes(1, '\0') + "Nice") +
                      id3v22_frame("PIC", Bytes(1, '\0') + "JPG" + Bytes(2, '\0') + Bytes(40, '\xff')) + v22("TP2", "Band"),
              32),
       R"({"title":"Title","artist":"Artist","album":"Album","version":"Dub","genre":"Pop","year":1999,"bpm":120.0,)"
       R"("musicalKey":"Am","comment":"Nice","metadataSource":"embedded:id3"})"},
      {"v2.2 unsynchronised", id3_tag(2, unsynchronise(id3v22_frame("TT2", babe)), 0, 0x80),
       R"({"title":"My babe just cares for me","metadataSource":"embedded:id3"})"},
      {"v2.4 with plain sizes: zeros in a picture are no padding",
       id3_tag(4, id3_frame(3, "APIC", picture) + id3_frame(3, "TIT2", Bytes(1, '\0') + "Plain") + v3("TPE1", "P"), 64),
       R"({"title":"Plain","artist":"P","metadataSource":"embedded:id3"})"},
      {"v2.4 with plain sizes after a long text",
       id3_tag(4, id3_text(3, "TIT2", std::string(200, 't')) + id3_text(3, "TKEY", "5A")),
       R"({"title":")" + std::string(200, 't') + R"(","musicalKey":"5A","metadataSource":"embedded:id3"})"},
      {"v2.4 empty frame mid-tag skipped", id3_tag(4, v4("TIT2", "A") + id3_frame(4, "TIT3", "") + v4("TPE1", "B"), 10),
       R"({"title":"A","artist":"B","metadataSource":"embedded:id3"})"},
      {"numeric genre (n)", id3_tag(3, v3("TCON", "(3)")), R"({"genre":"Dance","metadataSource":"embedded:id3"})"},
      {"numeric genre n, v2.4", id3_tag(4, v4("TCON", "13")), R"({"genre":"Pop","metadataSource":"embedded:id3"})"},
      {"numeric genre with refinement", id3_tag(3, v3("TCON", "(4)Eurodisco")),
       R"({"genre":"Eurodisco","metadataSource":"embedded:id3"})"},
      {"described comments ignored, first undescribed wins",
       id3_tag(3, comm("eng", "iTunNORM", " 00000A1B 00000B2C") + comm("eng", "iTunSMPB", " 00000000") +
                      comm("spa", "", "Primero") + comm("eng", "", "Segundo") + comm("eng", "iTunPGAP", "0")),
       R"({"comment":"Primero","metadataSource":"embedded:id3"})"},
      {"utf-16 comment keeps no byte-order mark",
       id3_tag(3, id3_frame(3, "COMM", "\x01" "eng" + utf16("") + Bytes(2, '\0') + utf16("Great"))),
       R"({"comment":"Great","metadataSource":"embedded:id3"})"},
      {"utf-16 described comment ignored",
       id3_tag(3, id3_frame(3, "COMM", "\x01" "eng" + utf16("iTunPGAP") + Bytes(2, '\0') + utf16("0"))),
       R"({"metadataSource":"embedded:id3"})"},
      {"mp4: leftover text in free is no tag",
       mp4_box("ftyp", "M4A ") + mp4_box("free", mp4_item("\xA9" "ART", "Ghost") + mp4_item("\xA9nam", "Old")) +
           mp4_box("moov", mp4_box("mvhd", Bytes(100, '\0'))) + mp4_box("mdat", kMp3Audio),
       R"({"metadataSource":"filename"})"},
      {"mp4: items outside ilst are no tag",
       mp4_box("ftyp", "M4A ") + mp4_box("moov", mp4_box("udta", mp4_item("\xA9nam", "Loose") +
                                                                   mp4_box("meta", Bytes(4, '\0') + mp4_box("ilst", mp4_item("\xA9" "ART", "Kept"))))),
       R"({"artist":"Kept","metadataSource":"embedded:mp4"})"},
      {"mp4: gnre through the genre list", m4a(mp4_item("gnre", Bytes{0, 18}, 0)),
       R"({"genre":"Rock","metadataSource":"embedded:mp4"})"},
      {"mp4: ©gen wins over gnre, numbers mapped", m4a(mp4_item("\xA9gen", "(13)") + mp4_item("gnre", Bytes{0, 18}, 0)),
       R"({"genre":"Pop","metadataSource":"embedded:mp4"})"},
      {"mp4: gnre out of range", m4a(mp4_item("gnre", Bytes{0, '\xff'}, 0)), R"({"metadataSource":"filename"})"},
      {"mp4: QuickTime meta without full-box header", m4a(mp4_item("\xA9nam", "QT") + mp4_item("\xA9" "day", "2003"), "", true),
       R"({"title":"QT","year":2003,"metadataSource":"embedded:mp4"})"},
      {"mp4: freeform key and precise tempo",
       m4a(mp4_item("tmpo", Bytes{0, 124}, 21) + mp4_freeform("com.apple.iTunes", "initialkey", "8A") +
           mp4_freeform("com.apple.iTunes", "BPM", "124.5") + mp4_freeform("com.apple.iTunes", "MOOD", "Dark")),
       R"({"bpm":124.5,"musicalKey":"8A","metadataSource":"embedded:mp4"})"},
      {"mp4: freeform KEY, other means ignored",
       m4a(mp4_freeform("com.serato.dj", "key", "1A") + mp4_freeform("com.apple.iTunes", "KEY", "Fm")),
       R"({"musicalKey":"Fm","metadataSource":"embedded:mp4"})"},
      {"mp4: moov after mdat", mp4_box("ftyp", "M4A ") + mp4_box("mdat", kMp3Audio) +
                                  m4a_moov(mp4_item("\xA9nam", "Late")),
       R"({"title":"Late","metadataSource":"embedded:mp4"})"},
      {"mp4: 64-bit box size", mp4_box("ftyp", "M4A ") + be32(1) + "mdat" + be32(0) + be32(16 + 64) + Bytes(64, 'a') +
                                  m4a_moov(mp4_item("\xA9nam", "Wide")),
       R"({"title":"Wide","metadataSource":"embedded:mp4"})"},
      {"mp4: box smaller than its header", mp4_box("ftyp", "M4A ") + be32(1) + "moov" + be32(0) + be32(3),
       R"({"metadataSource":"filename"})"},
      {"aiff ID3 chunk after the audio",
       aiff(aiff_comm + aiff_chunk("SSND", Bytes(65, 'a')) +
            aiff_chunk("ID3 ", id3_tag(4, v4("TIT2", "Aiff") + v4("TBPM", "126") + v4("TCON", "(35)")))),
       R"({"title":"Aiff","genre":"House","bpm":126.0,"metadataSource":"embedded:id3"})"},
      {"aiff-c ID3 chunk", aiff(aiff_comm + aiff_chunk("ID3 ", id3_tag(3, v3("TPE1", "Compressed form"))), "AIFC"),
       R"({"artist":"Compressed form","metadataSource":"embedded:id3"})"},
      {"aiff chunk size past the file", aiff(aiff_comm + "SSND" + be32(0xFFFFFFF0) + "aaaa"),
       R"({"metadataSource":"filename"})"},
      {"wav id3 chunk over RIFF INFO, field by field",
       wave(fmt + riff_chunk("LIST", "INFO" + riff_chunk("INAM", "Info title") + riff_chunk("IART", "Info artist")) +
            riff_chunk("data", Bytes(33, 'a')) + riff_chunk("id3 ", id3_tag(3, v3("TIT2", "Id3 title") + v3("TKEY", "2B")))),
       R"({"title":"Id3 title","artist":"Info artist","musicalKey":"2B","metadataSource":"embedded:id3"})"},
      {"wav ID3 chunk before INFO still wins",
       wave(fmt + riff_chunk("ID3 ", id3_tag(3, v3("TIT2", "Id3"))) +
            riff_chunk("LIST", "INFO" + riff_chunk("INAM", "Info") + riff_chunk("ICRD", "2001"))),
       R"({"title":"Id3","year":2001,"metadataSource":"embedded:id3"})"},
      {"wav id3 chunk without fields leaves INFO the source",
       wave(fmt + riff_chunk("LIST", "INFO" + riff_chunk("INAM", "Info")) + riff_chunk("id3 ", id3_tag(3, "", 16))),
       R"({"title":"Info","metadataSource":"embedded:riff"})"},
  };
  // The string from `show` includes the source, so a value taken from the wrong container is
  // noticed even when its text is right.
  for (const auto& c : cases) EXPECT_EQ(show(parse(c.file)), c.expected) << c.name;
}

// The first number in brackets is used unless a text follows it: "(13)(17)" gives "Pop", but
// "(17)(RX)Rock Remix" gives its own text. The list ends at 191, so "192" stays as written. A bare
// number must be exact, hence "13 " and "0013" are kept, whereas "(13) " still maps to "Pop".
TEST(TagReader, Id3Genres) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "Blues"},          {"(17)", "Rock"},       {"191", "Psybient"},      {"(147)", "Synthpop"},
      {"192", "192"},          {"(999)", "(999)"},     {"(RX)", "Remix"},        {"(CR)", "Cover"},
      {"(31)Trance", "Trance"}, {"(13)(17)", "Pop"},   {"(17)(RX)Rock Remix", "Rock Remix"},
      {"((Foo) Bar", "(Foo) Bar"}, {"(13)((x)", "(x)"}, {"Deep House", "Deep House"}, {"(x)", "(x)"},
      {"(13", "(13"},          {"13 ", "13 "},         {"0013", "0013"},        {"(13) ", "Pop"},
  };
  for (const auto& c : cases) EXPECT_EQ(djt::library::tags::id3_genre(c.in), c.out) << c.in;
}

// Writers put the ID3 chunk of AIFF and WAV after the audio, and some put `moov` after
// `mdat`: past the head, read with a few bounded reads.
TEST(TagReader, TagsAfterTheAudio) {
  // 300 KiB exceeds the 256 KiB window, so whatever is placed after this audio can be reached only
  // by a further read.
  const Bytes audio(300 * 1024, '\x55');
  const Bytes tag = id3_tag(3, id3_text(3, "TIT2", "Tail") + id3_text(3, "TBPM", "90"));
  // The WAV and AIFF cases share this result, since both carry the same tag bytes.
  const std::string expected_id3 = R"({"title":"Tail","bpm":90.0,"metadataSource":"embedded:id3"})";
  struct Case {
    const char* name;
    Bytes file;
    std::string expected;
  } cases[] = {
      {"wav", wave(riff_chunk("fmt ", Bytes(16, '\0')) + riff_chunk("data", audio) + riff_chunk("id3 ", tag)), expected_id3},
      {"wav INFO after the audio", wave(riff_chunk("data", audio) + riff_chunk("LIST", "INFO" + riff_chunk("IART", "Late"))),
       R"({"artist":"Late","metadataSource":"embedded:riff"})"},
      {"aiff", aiff(aiff_chunk("COMM", Bytes(18, '\0')) + aiff_chunk("SSND", audio) + aiff_chunk("ID3 ", tag)), expected_id3},
      {"m4a", mp4_box("ftyp", "M4A ") + mp4_box("mdat", audio) + m4a_moov(mp4_item("\xA9nam", "Tail")),
       R"({"title":"Tail","metadataSource":"embedded:mp4"})"},
      {"too many chunks past the head: bounded, nothing read",
       wave(riff_chunk("data", audio) + [] {
         Bytes junk;
         // Each chunk takes ten bytes, and its header costs one further read. A hundred of them
         // exhaust the 32 reads allowed per file long before the ID3 chunk, so the walk has to
         // stop with nothing found.
         for (int i = 0; i < 100; ++i) junk += riff_chunk("junk", "jj");
         return junk;
       }() + riff_chunk("id3 ", id3_tag(3, id3_text(3, "TIT2", "Far")))),
       R"({"metadataSource":"filename"})"},
  };
  TempTree t;
  for (const auto& c : cases) {
    // The extension is the same for all cases: the reader chooses the container by content, not by
    // file name.
    const auto path = t.file(std::string(c.name) + ".bin", c.file);
    EXPECT_EQ(show(read_media_metadata(path)), c.expected) << c.name;
    // The same bytes without further reads must yield nothing. This proves that the result above
    // came from past the head.
    EXPECT_EQ(show(parse(c.file)), R"({"metadataSource":"filename"})") << c.name << ": the head alone holds no tag";
  }
}

// Files shaped as common taggers write them (testdata/tags, made by make_fixtures.py) give
// exactly what the reader gave before it read the forms above.
TEST(TagReader, FixturesReadAsBefore) {
  // `DJT_TAG_FIXTURES` has to be a string literal, because it is joined to "/unchanged" by literal
  // concatenation.
  const std::filesystem::path folder = DJT_TAG_FIXTURES "/unchanged";
  std::ifstream in(folder / "expected.json");
  ASSERT_TRUE(in) << folder;
  const Json expected = Json::parse(in);
  // An empty or truncated list would let the loop below pass without checking much, so a minimum
  // number of entries is required.
  ASSERT_GE(expected.size(), 10u);
  for (const auto& [name, fields] : expected.items()) {
    // Compares the full JSON, null fields included, and not the reduced form that `show` gives.
    EXPECT_EQ(Json(read_media_metadata(folder / name)), fields) << name;
  }
}

// All 300 comments set the title and the last one read wins, so the title tells where the reader
// stopped: 256 comments run from t0 to t255.
TEST(TagReader, FlacReadsAtMost256Comments) {
  std::vector<std::string> comments;
  for (int i = 0; i < 300; ++i) comments.push_back("TITLE=t" + std::to_string(i));
  const auto m = parse(flac(flac_block(4, vorbis_comments(comments, 300), true)));
  EXPECT_EQ(m.title, "t255");
}

TEST(TagReader, ReadsOnlyTheFirst256KiBOfAFile) {
  TempTree t;
  const Bytes tag = id3_tag(3, id3_text(3, "TIT2", "Near"));
  const auto near = t.file("near.mp3", tag + kMp3Audio);
  // The item begins at the first byte past the window and lies in no `moov`, so it must not be
  // found.
  const auto far = t.file("far.mp3", Bytes(kTagReadBytes, '\0') + mp4_item("\xA9nam", "Far"));
  // An ilst item that straddles the head: clipped by the head alone, read whole from the file.
  const Bytes moov = m4a_moov(mp4_item("\xA9nam", "Edge-clipped"));
  // The 20 bytes are the `ftyp` box (8 + 4) and the header of `free` (8). The free space is sized
  // so that the file ends six bytes past the window, and the title text is the last thing in it.
  const Bytes edge_bytes = mp4_box("ftyp", "M4A ") + mp4_box("free", Bytes(kTagReadBytes + 6 - 20 - moov.size(), '\0')) + moov;
  // Guards the arithmetic above: with any other size, the clipped title expected below would be
  // wrong.
  ASSERT_EQ(edge_bytes.size(), kTagReadBytes + 6);
  const auto edge = t.file("edge.m4a", edge_bytes);
  EXPECT_EQ(read_media_metadata(near).title, "Near");
  EXPECT_EQ(show(read_media_metadata(far)), R"({"metadataSource":"filename"})");
  // Six of the twelve characters of "Edge-clipped" lie in the head, so the head alone gives
  // "Edge-c".
  EXPECT_EQ(parse(edge_bytes).title, "Edge-c");
  EXPECT_EQ(read_media_metadata(edge).title, "Edge-clipped");
  EXPECT_EQ(show(read_media_metadata(t.root() / "missing.mp3")), R"({"metadataSource":"filename"})");
  // A directory can be opened for reading, but the read itself fails, which takes a different path
  // from the missing file above.
  EXPECT_EQ(show(read_media_metadata(t.root())), R"({"metadataSource":"filename"})") << "a directory";
}

TEST(MediaMetadataJson, FieldOrderAndRoundTrip) {
  MediaMetadata m;
  m.title = "T";
  m.year = 2001;
  m.bpm = 128.5;
  m.musical_key = "Am";
  m.metadata_source = "embedded:id3";
  const Json json = m;
  // Unset fields are written as null rather than left out, and the order of the keys is part of
  // the check.
  EXPECT_EQ(json.dump(),
            R"({"title":"T","artist":null,"album":null,"version":null,"genre":null,"year":2001,"bpm":128.5,)"
            R"("musicalKey":"Am","comment":null,"metadataSource":"embedded:id3"})");
  const auto back = media_metadata_from_json(Json::parse(R"({"title":"T","year":2001,"bpm":128.5,"musicalKey":"Am",)"
                                                         R"("metadataSource":"embedded:id3"})"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m) << "absent optional fields read as null";
  // `metadataSource` is required, so a record without it is refused even though its title is fine.
  EXPECT_FALSE(media_metadata_from_json(Json::parse(R"({"title":"T"})")));
  // 3000000000 does not fit the 32-bit year, whose largest value is 2147483647; it has to be
  // refused, not wrapped.
  EXPECT_FALSE(media_metadata_from_json(Json::parse(R"({"year":3000000000,"metadataSource":""})")));
  // A number is not converted to text for a string field.
  EXPECT_FALSE(media_metadata_from_json(Json::parse(R"({"title":5,"metadataSource":""})")));
}

// Builds a batch of exactly 250 paths, of which 247 are readable, and checks which entries come
// back and in what order. One path more, or none at all, is an error for the whole call.
TEST(MetadataBatch, LimitsAuthorisationAndInputOrder) {
  TempTree t;
  djt::testing::CommandHarness app{djt::Folders{}, 1, 2};
  register_library_commands(app);
  const auto music = t.dir("Music/DJ");
  std::vector<std::string> paths;
  for (int i = 0; i < 247; ++i) {
    // Alternates upper and lower case extensions, so both have to be accepted as MP3.
    const auto name = "Music/DJ/" + std::to_string(i) + (i % 2 ? ".mp3" : ".MP3");
    paths.push_back(t.file(name, id3_tag(3, id3_text(3, "TIT2", "T" + std::to_string(i)))).string());
  }
  // "Music/DJ2" begins with the text of the authorised folder "Music/DJ" but lies outside it, so a
  // plain prefix comparison of the paths would wrongly let it in.
  const auto outside = t.file("Music/DJ2/x.mp3", id3_tag(3, id3_text(3, "TIT2", "no"))).string();
  const auto unsupported = t.file("Music/DJ/x.txt").string();
  // The three paths that give no entry are placed among the good ones, so the test sees whether
  // the remaining results close up and keep the order of the input.
  paths.insert(paths.begin() + 10, outside);
  paths.insert(paths.begin() + 20, unsupported);
  paths.insert(paths.begin() + 30, (music / "missing.mp3").string());
  // The caller's path text is echoed, not the canonical path.
  paths[0] = (music / ".." / "DJ" / "0.MP3").string();
  // 247 + 3 = 250; the limit check further down depends on this exact size.
  ASSERT_EQ(paths.size(), 250u);

  auto call = [&](const std::vector<std::string>& p) { return app.call("p2p_read_media_metadata_batch", {{"paths", p}}); };
  ASSERT_TRUE(app.call("p2p_configure_paths", {{"authorizedRoots", {music.string()}}}));
  auto result = call(paths);
  ASSERT_TRUE(result) << result.error();
  // The outside, unsupported and missing paths are left out without an error. The missing file
  // gets no "filename" record here, though `read_media_metadata` alone would return one.
  ASSERT_EQ(result->size(), 247u);
  EXPECT_EQ((*result)[0]["path"], paths[0]);
  // File number i carries the title "T" plus i, so each result shows which file it was read from.
  for (int i = 0; i < 247; ++i) {
    EXPECT_EQ((*result)[i]["metadata"]["title"], "T" + std::to_string(i));
    EXPECT_EQ((*result)[i]["metadata"]["metadataSource"], "embedded:id3");
  }

  // This makes 251 paths, and the whole batch is refused rather than cut to size.
  paths.push_back(paths[1]);
  EXPECT_EQ(call(paths).error(), "invalid metadata batch");
  EXPECT_EQ(call({}).error(), "invalid metadata batch");
  // Taking the folders away applies to the next call: a path that was read before now gives a
  // successful but empty result.
  ASSERT_TRUE(app.call("p2p_configure_paths", {{"authorizedRoots", Json::array()}}));
  EXPECT_EQ(call({paths[1]})->size(), 0u) << "no authorised folder: nothing read";
}
