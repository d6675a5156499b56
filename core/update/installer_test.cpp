/*
 * Runs the installer's pure rules on literal inputs, then whole installs inside a temporary folder
 * with shell-script tools and a local release server. An end-to-end test publishes a zip and gets
 * its digest, builds a request and an environment around it, runs the install, then waits for the
 * detached script before it looks at the applications folder. Files in the tools folder are the
 * shared switches: `running` keeps the program "alive" until the quit callback deletes it, and
 * each `fail-*` marker makes one tool fail. Markers must therefore be written before the install
 * starts.
 */
#include "update/installer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "platform/testing/http_server.hpp"
#include "platform/testing/run_task.hpp"
#include "update/test_files.hpp"

namespace {

namespace asio = boost::asio;

namespace fs = std::filesystem;
using djt::update::AppUpdateRequest;
using djt::update::InstallEnvironment;
using djt::testing::HttpReply;
using djt::testing::HttpRequest;
using djt::testing::HttpServer;
using namespace std::chrono_literals;
using namespace djt::update::testing;

// The cast to unsigned char matters because `toupper` is undefined for negative values. Tests use
// this to show that a digest in capitals matches the same archive.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A temporary machine: an installed bundle, stand-in tools, a cache folder and a release
// server in front of release archives built with zip.
struct UpdateBench {
  fs::path root;
  fs::path tools;
  fs::path applications;
  // The server looks names up on each request, so archives added after construction are served
  // too.
  std::map<std::string, std::string> archives;  // name under the release bucket → bytes
  std::unique_ptr<HttpServer> server;
  // Atomic because the quit callback adds to it from another thread while the test thread reads
  // it.
  std::atomic<int> quits{0};
  djt::Runtime runtime{1, 2};

