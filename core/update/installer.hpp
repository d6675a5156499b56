#pragma once
// The update installer: checks a release, downloads and verifies its archive, unpacks and
// checks what it holds, and hands the swap to a script that runs once this program quits.
// Two layouts: the macOS application bundle, and on Linux versioned folders `app/<version>/`
// with a `current` link, whose archives must carry the community's minisign signature.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "update/release_signature.hpp"

namespace djt::update {

// The `release` argument of `install_app_update`.
struct AppUpdateRequest {
  std::string platform;
  std::string version;
  std::string download_url;
  std::string sha256;
};

// The system tools the installer calls, by absolute path. Tests point them at stand-ins.
// macOS uses ditto, codesign and open; Linux uses tar, cp, ln and readlink; both the rest.
struct InstallerTools {
  std::string ditto = "/usr/bin/ditto";
  std::string codesign = "/usr/bin/codesign";
  std::string open = "/usr/bin/open";
  std::string tar = "/bin/tar";
  std::string cp = "/bin/cp";
  std::string ln = "/bin/ln";
  std::string readlink = "/bin/readlink";
  std::string sh = "/bin/sh";
  std::string kill = "/bin/kill";
  std::string sleep = "/bin/sleep";
  std::string mv = "/bin/mv";
  std::string rm = "/bin/rm";
};

inline constexpr std::uint64_t largest_archive = 262'144'000;  // 250 MiB
inline constexpr const char* installed_bundle_name = "DJ Tarsels.app";
inline constexpr const char* macos_platform = "macos-x86_64";
inline constexpr const char* linux_platform = "linux-x86_64";  // selects the Linux layout
// Inside a Linux version folder, the program the launcher and the switch script start.
inline constexpr const char* installed_program = "bin/dj-tarsel";
// Longest listing of archive member names the Linux installer reads.
inline constexpr std::size_t largest_listing = 8u << 20;

// What the installer needs from the program; the command fills it from the running process.
struct InstallEnvironment {
  std::string cloud_url;          // releases come only from this project's public bucket
  std::string required_platform;  // the running program's platform text
  std::string user_agent;         // "DJTarsel/{version} updater"
  std::string running_version;    // a release must be newer than this one
  std::filesystem::path cache_dir;
  std::function<Expected<std::filesystem::path>()> executable_path;
  pid_t pid = 0;
  InstallerTools tools;
  std::uint64_t max_archive = largest_archive;
  std::chrono::milliseconds timeout{300000};
  std::chrono::milliseconds quit_delay{350};
  std::function<void()> quit;  // ends the program; called from a plain thread after quit_delay
  asio::thread_pool* blocking = nullptr;
  // Linux layout only: the key releases must be signed with (none: every release is refused),
  // and how long a new version must stay up before the old one is deleted.
  std::optional<ReleaseKey> release_key;
  std::chrono::seconds start_grace{5};
};

// The script that was started; the program quits shortly after.
struct InstallStarted {
  pid_t script_pid = 0;
  std::filesystem::path script;
};

// Decodes the argument object; every field must be text.
[[nodiscard]] Expected<AppUpdateRequest> update_request_from_json(const Json& release);

// The signed comment that ties a Linux release archive to its version and platform, as the
// packaging script writes it.
[[nodiscard]] std::string release_comment(const AppUpdateRequest& request);

// Whether `version` is newer than `running`, part by part as numbers (both "X.Y.Z"); false
// when either does not parse.
[[nodiscard]] bool newer_version(std::string_view version, std::string_view running);

// The request rules in order; the first broken rule gives its message.
[[nodiscard]] Expected<void> validate_update_request(const AppUpdateRequest& request, const std::string& cloud_url,
                                                     const std::string& required_platform);

// The running bundle three levels above the executable, or why updates cannot replace it.
[[nodiscard]] Expected<std::filesystem::path> running_bundle(const std::filesystem::path& executable);

// "DJ Tarsels.app" in the unpack folder, else the first folder named "*.app" in it.
[[nodiscard]] Expected<std::filesystem::path> staged_bundle(const std::filesystem::path& unpack_dir);

// The POSIX shell script that swaps the bundles: arguments are the process id, the current
// bundle, the target bundle and the staged bundle.
[[nodiscard]] std::string installer_script(const InstallerTools& tools);

// Linux: the folder of versions (".../app", holding the `current` link) around an executable
// at "app/<version>/bin/dj-tarsel", or why updates cannot replace it.
[[nodiscard]] Expected<std::filesystem::path> installed_versions_folder(const std::filesystem::path& executable);

// Linux: member names of an archive listing ("tar -t", one per line); refuses absolute names
// and names with a ".." part, which would land outside the unpack folder.
[[nodiscard]] Expected<void> check_member_names(std::string_view listing);

// Linux: refuses an unpacked tree holding a link that leads out of it (absolute, or with a
// ".." part) or anything but folders, files and links.
[[nodiscard]] Expected<void> check_unpacked_tree(const std::filesystem::path& unpack_dir);

// Linux: "<version>" in the unpack folder, else the first folder holding the program; it must
// hold "bin/dj-tarsel" as an executable file.
[[nodiscard]] Expected<std::filesystem::path> staged_version(const std::filesystem::path& unpack_dir,
                                                             const std::string& version);

// Linux: the POSIX shell script that switches `current` to the staged version and starts it,
// switching back when it does not stay up: arguments are the process id, the folder of
// versions, the staged version folder, the version and the seconds of grace.
[[nodiscard]] std::string switch_script(const InstallerTools& tools);

[[nodiscard]] asio::awaitable<Expected<InstallStarted>> install_app_update(AppUpdateRequest request,
                                                                           const InstallEnvironment& env);

}  // namespace djt::update
