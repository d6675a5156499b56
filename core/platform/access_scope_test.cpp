#include "platform/access_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

TEST(PathIsWithin, WholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/Music/DJ/a.mp3", "/Music/DJ", true},
      {"/Music/DJ", "/Music/DJ", true},
      {"/Music/DJ2/a.mp3", "/Music/DJ", false},
      {"/Music", "/Music/DJ", false},
      {"/Music/DJ/sub/a.mp3", "/Music/DJ/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(djt::path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(AccessScope, WidensAndResolvesLinks) {
  const fs::path base = fs::canonical(fs::temp_directory_path()) / ("djt-scope-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "in/sub");
  fs::create_directories(base / "out");
  std::ofstream(base / "in/sub/a.mp3") << "x";
  std::ofstream(base / "out/b.mp3") << "x";
  fs::create_symlink(base / "out/b.mp3", base / "in/link.mp3");

  djt::AccessScope scope;
  EXPECT_FALSE(scope.allows(base / "in/sub/a.mp3"));
  scope.allow_directory(base / "in", true);
  EXPECT_TRUE(scope.allows(base / "in/sub/a.mp3"));
  EXPECT_TRUE(scope.allows(base / "in/sub/../sub/a.mp3"));
  EXPECT_FALSE(scope.allows(base / "in/../out/b.mp3")) << "dot-dot leaves the scope";
  EXPECT_FALSE(scope.allows(base / "in/link.mp3")) << "a link out of the scope";
  EXPECT_FALSE(scope.allows(base / "in/missing.mp3"));
  fs::remove_all(base);
}
