// The Linux layout: versioned folders under "app" with a `current` link, signed archives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "platform/testing/http_server.hpp"
#include "platform/testing/run_task.hpp"
#include "update/installer.hpp"
#include "update/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using djt::testing::HttpReply;
using djt::testing::HttpRequest;
using djt::testing::HttpServer;
using djt::update::AppUpdateRequest;
using djt::update::InstallEnvironment;
using namespace std::chrono_literals;
using namespace djt::update::testing;

// Returns void because ASSERT_EQ requires it. A failed command is recorded as a test failure, but
// the caller carries on after it.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// sha256sum prints the 64 hex digits first and the file name after them, so the cut keeps just the
// digest.
std::string sha256_of(const fs::path& file) { return command_output("sha256sum '" + file.string() + "'").substr(0, 64); }

// A temporary home with version 0.2.33 installed, a release key pair (and a stranger's),
// and a release server. Programs in the versions are small scripts that record their start
// and stay up, or exit at once.
struct VersionBench {
  fs::path root;
  fs::path versions;
  fs::path tools;
  // The server looks names up here at each request, so files published after the server starts are
  // served too, and a name that was never published gets a 404.
  std::map<std::string, std::string> files;  // name under the release bucket → bytes
  std::unique_ptr<HttpServer> server;
  // Counts calls of the quit callback from env(). It is atomic so that the callback may run on a
  // thread other than the test's.
  std::atomic<int> quits{0};
  djt::Runtime runtime{1, 2};

