#include "library/media_files.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace djt::library;

TEST(MediaFiles, ExtensionListHas54DistinctLowerCaseNames) {
  std::set<std::string_view> distinct(kMediaExtensions.begin(), kMediaExtensions.end());
  EXPECT_EQ(distinct.size(), 54u);
  EXPECT_EQ(kMediaExtensions.front(), "wav");
  EXPECT_EQ(kMediaExtensions.back(), "dv");
  for (auto e : kMediaExtensions) {
    for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << e;
    EXPECT_TRUE(audio_file(std::string("x.") + std::string(e))) << e;
  }
}

TEST(MediaFiles, ExtensionTest) {
  struct Case {
    const char* path;
    bool media;
  } cases[] = {
      {"Set.MP3", true},
      {"set.Mp3", true},
      {"/music/a/set.mp3", true},
      {"clip.MOV", true},
      {"clip.m2ts", true},
      {"._Track.mp3", true},          // macOS companion files are not special
      {"..mp3", true},                // the last dot is not the first character
      {"/music/a.b/c.FLAC", true},
      {"/music/set.mp3/", true},      // trailing separator ignored
      {"set.mp3.part", false},
      {"mp3", false},
      {".mp3", false},                // only dot leads the name: no extension
      {"set.", false},
      {"", false},
      {"/", false},
      {"/music/..", false},
      {"/music.mp3/x", false},         // only the last component counts
      {"set.mp\xff", false},           // not UTF-8
      {"set.m\xc3\xa4", false},
      {"track.wavx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_file(c.path), c.media) << c.path;
}

TEST(MediaFiles, IgnoredInventoryDirectories) {
  struct Case {
    const char* path;
    const char* root;
    bool ignored;
  } cases[] = {
      {"/m/.Trashes", "/m", true},
      {"/m/a/System Volume Information", "/m", true},
      {"/m/$RECYCLE.BIN", "/m", true},
      {"/m/.fseventsd", "/m", true},
      {"/m/.Spotlight-V100", "/m", true},
      {"/m/.TemporaryItems", "/m", true},
      {"/m/.Trashes", "/m/.Trashes", false},  // the root itself is always walked
      {"/m/.hidden", "/m", false},            // other hidden folders are ordinary
      {"/m/Trashes", "/m", false},
      {"/m/.trashes\xff", "/m", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignored_inventory_directory(c.path, c.root), c.ignored) << c.path;
}
