/*
 * Exercises the path policy through the registered commands on real files in a temporary tree, and
 * root_contains directly on plain paths. The fixture sends configure and validate calls by command
 * name, after which the tests inspect the policy and access scopes held by the harness. The
 * expected messages are spelled out here, so rewording them in the commands makes these tests
 * fail.
 */
#include "library/path_policy.hpp"

#include <gtest/gtest.h>

#include "library/commands.hpp"
#include "platform/testing/command_harness.hpp"
#include "platform/testing/temp_tree.hpp"

using namespace djt::library;
using djt::Json;
using djt::testing::TempTree;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMissing = "El archivo ya no existe en la carpeta mapeada.";
constexpr const char* kNotMedia = "El archivo no es un formato multimedia compatible.";
constexpr const char* kNotAuthorized = "La carpeta del archivo todavía no está autorizada para reproducción.";

// GoogleTest builds a new fixture for each test, so roots and scopes do not carry over. The tree
// is declared before the harness and therefore outlives it.
struct PathCommands : ::testing::Test {
  PathCommands() { register_library_commands(app); }

  djt::CommandResult configure(std::vector<std::string> roots, Json download = nullptr) {
    Json args = {{"authorizedRoots", roots}};
    // A null download leaves the key out of the arguments altogether.
    if (!download.is_null()) args["downloadRoot"] = download;
    return app.call("p2p_configure_paths", args);
  }
  // Folds both outcomes into one string for a single comparison; the "ok:" prefix keeps a returned
  // path apart from an error text.
  std::string validate(const fs::path& path) {
    auto result = app.call("p2p_validate_audio_path", {{"path", path.string()}});
    return result ? "ok:" + result->get<std::string>() : result.error();
  }

  TempTree t;
  djt::testing::CommandHarness app{djt::Folders{}, 1, 2};
};

}  // namespace

TEST(RootContains, WholeComponentsOnly) {
  EXPECT_TRUE(root_contains("/Music/DJ", "/Music/DJ/a/b.mp3"));
  EXPECT_TRUE(root_contains("/Music/DJ/", "/Music/DJ/b.mp3"));
  EXPECT_TRUE(root_contains("/Music/DJ", "/Music/DJ"));
  EXPECT_FALSE(root_contains("/Music/DJ", "/Music/DJ2/b.mp3"));
  EXPECT_FALSE(root_contains("/Music/DJ", "/Music"));
  // The root "/" has just one component, with which every absolute path begins.
  EXPECT_TRUE(root_contains("/", "/a.mp3"));
}