  VersionBench() {
    // The process id and the test name together give each test its own tree, and whatever an
    // earlier run left under that name is cleared before use.
    root = fs::temp_directory_path() / ("djt-versions-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    versions = root / "data/app";
    tools = root / "tools";
    // The old program counts as running until the quit; every other pid is probed for real.
    write_file(tools / "kill", "#!/bin/sh\nif [ \"$2\" = 4242 ]; then [ -e '" + tools.string() +
                                   "/running' ]; else exec /bin/kill \"$@\"; fi\n");
    fs::permissions(tools / "kill", fs::perms::owner_all);
    // While this file exists, the fake `kill` succeeds for pid 4242, so the old program looks
    // alive. It must be in place before an install begins; the quit callback removes it.
    write_file(tools / "running", "");
    write_version(versions / "0.2.33", "0.2.33", true);
    // The target is relative to the link's own folder, so reading the link gives the bare version
    // name that current() returns.
    fs::create_directory_symlink("0.2.33", versions / "current");
    // Both pairs are made without a password, so minisign never stops to ask for one. env() trusts
    // only release.pub, which makes a signature by "stranger" well formed but from the wrong key.
    for (const char* name : {"release", "stranger"})
      run("minisign -G -W -p '" + (root / name).string() + ".pub' -s '" + (root / name).string() + ".key'");
    server = std::make_unique<HttpServer>([this](const HttpRequest& r) -> HttpReply {
      const std::string prefix = "/storage/v1/object/public/app-releases/";
      if (r.target.starts_with(prefix)) {
        const auto it = files.find(r.target.substr(prefix.size()));
        if (it != files.end()) return {.content_type = "application/octet-stream", .body = it->second};
      }
      // Reached because "undeclared.tar.gz" is never put in `files`. With no Content-Length, the
      // body ends where the connection closes, so a client can't learn the size beforehand. The
      // huge archive must already be published, since at() throws for an unknown name.
      if (r.target.ends_with("/undeclared.tar.gz"))  // the huge archive with no length announced
        return {.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + files.at("huge.tar.gz")};
      return {.status = 404};
    });
  }

  // The noted programs are killed first, as they run in the background and would outlive the test.
  // A version that never started has no file, so its loop reads nothing. The runtime stops before
  // the tree is deleted, and the error code keeps remove_all from throwing out of a destructor.
  ~VersionBench() {
    for (const char* name : {"started-0.2.33", "started-0.2.34"}) {
      std::ifstream in(root / name);
      for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
    runtime.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A version folder whose program notes its pid and stays up (or exits at once).
  void write_version(const fs::path& folder, const std::string& version, bool stays_up) {
    const auto program = folder / djt::update::installed_program;
    // `exec` replaces the shell with sleep under the same pid, so the number written by `echo $$`
    // is still the one the destructor has to kill. Appending keeps one line for each start. The 30
    // seconds comfortably outlast the one-second start grace in env().
    write_file(program, "#!/bin/sh\necho $$ >> '" + (root / ("started-" + version)).string() + "'\n" +
                            (stays_up ? "exec /bin/sleep 30\n" : "exit 1\n"));
    fs::permissions(program, fs::perms::owner_all);
    // Tests read this file through `current` to see which version the link really leads to.
    write_file(folder / "share/version", version);
  }

  // Serves `archive` as `name`, with a signature by `signer` of `signed_file` (the archive
  // itself when empty) whose trusted comment names `version`, as the packaging script signs;
  // gives the digest of what is served.
  std::string publish(const std::string& name, const fs::path& archive, const std::string& signer = "release",
                      fs::path signed_file = {}, const std::string& version = "0.2.34") {
    // Passing another file here gives a valid signature that doesn't belong to the served bytes,
    // while the returned digest still matches them. The signature check can then be tested with
    // the digest check satisfied.
    if (signed_file.empty()) signed_file = archive;
    const auto signature = root / (name + ".minisig");
    // `-t` sets the trusted comment, for example "dj-tarsel 0.2.34 linux-x86_64". Changing
    // `version` alters only this text, not the archive.
    run("minisign -S -s '" + (root / signer).string() + ".key' -m '" + signed_file.string() + "' -x '" +
        signature.string() + "' -t 'dj-tarsel " + version + " linux-x86_64'");
    files[name] = read_file(archive);
    files[name + ".minisig"] = read_file(signature);
    return sha256_of(archive);
  }

  // The tar.gz of a version folder built by `fill`.
  fs::path pack(const std::string& name, const std::function<void(const fs::path&)>& fill) {
    const auto source = root / ("src-" + name);
    fill(source);
    const auto archive = root / name;
    // Packing "." from inside the source folder gives member names such as
    // "./0.2.34/bin/dj-tarsel", with the version folder at the top of the archive.
    run("tar -czf '" + archive.string() + "' -C '" + source.string() + "' .");
    return archive;
  }
  fs::path good_release(const std::string& name, bool stays_up = true) {
    return pack(name, [&](const fs::path& src) { write_version(src / "0.2.34", "0.2.34", stays_up); });
  }
  // An archive written member by member with Python's tarfile, for names tar will not make.
  fs::path crafted(const std::string& name, const std::string& members) {
    const auto archive = root / name;
    // The script passes through C++, then shell double quotes, then Python: four backslashes here
    // become two, then one, and Python reads `\n` as a line feed. `members` must therefore use
    // single quotes. A program is always added first, so a refusal comes from the extra member and
    // not from a lack of a program.
    run("python3 -c \"import io, tarfile\n"
        "t = tarfile.open('" + archive.string() + "', 'w:gz')\n"
        "def add(n, data=b'x', link=None):\n"
        "    i = tarfile.TarInfo(n); i.mode = 0o755\n"
        "    if link: i.type = tarfile.SYMTYPE; i.linkname = link; t.addfile(i)\n"
        "    else: i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
        "add('0.2.34/bin/dj-tarsel', b'#!/bin/sh\\\\nexit 0\\\\n')\n" + members + "\nt.close()\"");
    return archive;
  }

  // `sha256` is passed in rather than computed, so a test can offer a digest that doesn't fit the
  // served file.
  AppUpdateRequest request(const std::string& name, const std::string& sha256) {
    return {.platform = "linux-x86_64",
            .version = "0.2.34",
            .download_url = server->base_url() + "/storage/v1/object/public/app-releases/" + name,
            .sha256 = sha256};
  }

  InstallEnvironment env(fs::path executable = {}) {
    // By default the updater believes it runs from the installed 0.2.33; a test gives another path
    // to act as a program outside the versions folder.
    if (executable.empty()) executable = versions / "0.2.33" / djt::update::installed_program;
    djt::update::InstallerTools tools_used;
    // Only `kill` is replaced; the other tools keep the defaults of InstallerTools.
    tools_used.kill = (tools / "kill").string();
    return InstallEnvironment{
        .cloud_url = server->base_url(),
        .required_platform = "linux-x86_64",
        .user_agent = "DJTarsel/0.2.33 updater",
        .running_version = "0.2.33",
        .cache_dir = root / "cache",
        .executable_path = [executable]() -> djt::Expected<fs::path> { return executable; },
        .pid = 4242,
        .tools = tools_used,
        .max_archive = 1000000,
        .quit = [this] {
          // From here on the fake `kill` reports pid 4242 as gone, which is how the old program
          // appears to have exited after being asked to quit.
          fs::remove(tools / "running");
          ++quits;
        },
        .blocking = &runtime.blocking(),
        .release_key = *djt::update::parse_release_key(read_file(root / "release.pub")),
        .start_grace = 1s};
  }

  djt::Expected<djt::update::InstallStarted> install(AppUpdateRequest request, const InstallEnvironment& env) {
    return djt::testing::run_task(runtime.workers(), djt::update::install_app_update(std::move(request), env));
  }

  // Waits for the script to end, so checks made afterwards see its finished work. The pid must be
  // a child of this process and can be waited for once, as waitpid reaps it. A script ended by a
  // signal gives -1.
  int script_status(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Gives the text stored in the link, not a resolved path, so tests compare it with a plain
  // version name.
  std::string current() { return fs::read_symlink(versions / "current").string(); }
  // Programs are started in the background: give one a moment to note its start.
  bool started(const std::string& version) {
    // Polls up to 100 times at 50 ms, so a program has about five seconds to write its pid and a
    // quick one costs hardly any wait.
    for (int i = 0; i < 100 && !fs::exists(root / ("started-" + version)); ++i) std::this_thread::sleep_for(50ms);
    return fs::exists(root / ("started-" + version));
  }
  // Directory order is unspecified, so the names are sorted before comparison. The list includes
  // the `current` link itself.
  std::vector<std::string> installed() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(versions)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(VersionInstall, LayoutRules) {
  using djt::update::installed_versions_folder;
  const auto root = fs::temp_directory_path() / ("djt-layout-" + std::to_string(::getpid()));
  // Only the folders and the link are created, never the program file, so the accepted path below
  // shows that the rule doesn't depend on the program existing.
  fs::create_directories(root / "app/0.2.33/bin");
  fs::create_directory_symlink("0.2.33", root / "app/current");
  EXPECT_EQ(*installed_versions_folder(root / "app/0.2.33/bin/dj-tarsel"), root / "app");
  // Each path breaks the layout differently: a system folder, a build tree, no "bin", another
  // program name, and a path of the right shape whose folders don't exist.
  for (const fs::path& outside : {fs::path("/usr/bin/dj-tarsel"), root / "build/core/shell/dj-tarsel",
                                 root / "app/0.2.33/dj-tarsel", root / "app/0.2.33/bin/other",
                                 root / "elsewhere/app/0.2.33/bin/dj-tarsel"})
    EXPECT_EQ(installed_versions_folder(outside).error(), "No se encontró el paquete instalado de DJ Tarsels.") << outside;
  fs::remove_all(root);

  using djt::update::check_member_names;
  // Dots inside a name, as in "a..b", are allowed; what gets refused is ".." as a whole path
  // component.
  EXPECT_TRUE(check_member_names("./\n./0.2.34/\n./0.2.34/bin/dj-tarsel\n0.2.34/a..b\n").ok());
  // One bad line is enough to refuse the whole list, and "ok\n../x" shows that a last line without
  // a line feed is checked too.
  for (const char* bad : {"/etc/passwd\n", "0.2.34/../../x\n", "..\n", "ok\n../x", "a/..\n"})
    EXPECT_FALSE(check_member_names(bad).ok()) << bad;
}

TEST(VersionInstall, GoodReleaseSwitchesAndStartsTheNewVersion) {
  VersionBench bench;
  const auto sha = bench.publish("dj.tar.gz", bench.good_release("dj.tar.gz"));
  const auto started = bench.install(bench.request("dj.tar.gz", sha), bench.env());
  ASSERT_TRUE(started.ok()) << started.error();
  // The script must have ended before the link, the folders and the quit count are looked at.
  EXPECT_EQ(bench.script_status(started->script_pid), 0);
  EXPECT_EQ(bench.quits, 1);
  EXPECT_EQ(bench.current(), "0.2.34");
  EXPECT_EQ(read_file(bench.versions / "current/share/version"), "0.2.34");
  EXPECT_TRUE(bench.started("0.2.34"));
  // The bench installs 0.2.33 but never starts it, so this file could only come from a switch back
  // to the old version.
  EXPECT_FALSE(fs::exists(bench.root / "started-0.2.33"));
  EXPECT_EQ(bench.installed(), (std::vector<std::string>{"0.2.34", "current"}));  // the old one is gone
  const auto staging = bench.root / "cache/updates/0.2.34";
  EXPECT_TRUE(fs::exists(staging / "dj-tarsel-update.tar.gz"));
  EXPECT_TRUE(fs::exists(staging / "dj-tarsel-update.tar.gz.minisig"));
  EXPECT_EQ(started->script, staging / "install-update.sh");
  const auto requests = bench.server->requests();
  // One request for the archive and then one for its signature, with nothing fetched twice.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].target.ends_with("/dj.tar.gz.minisig"));
}

TEST(VersionInstall, ANewVersionThatDoesNotStayUpIsSwitchedBack) {
  VersionBench bench;
  // With `false` the new program notes its pid and exits with 1 at once, well inside the
  // one-second grace.
  const auto sha = bench.publish("dj.tar.gz", bench.good_release("dj.tar.gz", false));
  const auto started = bench.install(bench.request("dj.tar.gz", sha), bench.env());
  ASSERT_TRUE(started.ok()) << started.error();
  // The switch back has its own exit status, distinct from the 0 of a completed update.
  EXPECT_EQ(bench.script_status(started->script_pid), 23);
  EXPECT_EQ(bench.current(), "0.2.33");
  EXPECT_EQ(bench.installed(), (std::vector<std::string>{"0.2.33", "current"}));
  // Shows that the new version was really tried before the link went back.
  EXPECT_TRUE(bench.started("0.2.34"));
  EXPECT_TRUE(bench.started("0.2.33"));  // the old version runs again
}

TEST(VersionInstall, RefusalsLeaveTheInstalledVersionAlone) {
  VersionBench bench;
  const auto good = bench.good_release("good.tar.gz");
  const auto sha = bench.publish("good.tar.gz", good);
  // The digest matches the served archive, so the key is the only thing wrong with this release.
  const auto stranger_sha = bench.publish("stranger.tar.gz", good, "stranger");
  // Bytes changed after signing, served with a digest of the changed bytes.
  const auto altered = bench.root / "altered.tar.gz";
  fs::copy_file(good, altered);
  std::ofstream(altered, std::ios::binary | std::ios::app) << "appended";
  // The altered bytes come with their own correct digest but carry the signature of the unaltered
  // archive, so an integrity check by digest alone would let them through.
  const auto altered_sha = bench.publish("altered.tar.gz", altered, "release", good);
  const auto other = bench.pack("other.tar.gz", [&](const fs::path& src) { write_file(src / "x", "x"); });
  const auto other_file_sha = bench.publish("othersig.tar.gz", good, "release", other);
  const auto parent_sha = bench.publish("parent.tar.gz", bench.crafted("parent.tar.gz", "add('0.2.34/../../escaped')"));
  const auto absolute_sha = bench.publish("absolute.tar.gz", bench.crafted("absolute.tar.gz", "add('/tmp/djt-absolute')"));
  // Seen from the folder 0.2.34, the first ".." reaches the top of the archive and the next two
  // climb above it.
  const auto link_sha = bench.publish("link.tar.gz", bench.crafted("link.tar.gz", "add('0.2.34/lib', link='../../..')"));
  const auto abs_link_sha = bench.publish("abslink.tar.gz", bench.crafted("abslink.tar.gz", "add('0.2.34/etc', link='/etc')"));
  // The version folder and the signature are in order, but there is no program in it, so the
  // refusal has to come from looking at the unpacked contents.
  const auto empty_sha = bench.publish("empty.tar.gz", bench.pack("empty.tar.gz", [&](const fs::path& src) {
    write_file(src / "0.2.34/share/version", "0.2.34");
  }));
  const auto huge = bench.pack("huge.tar.gz", [&](const fs::path& src) {
    bench.write_version(src / "0.2.34", "0.2.34", true);
    std::mt19937_64 noise(7);  // incompressible, so the archive stays over the cap
    // Three million random bytes barely shrink under gzip, which keeps the archive far above the
    // max_archive of 1,000,000.
    std::string bytes(3000000, '\0');
    for (auto& b : bytes) b = static_cast<char>(noise());
    write_file(src / "0.2.34/share/noise", bytes);
  });
  const auto huge_sha = bench.publish("huge.tar.gz", huge);
  // Archive, digest and signature all agree here; only the signed comment names 0.2.30 while the
  // request offers 0.2.34. This is an old release presented as a new one.
  const auto as_older_sha = bench.publish("asolder.tar.gz", good, "release", {}, "0.2.30");
  bench.files.erase("nosig.tar.gz.minisig");
  // Served without a ".minisig" entry, so the request for the signature gets the 404.
  bench.files["nosig.tar.gz"] = read_file(good);

  const std::string signature = "La firma de la aplicación descargada no es válida.";
  const std::string unpack = "No se pudo preparar el paquete de actualización.";
  const std::string missing = "El paquete descargado no contiene DJ Tarsels.app.";
  const auto any = std::string(64, '0');
  // An `executable` left out stays empty, and env() then uses the installed 0.2.33.
  struct Case {
    const char* name;
    AppUpdateRequest request;
    std::string error;  // a prefix of the message
    fs::path executable;
  } cases[] = {
      {"signed with another key", bench.request("stranger.tar.gz", stranger_sha), signature},
      {"altered after signing", bench.request("altered.tar.gz", altered_sha), signature},
      {"signature of another file", bench.request("othersig.tar.gz", other_file_sha), signature},
      {"no signature", bench.request("nosig.tar.gz", sha), "El servidor rechazó la actualización: "},
      {"member with ..", bench.request("parent.tar.gz", parent_sha), unpack},
      {"absolute member", bench.request("absolute.tar.gz", absolute_sha), unpack},
      {"link climbing out", bench.request("link.tar.gz", link_sha), unpack},
      {"absolute link", bench.request("abslink.tar.gz", abs_link_sha), unpack},
      {"no program inside", bench.request("empty.tar.gz", empty_sha), missing},
      {"over the cap", bench.request("huge.tar.gz", huge_sha), "La actualización supera el tamaño permitido."},
      {"over the cap, unannounced", bench.request("undeclared.tar.gz", huge_sha),
       "El archivo de actualización no tiene un tamaño válido."},
      {"digest mismatch", bench.request("good.tar.gz", any), "La actualización no superó la verificación de integridad."},
      {"signed as another version", bench.request("asolder.tar.gz", as_older_sha),
       "El paquete descargado no corresponde a la versión ofrecida."},
      {"the running version again", [&] { auto r = bench.request("good.tar.gz", sha); r.version = "0.2.33"; return r; }(),
       "Esta actualización no es más reciente que la versión instalada."},
      {"an older version", [&] { auto r = bench.request("good.tar.gz", sha); r.version = "0.2.9"; return r; }(),
       "Esta actualización no es más reciente que la versión instalada."},
      {"macOS release", [&] { auto r = bench.request("good.tar.gz", sha); r.platform = "macos-x86_64"; return r; }(),
       "Esta actualización corresponde a macos-x86_64, pero esta computadora requiere linux-x86_64."},
      {"not installed", bench.request("good.tar.gz", sha), "No se encontró el paquete instalado de DJ Tarsels.",
       bench.root / "build/core/shell/dj-tarsel"},
  };
  // The 0.2.9 case needs versions compared by number: as text "0.2.9" sorts after "0.2.33", yet 9
  // is less than 33.
  for (const auto& c : cases) {
    // Clearing the cache keeps a download or script of one case from influencing the next.
    fs::remove_all(bench.root / "cache");
    const auto started = bench.install(c.request, bench.env(c.executable));
    ASSERT_FALSE(started.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix and allows
    // details after it.
    EXPECT_EQ(started.error().rfind(c.error, 0), 0u) << c.name << ": " << started.error();
    EXPECT_FALSE(fs::exists(bench.root / "cache/updates/0.2.34/install-update.sh")) << c.name;
  }
  // A release without a configured key is refused too.
  auto keyless = bench.env();
  // Without a key nothing can be verified, and the user sees the same message as for a bad
  // signature.
  keyless.release_key.reset();
  const auto refused = bench.install(bench.request("good.tar.gz", sha), keyless);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), signature);

  // A script started by mistake would work in the background, so it gets a moment to do visible
  // harm before the installed version is checked.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(bench.quits, 0);
  EXPECT_EQ(bench.current(), "0.2.33");
  EXPECT_EQ(bench.installed(), (std::vector<std::string>{"0.2.33", "current"}));
  EXPECT_EQ(read_file(bench.versions / "0.2.33/share/version"), "0.2.33");
  // The archive with the absolute member would have created this file, had it been unpacked under
  // that name.
  EXPECT_FALSE(fs::exists("/tmp/djt-absolute"));
  EXPECT_FALSE(fs::exists(bench.root / "cache/escaped"));
}

}  // namespace
