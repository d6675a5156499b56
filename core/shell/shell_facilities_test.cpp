/*
 * Tests what stands between the page and the machine: asset paths, the content policy, folder
 * watching, the file and dialog commands, folder listing and window size. The plain functions are
 * checked against tables or literal results. Tests that need files build them in a temporary tree
 * of their own, and use real links and renames because the outcome depends on them. Reports and
 * command results are collected through a mutex or a promise, so they may come from another
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform/testing/temp_tree.hpp"
#include "shell/application.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/content_policy.hpp"
#include "shell/facilities.hpp"
#include "shell/folder_list.hpp"
#include "shell/window_size.hpp"
#include "shell/folder_watch.hpp"

using namespace djt::shell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using TempDir = djt::testing::TempTree;

// Makes missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the content is written when the function returns.
void touch(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(AssetPath, DecodesSegmentsAndRefusesTricks) {
  struct Case {
    const char* reason;
    const char* url_path;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"plain", "/home/dj/a.mp3", "/home/dj/a.mp3"},
      {"escaped space and accent", "/home/dj/M%C3%BAsica%20Latina/a%23b.mp3", "/home/dj/Música Latina/a#b.mp3"},
      {"percent sign in a name", "/home/dj/100%25.mp3", "/home/dj/100%.mp3"},
      {"dot-dot segment", "/home/dj/../etc/passwd", nullptr},
      {"encoded dot-dot", "/home/dj/%2E%2E/etc/passwd", nullptr},
      {"dot segment", "/home/./dj/a.mp3", nullptr},
      {"encoded separator", "/home/dj%2F..%2Fetc/passwd", nullptr},
      {"encoded separator in lower case", "/home%2fdj/a.mp3", nullptr},
      {"encoded NUL", "/home/dj/a.mp3%00.txt", nullptr},
      {"empty segment", "/home//dj/a.mp3", nullptr},
      {"truncated escape", "/home/dj/a%2", nullptr},
      {"not hexadecimal", "/home/dj/a%zz.mp3", nullptr},
      {"relative", "home/dj/a.mp3", nullptr},
  };
  // Accepted paths are also encoded and decoded again. The comparison is with the path, not the
  // URL, because one path can be escaped in more than one way.
  for (const auto& c : cases) {
    const auto decoded = decode_asset_path(c.url_path);
    if (c.path == nullptr) {
      EXPECT_FALSE(decoded.ok()) << c.reason;
    } else {
      ASSERT_TRUE(decoded.ok()) << c.reason;
      EXPECT_EQ(decoded->string(), c.path) << c.reason;
      EXPECT_EQ(decode_asset_path(encode_asset_path(*decoded))->string(), c.path) << c.reason << " round trip";
    }
  }
}

TEST(ContentPolicy, DerivesOriginsFromTheSettings) {
  // The inputs carry a trailing slash and a path, and the policy must hold the bare origins. The
  // https cloud address appears a second time as wss, for its sockets.
  const auto policy = content_security_policy("https://abc.supabase.co/", "https://musicbrainz.org/ws/2");
  EXPECT_EQ(policy,
            "default-src 'self'; connect-src 'self' https://abc.supabase.co wss://abc.supabase.co https://musicbrainz.org; "
            "img-src 'self' asset: asset://localhost blob: data: https://abc.supabase.co; "
            "media-src 'self' asset: asset://localhost blob:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "frame-src 'none'; object-src 'none'; base-uri 'none'");
  // A plain http address has to give ws, not wss.
  EXPECT_NE(content_security_policy("http://127.0.0.1:54321", "https://musicbrainz.org").find("ws://127.0.0.1:54321"),
            std::string::npos);
  // The window's media server is admitted for media and nothing else.
  const auto with_media = content_security_policy("http://127.0.0.1:54321", "https://musicbrainz.org",
                                                  "http://127.0.0.1:40001");
  EXPECT_NE(with_media.find("media-src 'self' asset: asset://localhost blob: http://127.0.0.1:40001;"), std::string::npos);
  // The first and the last place of the port number are the same, so it occurs once, and the line
  // above has found it under media-src.
  EXPECT_EQ(with_media.find("40001"), with_media.rfind("40001")) << with_media;
}

TEST(FolderWatch, ReportsOncePerQuietPeriodAndWatchesNewFolders) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> reports;
  auto watch = FolderWatch::start({dir.root()}, true, 300ms, [&](std::vector<std::string> paths) {
    std::lock_guard lock(mutex);
    reports.push_back(std::move(paths));
    changed.notify_all();
  });
  ASSERT_TRUE(watch.ok()) << watch.error();
  // `n` is the total since the start, not the number of new reports, so each step asks for one
  // more than the last. It gives false after 10 seconds.
  auto wait_reports = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return reports.size() >= n; });
  };

  // A burst of thousands of changes, a new folder among them, makes one report.
  fs::create_directories(dir.root() / "new/deeper");
  {
    // Alternating between two files keeps the kernel from merging the events.
    std::ofstream a(dir.root() / "a.wav", std::ios::binary), b(dir.root() / "b.wav", std::ios::binary);
    // The flush sends every byte as a write of its own; buffered, the 5000 writes would shrink to
    // a few.
    for (int i = 0; i < 5000; ++i) (i % 2 ? a : b).write("x", 1).flush();
  }
  ASSERT_TRUE(wait_reports(1));
  // More than twice the 300 ms quiet period, so a second report caused by the burst would have
  // arrived by now.
  std::this_thread::sleep_for(700ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports.size(), 1u) << "one report per quiet period";
    EXPECT_LE(reports[0].size(), FolderWatch::max_reported);
  }
  // A file in a folder created after the watch started is seen too.
  touch(dir.root() / "new/deeper/song.mp3");
  ASSERT_TRUE(wait_reports(2));
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(reports[1].begin(), reports[1].end(), (dir.root() / "new/deeper/song.mp3").string()),
              reports[1].end());
  }
  // Files put in place from outside the tree, as a finished download is (a hard link from the
  // export folder) or as a file manager moves one (a rename).
  TempDir outside;
  touch(outside.root() / "export");
  touch(outside.root() / "moved.mp3");
  // A hard link makes a name appear without any write to the file inside the tree, so a watch that
  // waited for writes would miss it.
  ASSERT_EQ(::link((outside.root() / "export").c_str(), (dir.root() / "new/0123456789ab-linked.mp3").c_str()), 0);
  std::error_code same_device;
  // Fails if the two trees are on different file systems; the error is kept, and the check on the
  // moved file below is then left out.
  fs::rename(outside.root() / "moved.mp3", dir.root() / "moved.mp3", same_device);
  // The link and the rename follow each other well within the quiet period, so both are looked for
  // in the same third report.
  ASSERT_TRUE(wait_reports(3));
  std::lock_guard lock(mutex);
  EXPECT_NE(std::find(reports[2].begin(), reports[2].end(), (dir.root() / "new/0123456789ab-linked.mp3").string()),
            reports[2].end());
  if (!same_device) {
    EXPECT_NE(std::find(reports[2].begin(), reports[2].end(), (dir.root() / "moved.mp3").string()), reports[2].end());
  }
}

TEST(Facilities, ReadFileAndWatchStayInsideTheScope) {
  TempDir dir;
  // The length is given because the bytes contain a zero, at which a plain C string would end.
  touch(dir.root() / "music/photo.jpg", std::string("\x89PNG\0\x01", 6));
  touch(dir.root() / "private/secret.txt", "no");
  // The link's name is inside the allowed folder and its target outside, so a check on the name
  // alone would let it through.
  fs::create_symlink(dir.root() / "private/secret.txt", dir.root() / "music/link.txt");
  djt::Folders folders{dir.root() / "data", dir.root() / "config", dir.root() / "cache", dir.root()};
  Application app(folders);
  app.context().fs_scope.allow_directory(dir.root() / "music", true);
  Facilities facilities(app.context(), nullptr);
  auto run = [&](const std::string& name, djt::Json args) {
    std::promise<djt::CommandResult> done;
    // Jobs run at once on the calling thread. The promise makes the helper wait for the result
    // even if it is delivered from elsewhere.
    facilities.run(name, args, 7, [](std::function<void()> job) { job(); },
                   [&](djt::CommandResult r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  };

  auto read = run("plugin:fs|read_file", {{"path", (dir.root() / "music/photo.jpg").string()}});
  ASSERT_TRUE(read.ok()) << read.error();
  // Six bytes make eight characters without padding: 89 50 4E gives "iVBO" and 47 00 01 gives
  // "RwAB".
  EXPECT_EQ(*read, "iVBORwAB");
  // Four ways to miss the scope: a file outside it, a way out through "..", a link that leads out,
  // and a relative path.
  for (const auto& outside : {dir.root() / "private/secret.txt", dir.root() / "music/../private/secret.txt",
                              dir.root() / "music/link.txt", fs::path("music/photo.jpg")}) {
    auto refused = run("plugin:fs|read_file", {{"path", outside.string()}});
    ASSERT_FALSE(refused.ok()) << outside;
    // rfind with position 0 looks at the start alone, so this asks whether the message begins with
    // the prefix.
    EXPECT_EQ(refused.error().rfind("forbidden path: ", 0), 0u) << refused.error();
  }
  EXPECT_FALSE(run("plugin:fs|watch", {{"paths", djt::Json::array({(dir.root() / "private").string()})}}).ok());
  auto id = run("plugin:fs|watch", {{"paths", djt::Json::array({(dir.root() / "music").string()})}, {"delayMs", 50}});
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(run("plugin:fs|unwatch", {{"id", *id}}).ok());

  EXPECT_EQ(*run("plugin:app|version", djt::Json::object()), "0.2.33");
  // No native dialogs here: the page answers them, then reports a picked file, which may
  // then be read (a profile photo outside the authorised folders).
  EXPECT_FALSE(run("plugin:dialog|confirm", {{"message", "¿Seguro?"}}).ok());
  EXPECT_TRUE(run("plugin:dialog|accept", {{"paths", djt::Json::array({(dir.root() / "private/secret.txt").string()})}}).ok());
  // The same file was refused above; the accepted dialog path is what has changed.
  EXPECT_EQ(*run("plugin:fs|read_file", {{"path", (dir.root() / "private/secret.txt").string()}}), "bm8=");
  EXPECT_FALSE(run("plugin:nothing", djt::Json::object()).ok());
}

// Three bytes make four characters. One byte left over, as "f" (0x66), gives "Zg" and two pads;
// two left over give three characters and one pad.
TEST(Base64, Pads) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
}

TEST(FolderList, ListsSubFoldersByNameWithTheWayUpAndCreatesNothing) {
  TempDir dir;
  const auto home = dir.root() / "casa";
  // The names tell sort orders apart: by bytes "Beats" would come before "a-sets", as capitals
  // precede small letters, and the list expects the reverse.
  for (const char* name : {"música", "Beats", "a-sets", ".oculta"}) fs::create_directories(home / name);
  touch(home / "suelto.mp3");
  // A link to a folder counts as a folder and is listed under its own name, "enlace".
  fs::create_directory_symlink(home / "Beats", home / "enlace");

  auto listed = list_folders("", home);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Compared in canonical form, because the temporary folder may itself be reached through a link.
  const auto canonical_home = fs::canonical(home).string();
  EXPECT_EQ((*listed)["path"], canonical_home) << "no path starts at home";
  EXPECT_EQ((*listed)["parent"], fs::canonical(dir.root()).string());
  std::vector<std::string> names;
  for (const auto& f : (*listed)["folders"]) names.push_back(f["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"a-sets", "Beats", "enlace", "música"})) << "by name, no files, no hidden";
  EXPECT_EQ((*listed)["folders"][0]["path"], canonical_home + "/a-sets");

  struct Case {
    const char* reason;
    std::string path;
  } refused[] = {
      {"a folder that does not exist", (home / "nueva").string()},
      {"a relative path", "música"},
      {"a file", (home / "suelto.mp3").string()},
  };
  for (const auto& c : refused) EXPECT_FALSE(list_folders(c.path, home).ok()) << c.reason;
  EXPECT_FALSE(fs::exists(home / "nueva")) << "never created";

  auto root = list_folders("/", home);
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE((*root)["parent"].is_null()) << "no way up from the root";
}

TEST(WindowSize, NeverLargerThanTheWorkArea) {
  struct Case {
    const char* reason;
    WindowSize area, expected;
  } cases[] = {
      {"a large screen keeps the wanted size", {2560, 1400}, {1512, 945}},
      {"a laptop's work area below its panel", {1366, 741}, {1366, 741}},
      {"only too short", {1920, 900}, {1512, 900}},
      {"an unknown work area", {0, 0}, {1512, 945}},
  };
  for (const auto& c : cases) {
    // Each side is limited on its own: 1512 by 945 in an area of 1920 by 900 keeps the width and
    // cuts the height to 900. An area of 0 by 0 counts as unknown and cuts nothing.
    const auto got = fit_work_area({1512, 945}, c.area);
    EXPECT_EQ(got.width, c.expected.width) << c.reason;
    EXPECT_EQ(got.height, c.expected.height) << c.reason;
  }
}