  UpdateBench() {
    // Process id plus test name keeps test programs running at the same time out of each other's
    // folders.
    root = fs::temp_directory_path() / ("djt-update-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; a missing folder is no
    // error.
    fs::remove_all(root);
    tools = root / "tools";
    applications = root / "Applications";
    // Pasted between single quotes in the scripts below, which keeps spaces intact but requires a
    // path with no single quote.
    const auto t = tools.string();
    // With `-x` the third argument is the archive and the fourth the destination; otherwise it
    // copies the first path to the second. The marker is checked after the `-x` branch, so
    // `fail-copy` lets unpacking succeed and stops only the later copy.
    write_tool("ditto", "if [ \"$1\" = -x ]; then exec /usr/bin/unzip -q \"$3\" -d \"$4\"; fi\n"
                        "[ -e '" + t + "/fail-copy' ] && exit 1\nexec /bin/cp -R \"$1\" \"$2\"\n");
    // The empty loop leaves the last argument in `$last`, so options before the path don't matter.
    // A bundle without CodeResources counts as unsigned. Paths under `/unpacked/` pass before the
    // marker is read, so `fail-final-sign` hits only the check made after the bundle has left the
    // staging folder.
    write_tool("codesign", "for last; do :; done\n"
                           "[ -e \"$last/Contents/_CodeSignature/CodeResources\" ] || exit 1\n"
                           "case \"$last\" in */unpacked/*) exit 0;; esac\n"
                           "[ -e '" + t + "/fail-final-sign' ] && exit 1\nexit 0\n");
    // Appends instead of overwriting, so a second launch would show up as a second line.
    write_tool("open", "echo \"$1\" >> '" + t + "/opened'\n");
    // Only the `-0` probe can succeed, and it ignores the process id, so the made-up id in the
    // environment never touches a real process.
    write_tool("kill", "[ \"$1\" = -0 ] && [ -e '" + t + "/running' ]\n");  // "running" until the quit
    // Ignores the requested time, which keeps the script's waits short.
    write_tool("sleep", "exec /bin/sleep 0.05\n");
    write_tool("mv", "[ -e '" + t + "/fail-move' ] && exit 1\nexec /bin/mv \"$@\"\n");
    // Must exist before an install starts, or the script would take the program for already gone
    // and not wait for the quit.
    write_file(tools / "running", "");
    install_bundle("DJ Tarsels.app", "old");
    // Published archives are looked up first; the fixed names after them each produce one kind of
    // bad download, and whatever is left gets a 404.
    server = std::make_unique<HttpServer>([this](const HttpRequest& r) -> HttpReply {
      const std::string prefix = "/storage/v1/object/public/app-releases/";
      if (r.target.starts_with(prefix)) {
        const auto it = archives.find(r.target.substr(prefix.size()));
        if (it != archives.end()) return {.content_type = "application/zip", .body = it->second};
      }
      // Announces 2,000,000 bytes against the limit of 1,000,000 but sends two, so the expected
      // size message can come only from the header.
      if (r.target.ends_with("/declared.zip"))
        return {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nPK"};
      // Gives no length, so the excess shows only by counting what arrives: 1,100,000 bytes
      // against 1,000,000.
      if (r.target.ends_with("/undeclared.zip"))
        return {.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1100000, 'z')};
      // Promises 500 bytes and ends after two, which must be reported as an incomplete download.
      if (r.target.ends_with("/short.zip")) return {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nPK"};
      if (r.target.ends_with("/empty.zip")) return {.body = ""};
      if (r.target.ends_with("/hangup.zip")) return {.drop = true};
      return {.status = 404};
    });
  }

  ~UpdateBench() {
    // Installer work uses the runtime's threads and writes below `root`, so the runtime stops
    // before the folder is deleted.
    runtime.stop();
    fs::remove_all(root);
  }

  // The tools are started directly by path, hence both the `#!/bin/sh` line and the execute
  // permission.
  void write_tool(const std::string& name, const std::string& body) {
    write_file(tools / name, "#!/bin/sh\n" + body);
    fs::permissions(tools / name, fs::perms::owner_all);
  }

  // The `version` file is how tests tell which bundle ended up installed: "old" here, "new" in a
  // published one.
  fs::path install_bundle(const std::string& name, const std::string& version) {
    const auto bundle = applications / name;
    write_file(bundle / "Contents/MacOS/dj-tarsel", "binary");
    write_file(bundle / "Contents/_CodeSignature/CodeResources", "signed");
    write_file(bundle / "version", version);
    return bundle;
  }

  // Zips the given bundle folders (name → signed?) into an archive served as `file`.
  std::string publish(const std::string& file, std::map<std::string, bool> bundles) {
    // One source folder per archive, so several releases in one bench don't mix their contents.
    const auto source = root / ("release-" + file);
    for (const auto& [name, signed_bundle] : bundles) {
      write_file(source / name / "version", "new");
      if (signed_bundle) write_file(source / name / "Contents/_CodeSignature/CodeResources", "signed");
    }
    // With no bundles this is the only file, so the folder still exists for `cd` and zip has
    // something to pack. It also puts a non-bundle entry beside the bundles.
    write_file(source / "README", "release notes");
    const auto zip = root / file;
    // Zipping from inside the folder keeps member names relative, so bundles sit at the top of the
    // archive.
    EXPECT_EQ(std::system(("cd '" + source.string() + "' && /usr/bin/zip -qr '" + zip.string() + "' .").c_str()), 0);
    archives[file] = read_file(zip);
    // `sha256sum` prints the 64 hex digits first and the file name after them.
    return command_output("sha256sum '" + zip.string() + "'").substr(0, 64);
  }

  // "0.3.01" is newer than the running "0.2.33" since 3 > 2. Its leading zero is kept in the
  // staging path, `updates/0.3.01`.
  AppUpdateRequest request(const std::string& file, const std::string& sha256) {
    return {.platform = "macos-x86_64", .version = "0.3.01", .download_url = url(file), .sha256 = sha256};
  }

  // Built on the same base address that `env` gives as `cloud_url`, so these requests pass the
  // origin rule.
  std::string url(const std::string& file) {
    return server->base_url() + "/storage/v1/object/public/app-releases/" + file;
  }

  InstallEnvironment env(fs::path executable = {}) {
    if (executable.empty()) executable = applications / "DJ Tarsels.app/Contents/MacOS/dj-tarsel";
    djt::update::InstallerTools stand_ins;
    // Each pair holds a pointer to a field, so writing through the copied binding still changes
    // `stand_ins`. Tools not listed, such as `sh` and `rm`, keep their system paths.
    for (auto [field, name] : {std::pair{&stand_ins.ditto, "ditto"}, {&stand_ins.codesign, "codesign"},
                               {&stand_ins.open, "open"}, {&stand_ins.kill, "kill"}, {&stand_ins.sleep, "sleep"},
                               {&stand_ins.mv, "mv"}})
      *field = (tools / name).string();
    // The lowered archive limit lets the oversize cases work with small bodies. `quit_delay` keeps
    // its default of 350 ms, which the waits in the tests rely on.
    return InstallEnvironment{.cloud_url = server->base_url(),
                              .required_platform = "macos-x86_64",
                              .user_agent = "DJTarsel/0.2.33 updater",
                              .running_version = "0.2.33",
                              .cache_dir = root / "cache",
                              .executable_path = [executable]() -> djt::Expected<fs::path> { return executable; },
                              .pid = 4242,
                              .tools = stand_ins,
                              .max_archive = 1000000,
                              .quit = [this] {
                                fs::remove(tools / "running");
                                ++quits;
                              },
                              .blocking = &runtime.blocking()};
  }

  djt::Expected<djt::update::InstallStarted> install(AppUpdateRequest request, const InstallEnvironment& env) {
    // The coroutine holds `env` by reference only; the result is returned from here, so a
    // temporary passed by a test outlives the work.
    return djt::testing::run_task(runtime.workers(), djt::update::install_app_update(std::move(request), env));
  }

  // Waits for the detached script and gives its exit status.
  int script_status(pid_t pid) {
    // `waitpid` accepts only a child of this process and collects it once, so call this once per
    // script. A script ended by a signal gives -1, which matches none of the expected statuses.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(UpdateRequest, RulesApplyInOrder) {
  const std::string cloud = "https://cloud.example";
  const std::string good_url = cloud + "/storage/v1/object/public/app-releases/dj.zip";
  const AppUpdateRequest good{.platform = "macos-x86_64", .version = "0.2.34", .download_url = good_url,
                              .sha256 = std::string(64, 'a')};
  const std::string version = "La versión de la actualización no es válida.";
  const std::string digest = "La firma SHA-256 de la actualización no es válida.";
  const std::string origin = "El origen de la actualización no es válido.";
  // Each case changes a valid request. Cases that break two rules fix the order: version, digest,
  // origin, platform. Version parts are read as 32-bit numbers, so "01.+2.003" passes as 1.2.3 and
  // 4294967295 passes while 4294967296 does not. The address may have 2000 bytes but not 2001.
  struct Case {
    const char* name;
    std::function<void(AppUpdateRequest&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"good", [](auto&) {}, ""},
      {"leading zero and plus sign", [](auto& r) { r.version = "01.+2.003"; }, ""},
      {"largest part", [](auto& r) { r.version = "4294967295.0.0"; }, ""},
      {"upper-case digest", [](auto& r) { r.sha256 = std::string(64, 'F'); }, ""},
      {"two parts", [](auto& r) { r.version = "1.2"; }, version},
      {"four parts", [](auto& r) { r.version = "1.2.3.4"; }, version},
      {"letter", [](auto& r) { r.version = "1.2b.3"; }, version},
      {"empty part", [](auto& r) { r.version = "1..3"; }, version},
      {"part above 32 bits", [](auto& r) { r.version = "4294967296.0.0"; }, version},
      {"minus sign", [](auto& r) { r.version = "-1.0.0"; }, version},
      {"version before digest", [](auto& r) { r.version = "x"; r.sha256 = "y"; }, version},
      {"digest of 63", [](auto& r) { r.sha256 = std::string(63, 'a'); }, digest},
      {"digest with g", [](auto& r) { r.sha256 = std::string(63, 'a') + "g"; }, digest},
      {"plain scheme", [](auto& r) { r.download_url = "http://cloud.example/storage/v1/object/public/app-releases/dj.zip"; }, origin},
      {"another bucket", [&](auto& r) { r.download_url = cloud + "/storage/v1/object/public/profile-photos/x"; }, origin},
      {"host prefix trick", [&](auto& r) { r.download_url = cloud + ".evil/storage/v1/object/public/app-releases/x"; }, origin},
      {"line feed", [&](auto& r) { r.download_url = good_url + "\nx"; }, origin},
      {"carriage return", [&](auto& r) { r.download_url = good_url + "\rx"; }, origin},
      {"2001 bytes", [&](auto& r) { r.download_url = good_url + std::string(2001 - good_url.size(), 'x'); }, origin},
      {"2000 bytes", [&](auto& r) { r.download_url = good_url + std::string(2000 - good_url.size(), 'x'); }, ""},
      {"origin before platform", [&](auto& r) { r.download_url = "x"; r.platform = "y"; }, origin},
      {"other platform", [](auto& r) { r.platform = "linux-x86_64"; },
       "Esta actualización corresponde a linux-x86_64, pero esta computadora requiere macos-x86_64."},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so changes don't add up.
    auto request = good;
    c.change(request);
    const auto valid = djt::update::validate_update_request(request, cloud, "macos-x86_64");
    EXPECT_EQ(valid.ok() ? std::string() : valid.error(), c.error) << c.name;
  }
  // `version` is a number and the two fields after it are absent; the message names `version`, so
  // fields are decoded in declaration order and the first bad one is reported.
  const auto missing = djt::update::update_request_from_json(djt::Json{{"platform", "p"}, {"version", 1}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "invalid args `release` for command `install_app_update`: expected a string for `version`");
}

// Versions compare part by part as numbers; anything that does not parse is never newer.
TEST(UpdateRequest, OnlyANewerVersionIsNewer) {
  using djt::update::newer_version;
  // Several cases would come out wrong as text: "0.10.0" is newer because 10 > 2, and "0.2.9" is
  // not because 9 < 33. "0.2.033" equals the running version, so it is not newer.
  const struct {
    const char* version;
    bool newer;
  } cases[] = {{"0.2.34", true},  {"0.10.0", true},  {"1.0.0", true},   {"0.2.033", false}, {"0.2.33", false},
               {"0.2.9", false},  {"0.1.99", false}, {"0.2", false},    {"x.y.z", false}};
  for (const auto& c : cases) EXPECT_EQ(newer_version(c.version, "0.2.33"), c.newer) << c.version;
  EXPECT_FALSE(newer_version("9.9.9", "dev")) << "an unknown running version takes no update";
}

// None of these paths needs to exist; the answers come from the text of the path.
TEST(UpdateInstaller, BundleLocationRules) {
  using djt::update::running_bundle;
  EXPECT_EQ(*running_bundle("/Applications/DJ Tarsels.app/Contents/MacOS/dj-tarsel"), "/Applications/DJ Tarsels.app");
  EXPECT_EQ(running_bundle("/Volumes/DJ Tarsels/DJ Tarsels.app/Contents/MacOS/dj-tarsel").error(),
            "Mueve DJ Tarsels a Aplicaciones antes de instalar actualizaciones automáticas.");
  // Only a leading `/Volumes` means a mounted disk image; a folder of that name deeper down is
  // accepted.
  EXPECT_TRUE(running_bundle("/Users/x/Volumes/DJ Tarsels.app/Contents/MacOS/dj-tarsel").ok());
  // Covers paths too short to have a bundle three levels up, and `.apps`, which must not pass for
  // `.app`.
  for (const char* outside : {"/usr/bin/dj-tarsel", "/a/b", "dj-tarsel", "/opt/DJ Tarsels.apps/Contents/MacOS/x"})
    EXPECT_EQ(running_bundle(outside).error(), "No se encontró el paquete instalado de DJ Tarsels.") << outside;
}

TEST(UpdateInstaller, GoodReleaseSwapsTheBundleAndQuits) {
  UpdateBench bench;
  const auto sha = bench.publish("dj.zip", {{"DJ Tarsels.app", true}});
  const auto started = bench.install(bench.request("dj.zip", upper(sha)), bench.env());
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(bench.server->requests().at(0).header("user-agent"), "DJTarsel/0.2.33 updater");
  EXPECT_EQ(bench.script_status(started->script_pid), 0);  // waits for the quit, 350 ms later
  EXPECT_EQ(bench.quits, 1);
  const auto installed = bench.applications / "DJ Tarsels.app";
  EXPECT_EQ(read_file(installed / "version"), "new");
  EXPECT_FALSE(fs::exists(bench.applications / "DJ Tarsels.app.previous-update"));
  // The whole file is compared, so this also proves the program was opened exactly once.
  EXPECT_EQ(read_file(bench.tools / "opened"), installed.string() + "\n");
  // The finished archive has lost its `.part` ending, and the staged bundle is still there because
  // the script copies it instead of moving it.
  const auto staging = bench.root / "cache/updates/0.3.01";
  EXPECT_TRUE(fs::exists(staging / "dj-tarsel-update.zip"));
  EXPECT_FALSE(fs::exists(staging / "dj-tarsel-update.zip.part"));
  EXPECT_TRUE(fs::is_directory(staging / "unpacked/DJ Tarsels.app"));
  EXPECT_EQ(started->script, staging / "install-update.sh");
}

TEST(UpdateInstaller, OtherNamesAreInstalledAsTheProductBundle) {
  UpdateBench bench;
  // Removes the bundle the bench installed, so the product name is free and the running program is
  // the one called Beta.
  fs::remove_all(bench.applications / "DJ Tarsels.app");
  const auto old = bench.install_bundle("DJ Tarsels Beta.app", "old");
  const auto sha = bench.publish("dj.zip", {{"Renamed.app", true}});
  const auto started = bench.install(bench.request("dj.zip", sha), bench.env(old / "Contents/MacOS/dj-tarsel"));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(bench.script_status(started->script_pid), 0);
  EXPECT_EQ(read_file(bench.applications / "DJ Tarsels.app/version"), "new");
  EXPECT_FALSE(fs::exists(old));
  // The backup takes its name from the bundle being replaced, not from the target.
  EXPECT_FALSE(fs::exists(bench.applications / "DJ Tarsels Beta.app.previous-update"));
}

TEST(UpdateInstaller, FailuresBeforeTheSwapLeaveTheProgramAlone) {
  UpdateBench bench;
  const auto sha = bench.publish("dj.zip", {{"DJ Tarsels.app", true}});
  const auto unsigned_sha = bench.publish("unsigned.zip", {{"DJ Tarsels.app", false}});
  const auto no_bundle_sha = bench.publish("nobundle.zip", {});
  bench.archives["notzip.zip"] = "this is not a zip archive";
  // The correct digest of the same bytes (`printf` adds no line feed), so this case passes the
  // integrity check and fails at unpacking.
  const auto notzip_sha = command_output("printf 'this is not a zip archive' | sha256sum").substr(0, 64);
  // Well-formed, so it passes the request rules; for downloads that fail before the digest is
  // compared, and for the mismatch case.
  const auto any = std::string(64, '0');
  struct Case {
    const char* name;
    AppUpdateRequest request;
    fs::path executable;
    // Only a prefix because some messages go on with the address or the underlying error.
    std::string error;  // a prefix of the message
  } cases[] = {
      {"bad digest", bench.request("dj.zip", any), {}, "La actualización no superó la verificación de integridad."},
      {"declared oversize", bench.request("declared.zip", any), {}, "La actualización supera el tamaño permitido."},
      {"oversize", bench.request("undeclared.zip", any), {}, "El archivo de actualización no tiene un tamaño válido."},
      {"empty", bench.request("empty.zip", any), {}, "El archivo de actualización no tiene un tamaño válido."},
      {"missing", bench.request("gone.zip", any), {},
       "El servidor rechazó la actualización: HTTP status 404 Not Found for url ("},
      {"cut short", bench.request("short.zip", any), {}, "La descarga quedó incompleta: "},
      {"no answer", bench.request("hangup.zip", any), {}, "No se pudo descargar la actualización: "},
      {"wrong platform", [&] { auto r = bench.request("dj.zip", sha); r.platform = "windows-x86_64"; return r; }(), {},
       "Esta actualización corresponde a windows-x86_64, pero esta computadora requiere macos-x86_64."},
      {"bad origin", [&] { auto r = bench.request("dj.zip", sha); r.download_url = "https://elsewhere/" + r.download_url; return r; }(),
       {}, "El origen de la actualización no es válido."},
      {"mounted disk image", bench.request("dj.zip", sha), "/Volumes/DJ Tarsels/DJ Tarsels.app/Contents/MacOS/dj-tarsel",
       "Mueve DJ Tarsels a Aplicaciones antes de instalar actualizaciones automáticas."},
      {"not in a bundle", bench.request("dj.zip", sha), bench.root / "bin/dj-tarsel",
       "No se encontró el paquete instalado de DJ Tarsels."},
      {"unsigned bundle", bench.request("unsigned.zip", unsigned_sha), {},
       "La firma de la aplicación descargada no es válida."},
      {"archive without a bundle", bench.request("nobundle.zip", no_bundle_sha), {},
       "El paquete descargado no contiene DJ Tarsels.app."},
      {"not an archive", bench.request("notzip.zip", notzip_sha), {}, "No se pudo preparar el paquete de actualización."},
  };
  for (const auto& c : cases) {
    // Without this, files left by one case could decide the checks of the next.
    fs::remove_all(bench.root / "cache");
    const auto started = bench.install(c.request, bench.env(c.executable));
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error().rfind(c.error, 0), 0u) << c.name << ": " << started.error();
    EXPECT_FALSE(fs::exists(bench.root / "cache/updates/0.3.01/dj-tarsel-update.zip.part")) << c.name;
    // The archive here is good, so a missing `unpacked` folder shows that the location is refused
    // before anything is unpacked.
    if (std::string(c.name) == "mounted disk image") {
      EXPECT_FALSE(fs::exists(bench.root / "cache/updates/0.3.01/unpacked")) << c.name;
    }
  }
  // Longer than the 350 ms quit delay, so a quit wrongly scheduled by the last case would have
  // been counted by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(bench.quits, 0);
  EXPECT_EQ(read_file(bench.applications / "DJ Tarsels.app/version"), "old");
}

TEST(UpdateInstaller, ScriptFailuresRestoreTheOldBundle) {
  struct Case {
    const char* marker;
    // The script's exit status names the step that failed: 20 for moving the old bundle aside, 21
    // for copying the new one, 22 for the signature check after the copy.
    int status;
  } cases[] = {{"fail-move", 20}, {"fail-copy", 21}, {"fail-final-sign", 22}};
  for (const auto& c : cases) {
    // A new bench per case, so the previous marker is gone and the old bundle is back in place.
    UpdateBench bench;
    const auto sha = bench.publish("dj.zip", {{"DJ Tarsels.app", true}});
    write_file(bench.tools / c.marker, "");
    const auto started = bench.install(bench.request("dj.zip", sha), bench.env());
    // The install itself succeeds, since these failures happen after the hand-over and show only
    // in the script's exit status.
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(bench.script_status(started->script_pid), c.status) << c.marker;
    EXPECT_EQ(read_file(bench.applications / "DJ Tarsels.app/version"), "old") << c.marker;
    EXPECT_FALSE(fs::exists(bench.applications / "DJ Tarsels.app.previous-update")) << c.marker;
    // After a failed swap the old bundle is put back but not started again.
    EXPECT_FALSE(fs::exists(bench.tools / "opened")) << c.marker;
  }
}

}  // namespace
