/*
 * Checks the containment rule on plain path text, then an access scope against real files and a
 * symbolic link in a temporary folder. The second test is one sequence: the scope starts empty and
 * each grant adds to the earlier ones, so the order of the expectations matters.
 */
#include "platform/access_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

// A root written with a trailing slash iterates with an empty last component, so the last three
// rows check that it neither blocks a match nor admits the parent.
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
      {"/Music/DJ", "/Music/DJ/", true},
      {"/Music", "/Music/DJ/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(djt::path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(AccessScope, WidensAndResolvesLinks) {
  // The base is made canonical first because entries are compared with resolved paths; under a
  // linked temporary folder they would not match. The process id keeps parallel runs apart.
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
  EXPECT_FALSE(scope.allows(base / "in/sub/../sub/a.mp3")) << "dot-dot is refused even when it stays inside";
  EXPECT_FALSE(scope.allows(base / "in/./sub/a.mp3"));
  EXPECT_FALSE(scope.allows("in/sub/a.mp3")) << "relative";
  EXPECT_FALSE(scope.allows(base / "in/../out/b.mp3")) << "dot-dot leaves the scope";
  EXPECT_FALSE(scope.allows(base / "in/link.mp3")) << "a link out of the scope";
  // The folder is allowed, but canonical() needs the file to exist.
  EXPECT_FALSE(scope.allows(base / "in/missing.mp3"));
  EXPECT_EQ(*scope.resolve(base / "in/sub/a.mp3"), base / "in/sub/a.mp3");
  EXPECT_EQ(scope.resolve(base / "out/b.mp3").error(), "forbidden path: " + (base / "out/b.mp3").string());

  // A picked file opens that file only; a folder that is not recursive opens its children.
  scope.allow_file(base / "out/b.mp3");
  EXPECT_TRUE(scope.allows(base / "out/b.mp3"));
  EXPECT_TRUE(scope.allows(base / "in/link.mp3")) << "the link now lands on an allowed file";
  // This file is a sibling of the picked one, so it shows that the grant did not reach the folder
  // around it.
  std::ofstream(base / "out/c.mp3") << "x";
  EXPECT_FALSE(scope.allows(base / "out/c.mp3"));
  fs::create_directories(base / "flat/deep");
  std::ofstream(base / "flat/deep/d.mp3") << "x";
  std::ofstream(base / "flat/e.mp3") << "x";
  scope.allow_directory(base / "flat", false);
  EXPECT_TRUE(scope.allows(base / "flat/e.mp3"));
  // The parent of d.mp3 is flat/deep, not flat, so a grant for children does not reach it.
  EXPECT_FALSE(scope.allows(base / "flat/deep/d.mp3"));
  fs::remove_all(base);
}