TEST_F(PathCommands, RootsAreCanonicalDeduplicatedInOrderAndWidenBothScopes) {
  const auto b = t.dir("b");
  const auto a = t.dir("a");
  fs::create_directory_symlink(a, t.root() / "link-to-a");
  t.file("file.mp3");
  // Eight entries leave two roots: b, then a, which is first reached through its link. The two
  // later spellings of a are duplicates, and the missing folder, the file, the empty text and the
  // unknown relative path are dropped.
  auto done = configure({b.string(), (t.root() / "link-to-a").string(), a.string() + "/", a.string(),
                         (t.root() / "missing").string(), (t.root() / "file.mp3").string(), "", "relative/nowhere"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  const auto roots = app.paths.authorized_roots();
  EXPECT_EQ(roots, (std::vector<fs::path>{fs::canonical(b), fs::canonical(a)}));
  // Folder a is allowed three times, once for each spelling, yet the scope lists it once.
  EXPECT_EQ(app.fs_scope.directories(), roots);
  EXPECT_EQ(app.asset_scope.directories(), roots);
  EXPECT_TRUE(app.paths.is_authorized_root(fs::canonical(a)));
  EXPECT_FALSE(app.paths.is_authorized_root(fs::canonical(a) / "sub")) << "a subfolder is not a scan root";
  EXPECT_FALSE(app.paths.download_root());
}

TEST_F(PathCommands, LaterConfigurationReplacesRootsButScopesOnlyWiden) {
  const auto song = t.file("old/Set/a.flac");
  t.dir("new");
  ASSERT_TRUE(configure({(t.root() / "old").string()}));
  EXPECT_EQ(validate(song), "ok:" + fs::canonical(song).string());
  ASSERT_TRUE(configure({(t.root() / "new").string()}));
  // The song still exists and is still audio, so only the containment test can turn it down.
  EXPECT_EQ(validate(song), kNotAuthorized);
  EXPECT_TRUE(app.asset_scope.allows(song)) << "scopes are never narrowed";
  ASSERT_TRUE(configure({}));
  EXPECT_TRUE(app.paths.authorized_roots().empty());
}

TEST_F(PathCommands, DownloadRoot) {
  // Created with its parents, stored canonical, not authorised as a root.
  const auto nested = t.root() / "dl" / "deep" / "er";
  ASSERT_TRUE(configure({}, nested.string()));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(app.paths.download_root(), fs::canonical(nested));
  EXPECT_TRUE(app.paths.authorized_roots().empty());
  EXPECT_TRUE(app.fs_scope.directories().empty());

  // Creation fails: the error passes through, the new roots are in force, the old folder stays.
  const auto blocker = t.file("blocker");
  const auto roots_dir = t.dir("music");
  // No folder can be created below a regular file, so the call fails in its second step, after the
  // roots have been stored.
  auto failed = configure({roots_dir.string()}, (blocker / "sub").string());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(app.paths.authorized_roots(), std::vector<fs::path>{fs::canonical(roots_dir)});
  EXPECT_EQ(app.paths.download_root(), fs::canonical(nested));

  // Spaces only (or null) clear it and create nothing.
  ASSERT_TRUE(configure({}, "   "));
  EXPECT_FALSE(app.paths.download_root());
  EXPECT_FALSE(fs::exists("   "));
  // Sets the folder again, so that the next call has something to clear.
  ASSERT_TRUE(configure({}, nested.string()));
  ASSERT_TRUE(configure({}));
  EXPECT_FALSE(app.paths.download_root());
}

TEST_F(PathCommands, ValidateAudioPath) {
  const auto root = t.dir("Music/DJ");
  const auto upper = t.file("Music/DJ/Set/A.MP3");
  const auto sibling = t.file("Music/DJ2/b.mp3");
  const auto data = t.file("Music/DJ/x.dat");
  fs::create_symlink(data, root / "x.mp3");
  const auto text = t.file("Music/DJ/notes.txt");
  // Has to exist now and is removed after the configuration, so that its path is well formed but
  // no longer resolves.
  const auto gone = t.file("Music/DJ/gone.mp3");
  const auto folder = t.dir("Music/DJ/folder.mp3");
  // The link exists but its target does not, so canonical fails and the file counts as missing.
  fs::create_symlink(root / "nowhere.mp3", root / "broken.mp3");

  // A valid audio file, so the empty root list is the only reason left to refuse it.
  EXPECT_EQ(validate(upper), kNotAuthorized) << "nothing configured yet";
  ASSERT_TRUE(configure({(t.root() / "Music/DJ/").string()}));
  fs::remove(gone);
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {upper, "ok:" + fs::canonical(upper).string()},
      {root / "Set/../Set/A.MP3", "ok:" + fs::canonical(upper).string()},
      {sibling, kNotAuthorized},  // /Music/DJ2 is not inside /Music/DJ
      {root / "x.mp3", kNotMedia},  // the resolved name decides
      {text, kNotMedia},
      {folder, kNotMedia},
      {gone, kMissing},
      {root / "broken.mp3", kMissing},
      {"", kMissing},
  };
  // The dotted path and the plain one must give the same canonical text, and the empty path cannot
  // be resolved at all.
  for (const auto& c : cases) EXPECT_EQ(validate(c.path), c.expected) << c.path;
}

TEST_F(PathCommands, CountMediaFiles) {
  auto count = [&](const fs::path& root) {
    auto result = app.call("p2p_count_media_files", {{"root", root.string()}});
    return result ? std::to_string(result->get<std::uint64_t>()) : result.error();
  };
  const auto exact = t.dir("exact");
  // Odd numbers go into .Trashes, so 500 of the 1000 files lie in an ignored folder. The total is
  // the highest count reported exactly; the cover image must not add to it.
  for (int i = 0; i < 1000; ++i) t.file("exact/" + std::string(i % 2 ? ".Trashes/" : "") + std::to_string(i) + ".mp3");
  t.file("exact/cover.jpg");
  t.file("more/one.ogg");
  fs::create_directory_symlink(exact, t.root() / "more/link");
  EXPECT_EQ(count(exact), "1000") << "ignored folders are counted";
  // The move does two jobs: it brings this folder to 1001 and leaves "more" with nothing but the
  // link, which the check for 0 below relies on.
  fs::rename(t.root() / "more/one.ogg", exact / "one.ogg");
  EXPECT_EQ(count(exact), "1001");
  EXPECT_EQ(count(t.root() / "more"), "0") << "a link to a folder adds nothing";
  EXPECT_EQ(count(t.root() / "missing"), "La carpeta seleccionada no existe o no se puede leer.");
  EXPECT_EQ(count(exact / "cover.jpg"), "La ruta seleccionada no es una carpeta.");
}
