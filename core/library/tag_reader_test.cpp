#include "library/tag_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "library/commands.hpp"
#include "library/tag_builders.hpp"
#include "platform/testing/command_harness.hpp"
#include "platform/testing/temp_tree.hpp"

using namespace djt::library;
using namespace djt::library::testing;
using djt::testing::TempTree;
using djt::Json;

namespace {

MediaMetadata parse(const Bytes& bytes) {
  return parse_media_metadata({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::span<const std::uint8_t> span(const Bytes& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A compact view of a record for table comparisons.
std::string show(const MediaMetadata& m) {
  Json json = m;
  for (auto it = json.begin(); it != json.end();) {
    if (it->is_null()) it = json.erase(it);
    else ++it;
  }
  return json.dump();
}

const std::string kMp3Audio(64, '\xff');

}  // namespace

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
  for (const auto& c : cases) EXPECT_EQ(clean_tag(c.in), c.out) << c.in;
}

TEST(DecodeText, FourEncodings) {
  struct Case {
    const char* name;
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
  apply_named_tag(m, "Title", "  ");
  EXPECT_EQ(m.title, "A") << "an empty tag never clears a field";
  apply_named_tag(m, "TPE2", "Band");
  apply_named_tag(m, "ALBUMARTIST", "Band");
  EXPECT_FALSE(m.artist);

  struct Year {
    const char* text;
    std::optional<std::int32_t> year;
  } years[] = {{"2005-03-01", 2005}, {"98", std::nullopt}, {"c. 1999/2000", 1999}, {"0042", 42}};
  for (const auto& y : years) {
    m.year = 1;
    apply_named_tag(m, "TDRC", y.text);
    EXPECT_EQ(m.year, y.year) << y.text;
  }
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
  apply_named_tag(m, "TBPM", "NaN");
  ASSERT_TRUE(m.bpm);
  EXPECT_TRUE(std::isnan(*m.bpm));
  EXPECT_EQ(Json(m)["bpm"], nullptr) << "a non-finite tempo is written as null";
}

TEST(TagReader, Containers) {
  const auto v3 = [](const std::string& id, const std::string& text) { return id3_text(3, id, text); };
  struct Case {
    const char* name;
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
      {"empty frame stops the walk", id3_tag(3, id3_frame(3, "TIT2", "") + v3("TPE1", "Hidden")),
       R"({"metadataSource":"embedded:id3"})"},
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
      {"m4a, aART after ©ART wins", Bytes("\0\0\0\x20" "ftypM4A ", 12) + mp4_item("\xA9" "ART", "Solo") +
                                       mp4_item("aART", "Album Artist") + mp4_item("\xA9nam", "Song") +
                                       mp4_item("\xA9" "day", "2011-05-02T07:00:00Z"),
       R"({"title":"Song","artist":"Album Artist","year":2011,"metadataSource":"embedded:mp4"})"},
      {"m4a tmpo 00 7C", mp4_item("tmpo", Bytes{0, 0x7C}, 21), R"({"bpm":124.0,"metadataSource":"embedded:mp4"})"},
      {"m4a tmpo zero leaves bpm", mp4_item("tmpo", Bytes{0, 0}, 21), R"({"metadataSource":"filename"})"},
      {"m4a tmpo longer than 8 bytes is text", mp4_item("tmpo", "  126.00  "),
       R"({"bpm":126.0,"metadataSource":"embedded:mp4"})"},
      {"m4a data atom too far from the name", "\xA9nam" + Bytes(90, 'x') + be32(20) + "data" + be32(1) + be32(0) + "Far",
       R"({"metadataSource":"filename"})"},
      {"m4a first occurrence without data, second usable",
       Bytes("\xA9nam", 4) + Bytes(100, 'z') + mp4_item("\xA9nam", "Second"),
       R"({"title":"Second","metadataSource":"embedded:mp4"})"},
      {"m4a value size past the buffer is clipped", Bytes("\xA9gen", 4) + be32(5000) + "data" + be32(1) + be32(0) + "Salsa",
       R"({"genre":"Salsa","metadataSource":"embedded:mp4"})"},
      {"id3 then an mp4 item: mp4 overrides and names the source",
       id3_tag(3, v3("TIT2", "Id3 title") + v3("TPE1", "Id3 artist")) + mp4_item("\xA9nam", "Mp4 title"),
       R"({"title":"Mp4 title","artist":"Id3 artist","metadataSource":"embedded:mp4"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse(c.file)), c.expected) << c.name;
}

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
  const auto far = t.file("far.mp3", Bytes(kTagReadBytes, '\0') + mp4_item("\xA9nam", "Far"));
  const auto edge = t.file("edge.m4a", Bytes(kTagReadBytes - 30, '\0') + mp4_item("\xA9nam", "Edge-clipped"));
  EXPECT_EQ(read_media_metadata(near).title, "Near");
  EXPECT_EQ(show(read_media_metadata(far)), R"({"metadataSource":"filename"})");
  EXPECT_EQ(read_media_metadata(edge).title, "Edge-c");
  EXPECT_EQ(show(read_media_metadata(t.root() / "missing.mp3")), R"({"metadataSource":"filename"})");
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
  EXPECT_EQ(json.dump(),
            R"({"title":"T","artist":null,"album":null,"version":null,"genre":null,"year":2001,"bpm":128.5,)"
            R"("musicalKey":"Am","comment":null,"metadataSource":"embedded:id3"})");
  const auto back = media_metadata_from_json(Json::parse(R"({"title":"T","year":2001,"bpm":128.5,"musicalKey":"Am",)"
                                                         R"("metadataSource":"embedded:id3"})"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m) << "absent optional fields read as null";
  EXPECT_FALSE(media_metadata_from_json(Json::parse(R"({"title":"T"})")));
  EXPECT_FALSE(media_metadata_from_json(Json::parse(R"({"year":3000000000,"metadataSource":""})")));
  EXPECT_FALSE(media_metadata_from_json(Json::parse(R"({"title":5,"metadataSource":""})")));
}

TEST(MetadataBatch, LimitsAuthorisationAndInputOrder) {
  TempTree t;
  djt::testing::CommandHarness app{djt::Folders{}, 1, 2};
  register_library_commands(app);
  const auto music = t.dir("Music/DJ");
  std::vector<std::string> paths;
  for (int i = 0; i < 247; ++i) {
    const auto name = "Music/DJ/" + std::to_string(i) + (i % 2 ? ".mp3" : ".MP3");
    paths.push_back(t.file(name, id3_tag(3, id3_text(3, "TIT2", "T" + std::to_string(i)))).string());
  }
  const auto outside = t.file("Music/DJ2/x.mp3", id3_tag(3, id3_text(3, "TIT2", "no"))).string();
  const auto unsupported = t.file("Music/DJ/x.txt").string();
  paths.insert(paths.begin() + 10, outside);
  paths.insert(paths.begin() + 20, unsupported);
  paths.insert(paths.begin() + 30, (music / "missing.mp3").string());
  // The caller's path text is echoed, not the canonical path.
  paths[0] = (music / ".." / "DJ" / "0.MP3").string();
  ASSERT_EQ(paths.size(), 250u);

  auto call = [&](const std::vector<std::string>& p) { return app.call("p2p_read_media_metadata_batch", {{"paths", p}}); };
  ASSERT_TRUE(app.call("p2p_configure_paths", {{"authorizedRoots", {music.string()}}}));
  auto result = call(paths);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 247u);
  EXPECT_EQ((*result)[0]["path"], paths[0]);
  for (int i = 0; i < 247; ++i) {
    EXPECT_EQ((*result)[i]["metadata"]["title"], "T" + std::to_string(i));
    EXPECT_EQ((*result)[i]["metadata"]["metadataSource"], "embedded:id3");
  }

  paths.push_back(paths[1]);
  EXPECT_EQ(call(paths).error(), "invalid metadata batch");
  EXPECT_EQ(call({}).error(), "invalid metadata batch");
  ASSERT_TRUE(app.call("p2p_configure_paths", {{"authorizedRoots", Json::array()}}));
  EXPECT_EQ(call({paths[1]})->size(), 0u) << "no authorised folder: nothing read";
}
