/*
 * Takes a release request from JSON to a detached shell script that swaps the installed program
 * once this process is gone. install_app_update turns away a malformed or not newer request, then
 * runs install on the blocking pool, which picks the version folder route for the Linux platform
 * text and the bundle route otherwise. Both routes download and check the archive, locate the
 * running installation, unpack beside the archive, pick out the new program and start the script.
 * The first failing step ends the route, so the installed program is untouched until the script
 * runs.
 */
#include "update/installer.hpp"

#include <nettle/sha2.h>

#include <cerrno>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/bytes.hpp"
#include "platform/http_client.hpp"
#include "update/blake2b.hpp"
#include "update/child_process.hpp"

namespace djt::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view release_prefix = "/storage/v1/object/public/app-releases/";

// One leading plus is allowed and stripped, because from_chars does not take it. The value must
// fit 32 bits: 4294967295 passes, 4294967296 is out of range, and an empty part or a lone plus
// fails.
bool valid_version_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  for (const char c : part) if (c < '0' || c > '9') return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  return ec == std::errc() && end == part.data() + part.size();
}

bool valid_version(std::string_view version) {
  int parts = 0;
  for (;;) {
    const auto dot = version.find('.');
    if (!valid_version_part(version.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts == 3;
}

// valid_version has already proved three parsable parts, which is why front() and the unchecked
// from_chars call hold. 1.10.3 becomes {1, 10, 3}; the last part has no dot after it, so the rest
// of the text is removed whole.
std::optional<std::array<std::uint32_t, 3>> version_numbers(std::string_view version) {
  if (!valid_version(version)) return std::nullopt;
  std::array<std::uint32_t, 3> out{};
  for (auto& part : out) {
    const auto dot = version.find('.');
    auto text = version.substr(0, dot);
    if (text.front() == '+') text.remove_prefix(1);
    std::from_chars(text.data(), text.data() + text.size(), part);
    version.remove_prefix(dot == std::string_view::npos ? version.size() : dot + 1);
  }
  return out;
}

// 32 digest bytes make 64 hex digits. Both letter cases pass because same_digest folds them.
bool valid_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Only `expected` is folded to lower case, so `computed` has to be lower case already, as
// Sha256::hex gives it. Swapping the arguments would make an upper case digest fail.
bool same_digest(std::string_view computed, std::string_view expected) {
  if (computed.size() != expected.size()) return false;
  for (size_t i = 0; i < computed.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (computed[i] != c) return false;
  }
  return true;
}

// The shell expands nothing inside single quotes. A quote in the text closes them, adds an escaped
// quote and opens them again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

class Sha256 {
 public:
  Sha256() { sha256_init(&ctx_); }
  void update(std::string_view piece) {
    sha256_update(&ctx_, piece.size(), reinterpret_cast<const std::uint8_t*>(piece.data()));
  }
  // sha256_digest resets the context, so a second call would give the digest of empty input. Call
  // it once, after the last piece.
  std::string hex() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, SHA256_DIGEST_SIZE, digest);
    return hex_lower(digest);
  }

 private:
  sha256_ctx ctx_;
};

std::string error_text(const std::error_code& ec, const fs::path& path) { return path.string() + ": " + ec.message(); }

// The member's words for a download that stopped; `too_large` for a body over the cap.
std::string download_failure(const http::Outcome& outcome, const std::string& too_large) {
  switch (outcome.failure) {
    case http::Failure::none: break;
    case http::Failure::transport: return "No se pudo descargar la actualización: " + outcome.error;
    case http::Failure::status: return "El servidor rechazó la actualización: " + outcome.error;
    case http::Failure::declared_too_large: return "La actualización supera el tamaño permitido.";
    case http::Failure::too_large: return too_large;
    case http::Failure::body: return "La descarga quedó incompleta: " + outcome.error;
    case http::Failure::file: return outcome.error;
  }
  return {};
}

// Downloads the archive next to its final name, checks size and digest, then puts it in place.
// `prehash`, when given, sees the same bytes (the Linux signature is over their BLAKE2b).
Expected<fs::path> download_archive(const http::Client& client, const AppUpdateRequest& request,
                                    const InstallEnvironment& env, const std::string& file_name,
                                    Blake2b512* prehash) {
  if (env.cache_dir.empty()) return fail("cache directory not found");
  // The version names the folder, so the archive, the script and the unpacked tree of one release
  // stay together and apart from other releases.
  const fs::path staging = env.cache_dir / "updates" / request.version;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(error_text(ec, staging));
  const fs::path archive = staging / file_name;
  // The body is written under a .part name, and the final name is given only after the checks
  // below have passed.
  const fs::path partial = staging / (file_name + ".part");

  Sha256 digest;
  const auto outcome = client.send(http::Request{.url = request.download_url,
                                                 .max_body = env.max_archive,
                                                 .body_file = partial,
                                                 .on_chunk = [&](std::string_view piece) {
                                                   // Both hashes take the chunks as they arrive, so the
                                                   // file need not be read again. After a failed
                                                   // download `prehash` is only partly fed and must not
                                                   // be used.
                                                   digest.update(piece);
                                                   if (prehash) prehash->update(piece);
                                                 }});
  const auto discard = [&] { fs::remove(partial, ec); };
  if (!outcome.ok()) {
    discard();
    return fail(download_failure(outcome, "El archivo de actualización no tiene un tamaño válido."));
  }
  // An empty body is refused even when the request itself succeeded.
  if (outcome.response.body_size == 0 || outcome.response.body_size > env.max_archive) {
    discard();
    return fail("El archivo de actualización no tiene un tamaño válido.");
  }
  if (!same_digest(digest.hex(), request.sha256)) {
    discard();
    return fail("La actualización no superó la verificación de integridad.");
  }
  // Both names are in one folder, so this stays on one file system and replaces an archive left by
  // an earlier attempt.
  fs::rename(partial, archive, ec);
  if (ec) return fail(error_text(ec, archive));
  return archive;
}

// Empties (or creates) "unpacked" beside the archive.
Expected<fs::path> prepare_unpack_dir(const fs::path& archive) {
  const fs::path folder = archive.parent_path();
  if (folder.empty()) return fail("Ruta de actualización inválida.");
  const fs::path unpack = folder / "unpacked";
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a dangling link is found, and remove_all
  // deletes a link without touching its target. Starting empty keeps files of an earlier attempt
  // from being picked up as the new program.
  if (fs::exists(fs::symlink_status(unpack, ec))) {
    fs::remove_all(unpack, ec);
    if (ec) return fail(error_text(ec, unpack));
  }
  fs::create_directory(unpack, ec);
  if (ec) return fail(error_text(ec, unpack));
  return unpack;
}

Expected<fs::path> write_script(const fs::path& folder, const std::string& text) {
  const fs::path script = folder / "install-update.sh";
  std::ofstream out(script, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk shows in the stream state tested next; a test
  // before the close could miss it.
  out.close();
  if (!out) return fail(script.string() + ": " + std::strerror(errno));
  return script;
}

// Everything from the download to the started script for an application bundle.
Expected<InstallStarted> install_bundle(const http::Client& client, const AppUpdateRequest& request,
                                        const InstallEnvironment& env) {
  // No prehash on this route: the signature is part of the bundle itself and codesign checks it
  // after unpacking.
  auto archive = download_archive(client, request, env, "dj-tarsel-update.zip", nullptr);
  if (!archive) return std::move(archive).take_error();

  auto executable = env.executable_path();
  if (!executable) return std::move(executable).take_error();
  auto current = running_bundle(*executable);
  if (!current) return std::move(current).take_error();

  auto unpack = prepare_unpack_dir(*archive);
  if (!unpack) return std::move(unpack).take_error();

  // Two failures are told apart: an error when the tool could not be started or waited for, and a
  // non-zero status when it ran and refused.
  auto unpacked = run_and_wait({env.tools.ditto, "-x", "-k", archive->string(), unpack->string()});
  if (!unpacked) return std::move(unpacked).take_error();
  if (*unpacked != 0) return fail("No se pudo preparar el paquete de actualización.");

  auto staged = staged_bundle(*unpack);
  if (!staged) return std::move(staged).take_error();

  auto signature = run_and_wait({env.tools.codesign, "--verify", "--deep", "--strict", staged->string()});
  if (!signature) return std::move(signature).take_error();
  if (*signature != 0) return fail("La firma de la aplicación descargada no es válida.");

  // The new bundle goes into the folder holding the running one, so a path without a parent of its
  // own, such as the root, cannot be used.
  if (!current->has_parent_path() || current->parent_path() == *current)
    return fail("No se pudo determinar la carpeta de Aplicaciones.");
  // The installed name is fixed while the running bundle may carry another; the script then
  // handles target and current as two separate paths.
  const fs::path target = current->parent_path() / installed_bundle_name;

  auto script = write_script(archive->parent_path(), installer_script(env.tools));
  if (!script) return std::move(script).take_error();

  // The order is that of the script's $1 to $4. The script waits for this process id to vanish, so
  // it must belong to the program being replaced.
  auto started = start_detached({env.tools.sh, script->string(), std::to_string(env.pid), current->string(),
                                 target.string(), staged->string()});
  if (!started) return std::move(started).take_error();
  return InstallStarted{.script_pid = *started, .script = *script};
}

// The archive's detached signature, "<downloadUrl>.minisig", checked against the release key
// before anything is unpacked. A copy is kept beside the archive.
Expected<void> check_release_signature(const http::Client& client, const AppUpdateRequest& request,
                                       const InstallEnvironment& env, const fs::path& archive,
                                       const std::array<std::uint8_t, 64>& prehash) {
  constexpr const char* invalid = "La firma de la aplicación descargada no es válida.";
  const auto outcome = client.send(
      http::Request{.url = request.download_url + ".minisig", .max_body = largest_signature_file});
  if (!outcome.ok()) return fail(download_failure(outcome, invalid));
  if (outcome.response.body.empty()) return fail(invalid);
  // Written before verification, so a .minisig file on disk does not mean that the signature was
  // accepted.
  const fs::path copy = archive.string() + ".minisig";
  {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << outcome.response.body;
    out.close();
    if (!out) return fail(copy.string() + ": " + std::strerror(errno));
  }
  if (!env.release_key) return fail(invalid);
  // The comment counts only once the signature over the prehash holds; the comparison with the
  // offered version follows for that reason.
  const auto comment = verify_release_signature(*env.release_key, outcome.response.body, prehash);
  if (!comment) return fail(invalid);
  // A genuine archive of another version (an old one with known faults) offered under this
  // version's row: the signed comment names the version it was built as.
  if (*comment != release_comment(request)) return fail("El paquete descargado no corresponde a la versión ofrecida.");
  return {};
}

// Everything from the download to the started script for the Linux version folders.
Expected<InstallStarted> install_version(const http::Client& client, const AppUpdateRequest& request,
                                         const InstallEnvironment& env) {
  Blake2b512 prehash;
  auto archive = download_archive(client, request, env, "dj-tarsel-update.tar.gz", &prehash);
  if (!archive) return std::move(archive).take_error();
  // finish() closes the hash state, so it is called once, here, after download_archive has passed
  // the whole archive through update().
  if (auto signed_by_us = check_release_signature(client, request, env, *archive, prehash.finish()); !signed_by_us)
    return std::move(signed_by_us).take_error();

  auto executable = env.executable_path();
  if (!executable) return std::move(executable).take_error();
  auto versions = installed_versions_folder(*executable);
  if (!versions) return std::move(versions).take_error();

  auto unpack = prepare_unpack_dir(*archive);
  if (!unpack) return std::move(unpack).take_error();

  // Names are checked before anything is written; links and odd files once unpacked.
  constexpr const char* unpack_failed = "No se pudo preparar el paquete de actualización.";
  // tar prints one member per line, and the escape style writes a line break inside a name as a
  // backslash and n, so one name cannot pass for two. A truncated listing is refused because the
  // names cut off would go unchecked.
  auto listing = run_and_capture({env.tools.tar, "-t", "-z", "-f", archive->string(), "--quoting-style=escape"},
                                 largest_listing);
  if (!listing) return std::move(listing).take_error();
  if (listing->status != 0 || listing->truncated || !check_member_names(listing->output)) return fail(unpack_failed);
  // The last two options leave the archive's owners aside and apply the umask to its permission
  // bits.
  auto unpacked = run_and_wait({env.tools.tar, "-x", "-z", "-f", archive->string(), "-C", unpack->string(),
                                "--no-same-owner", "--no-same-permissions"});
  if (!unpacked) return std::move(unpacked).take_error();
  if (*unpacked != 0 || !check_unpacked_tree(*unpack)) return fail(unpack_failed);

  auto staged = staged_version(*unpack, request.version);
  if (!staged) return std::move(staged).take_error();

  auto script = write_script(archive->parent_path(), switch_script(env.tools));
  if (!script) return std::move(script).take_error();

  // The script reads these as $1 to $5; the grace period goes to sleep as a plain number.
  auto started = start_detached({env.tools.sh, script->string(), std::to_string(env.pid), versions->string(),
                                 staged->string(), request.version, std::to_string(env.start_grace.count())});
  if (!started) return std::move(started).take_error();
  return InstallStarted{.script_pid = *started, .script = *script};
}

// Runs on the blocking pool.
Expected<InstallStarted> install(const AppUpdateRequest& request, const InstallEnvironment& env) {
  auto client = http::Client::create({.user_agent = env.user_agent, .timeout = env.timeout});
  if (!client) return std::move(client).take_error();
  // request.platform was compared with this value in validate_update_request, so the route also
  // fits the archive.
  if (env.required_platform == linux_platform) return install_version(*client, request, env);
  return install_bundle(*client, request, env);
}

}  // namespace

// Checks shape only: each field must be present and a string, and null counts as the wrong type.
// The values themselves are judged by validate_update_request.
Expected<AppUpdateRequest> update_request_from_json(const Json& release) {
  AppUpdateRequest request;
  const std::pair<const char*, std::string*> fields[] = {{"platform", &request.platform},
                                                         {"version", &request.version},
                                                         {"downloadUrl", &request.download_url},
                                                         {"sha256", &request.sha256}};
  for (const auto& [key, target] : fields) {
    const auto it = release.find(key);
    if (it == release.end() || !it->is_string())
      return fail(std::string("invalid args `release` for command `install_app_update`: ") +
                  (it == release.end() ? "missing field `" : "expected a string for `") + key + "`");
    *target = it->get<std::string>();
  }
  return request;
}

// The signed comment must equal this text byte for byte, so a change of format makes signatures
// made with the old one fail. Version 1.2.3 gives dj-tarsel 1.2.3, a space and the platform.
std::string release_comment(const AppUpdateRequest& request) {
  return "dj-tarsel " + request.version + " " + request.platform;
}

// The arrays compare number by number, so 1.10.0 is newer than 1.9.9, which a text comparison
// would reverse. Equal versions give false, and so does one that does not parse.
bool newer_version(std::string_view version, std::string_view running) {
  const auto a = version_numbers(version), b = version_numbers(running);
  return a && b && *a > *b;
}

Expected<void> validate_update_request(const AppUpdateRequest& request, const std::string& cloud_url,
                                       const std::string& required_platform) {
  // The order of the tests decides which message is shown when several things are wrong: version,
  // digest, origin, then platform.
  if (!valid_version(request.version)) return fail("La versión de la actualización no es válida.");
  if (!valid_digest(request.sha256)) return fail("La firma SHA-256 de la actualización no es válida.");
  const auto& url = request.download_url;
  const std::string prefix = cloud_url + std::string(release_prefix);
  // release_prefix ends in a slash, so a sibling folder whose name merely begins with app-releases
  // does not match. The 2000 byte limit applies to the archive URL, before the signature suffix is
  // added.
  if (!url.starts_with(prefix) || url.find('\n') != std::string::npos || url.find('\r') != std::string::npos ||
      url.size() > 2000)
    return fail("El origen de la actualización no es válido.");
  if (request.platform != required_platform)
    return fail("Esta actualización corresponde a " + request.platform + ", pero esta computadora requiere " +
                required_platform + ".");
  return {};
}

Expected<fs::path> running_bundle(const fs::path& executable) {
  fs::path bundle = executable;
  // /Applications/X.app/Contents/MacOS/x climbs to MacOS, then Contents, then X.app. A path that
  // runs out of parts on the way is refused instead of staying at the root.
  for (int level = 0; level < 3; ++level) {
    if (!bundle.has_relative_path()) return fail("No se encontró el paquete instalado de DJ Tarsels.");
    bundle = bundle.parent_path();
  }
  if (!bundle.has_relative_path() || bundle.extension() != ".app")
    return fail("No se encontró el paquete instalado de DJ Tarsels.");
  // The first element of an absolute path is the root, so the second is the top folder. macOS
  // mounts disk images under /Volumes, and a bundle running from there has to be moved first.
  auto part = bundle.begin();
  if (bundle.has_root_directory() && part != bundle.end() && ++part != bundle.end() && *part == "Volumes")
    return fail("Mueve DJ Tarsels a Aplicaciones antes de instalar actualizaciones automáticas.");
  return bundle;
}

Expected<fs::path> staged_bundle(const fs::path& unpack_dir) {
  std::error_code ec;
  // The expected name wins. Otherwise the first folder ending in .app is taken, in directory
  // order, which is unspecified if there are several.
  const fs::path named = unpack_dir / installed_bundle_name;
  if (fs::is_directory(named, ec)) return named;
  fs::directory_iterator it(unpack_dir, ec);
  if (ec) return fail(error_text(ec, unpack_dir));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec, unpack_dir));
    // A separate error code means that an entry whose type cannot be read is skipped and does not
    // end the search.
    std::error_code entry_ec;
    if (it->path().extension() == ".app" && it->is_directory(entry_ec) && !entry_ec) return it->path();
  }
  return fail("El paquete descargado no contiene DJ Tarsels.app.");
}

// Builds the bundle script: wait for the old process, move the running bundle to its backup name,
// copy the staged one in, verify the copy, open it and delete the backup. Exit 20 stands for a
// failed move, 21 for a failed copy and 22 for a copy that codesign refuses; in that last case the
// copy is deleted before the backup gets its old name back.
std::string installer_script(const InstallerTools& tools) {
  // Tool paths become part of the script text and need quoting here. The bundle paths arrive as
  // arguments and are expanded inside double quotes.
  const auto kill = shell_quote(tools.kill), sleep = shell_quote(tools.sleep), rm = shell_quote(tools.rm),
             mv = shell_quote(tools.mv), ditto = shell_quote(tools.ditto), codesign = shell_quote(tools.codesign),
             open = shell_quote(tools.open);
  // Signal 0 probes the process without disturbing it. An old backup is deleted first, because mv
  // onto an existing folder would put the bundle inside it. The target is deleted only when its
  // name differs from the running bundle's, since otherwise the move has just vacated it.
  return "#!/bin/sh\n"
         "# Replaces the DJ Tarsels bundle once the old program has quit; restores it on failure.\n"
         "PID=\"$1\"\n"
         "CURRENT=\"$2\"\n"
         "TARGET=\"$3\"\n"
         "STAGED=\"$4\"\n"
         "BACKUP=\"$CURRENT.previous-update\"\n"
         "\n"
         "while " + kill + " -0 \"$PID\" 2>/dev/null; do\n"
         "  " + sleep + " 1\n"
         "done\n"
         "\n"
         "if [ -e \"$BACKUP\" ] || [ -L \"$BACKUP\" ]; then\n"
         "  " + rm + " -rf \"$BACKUP\"\n"
         "fi\n"
         "\n"
         "if ! " + mv + " \"$CURRENT\" \"$BACKUP\"; then\n"
         "  exit 20\n"
         "fi\n"
         "\n"
         "if [ \"$TARGET\" != \"$CURRENT\" ] && { [ -e \"$TARGET\" ] || [ -L \"$TARGET\" ]; }; then\n"
         "  " + rm + " -rf \"$TARGET\"\n"
         "fi\n"
         "\n"
         "if ! " + ditto + " \"$STAGED\" \"$TARGET\"; then\n"
         "  " + mv + " \"$BACKUP\" \"$CURRENT\"\n"
         "  exit 21\n"
         "fi\n"
         "\n"
         "if ! " + codesign + " --verify --deep --strict \"$TARGET\"; then\n"
         "  " + rm + " -rf \"$TARGET\"\n"
         "  " + mv + " \"$BACKUP\" \"$CURRENT\"\n"
         "  exit 22\n"
         "fi\n"
         "\n"
         + open + " \"$TARGET\"\n"
         + rm + " -rf \"$BACKUP\"\n";
}

Expected<fs::path> installed_versions_folder(const fs::path& executable) {
  constexpr const char* not_installed = "No se encontró el paquete instalado de DJ Tarsels.";
  // With app/1.2.3/bin/ above the program, the three parents are bin, 1.2.3 and app, and app is
  // the folder returned.
  const fs::path bin = executable.parent_path();
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  if (executable.filename() != fs::path(installed_program).filename() || bin.filename() != "bin" ||
      !version.has_relative_path() || versions.filename() != "app")
    return fail(not_installed);
  std::error_code ec;
  // switch_script works by replacing this link, so a folder without it is not laid out for this
  // kind of update. The link itself is tested, not its target.
  if (!fs::is_symlink(versions / "current", ec)) return fail(not_installed);
  return versions;
}

Expected<void> check_member_names(std::string_view listing) {
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const auto name = listing.substr(0, end);
    if (name.starts_with('/')) return fail("archive member with an absolute name");
    // Whole path parts are compared, so a/../b fails while a..b passes.
    for (std::string_view rest = name; !rest.empty();) {
      const auto slash = rest.find('/');
      if (rest.substr(0, slash) == "..") return fail("archive member outside its folder");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return {};
}

Expected<void> check_unpacked_tree(const fs::path& unpack_dir) {
  std::error_code ec;
  // By default the iterator does not step into linked folders: a link is examined as an entry, and
  // what it points at is not walked.
  fs::recursive_directory_iterator it(unpack_dir, ec);
  if (ec) return fail(error_text(ec, unpack_dir));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec, unpack_dir));
    // Does not follow links. A plain status() would report the target's kind, and the link test
    // below would never match.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(error_text(ec, it->path()));
    if (fs::is_symlink(status)) {
      // Only links that stay below their own folder: with no ".." part no chain of them
      // can climb out, whatever the other links point at.
      const auto target = fs::read_symlink(it->path(), ec);
      if (ec) return fail(error_text(ec, it->path()));
      if (target.is_absolute()) return fail("link out of the unpacked folder");
      for (const auto& part : target)
        if (part == "..") return fail("link out of the unpacked folder");
    } else if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
      // Devices, pipes and sockets end here.
      return fail("unexpected kind of file in the archive");
    }
  }
  return {};
}

Expected<fs::path> staged_version(const fs::path& unpack_dir, const std::string& version) {
  constexpr const char* missing = "El paquete descargado no contiene DJ Tarsels.app.";
  const auto holds_program = [](const fs::path& folder) {
    std::error_code ec;
    // The program has to be a regular file that its owner may execute; a link in its place fails
    // even if it leads to one.
    const auto status = fs::symlink_status(folder / installed_program, ec);
    return !ec && fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
  };
  std::error_code ec;
  const fs::path named = unpack_dir / version;
  // A folder named after the version settles the matter: without a program in it the answer is an
  // error, and the other folders are not tried. A link of that name is no directory here and leads
  // on to the scan.
  if (fs::is_directory(fs::symlink_status(named, ec))) {
    if (holds_program(named)) return named;
    return fail(missing);
  }
  fs::directory_iterator it(unpack_dir, ec);
  if (ec) return fail(error_text(ec, unpack_dir));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec, unpack_dir));
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec) && holds_program(it->path())) return it->path();
  }
  return fail(missing);
}

// Builds the version folder script. Once the old process ends, it copies the staged folder to
// APP/VERSION, points `current` at it, starts the program and probes it after GRACE. If it is
// alive, the previous folder is deleted and the exit is 0; if not, the link goes back, the new
// folder is deleted, the old version is started and the exit is 23. Exit 20 covers reading the
// link and setting the old folder aside, 21 the copy, 22 the switch forward and 24 the switch
// back.
std::string switch_script(const InstallerTools& tools) {
  // When `current` already points at 1.2.3 and 1.2.3 is staged, the folder is renamed to
  // 1.2.3.previous-update and the link follows it. The copy into 1.2.3 then leaves the working
  // version alone, and a switch back has a folder to name. The links hold bare folder names, which
  // is why the readlink result can be compared with VERSION.
  const auto kill = shell_quote(tools.kill), sleep = shell_quote(tools.sleep), rm = shell_quote(tools.rm),
             mv = shell_quote(tools.mv), cp = shell_quote(tools.cp), ln = shell_quote(tools.ln),
             readlink = shell_quote(tools.readlink), program = shell_quote(installed_program);
  // `mv -T` renames the new link over `current` in one step: a launch at any moment sees
  // either the old version or the new one.
  return "#!/bin/sh\n"
         "# Switches DJ Tarsels to the staged version once the old program has quit, starts it,\n"
         "# and switches back to the old version when the new one does not stay up.\n"
         "PID=\"$1\"\n"
         "APP=\"$2\"\n"
         "STAGED=\"$3\"\n"
         "VERSION=\"$4\"\n"
         "GRACE=\"$5\"\n"
         "CURRENT=\"$APP/current\"\n"
         "NEXT=\"$APP/current.next\"\n"
         "\n"
         "switch_to() {\n"
         "  " + rm + " -f \"$NEXT\" && " + ln + " -s \"$1\" \"$NEXT\" && " + mv + " -T \"$NEXT\" \"$CURRENT\"\n"
         "}\n"
         "\n"
         "start() {\n"
         "  \"$CURRENT\"/" + program + " </dev/null >/dev/null 2>&1 &\n"
         "}\n"
         "\n"
         "while " + kill + " -0 \"$PID\" 2>/dev/null; do\n"
         "  " + sleep + " 1\n"
         "done\n"
         "\n"
         "PREVIOUS=$(" + readlink + " \"$CURRENT\") || exit 20\n"
         "# Reinstalling the running version: its folder steps aside first.\n"
         "if [ \"$PREVIOUS\" = \"$VERSION\" ]; then\n"
         "  " + rm + " -rf \"$APP/$VERSION.previous-update\"\n"
         "  " + mv + " \"$APP/$VERSION\" \"$APP/$VERSION.previous-update\" || exit 20\n"
         "  PREVIOUS=\"$VERSION.previous-update\"\n"
         "  if ! switch_to \"$PREVIOUS\"; then\n"
         "    " + mv + " \"$APP/$PREVIOUS\" \"$APP/$VERSION\"\n"
         "    exit 20\n"
         "  fi\n"
         "fi\n"
         "TARGET=\"$APP/$VERSION\"\n"
         "\n"
         + rm + " -rf \"$TARGET\"\n"
         "if ! " + cp + " -R \"$STAGED\" \"$TARGET\"; then\n"
         "  " + rm + " -rf \"$TARGET\"\n"
         "  exit 21\n"
         "fi\n"
         "\n"
         "if ! switch_to \"$VERSION\"; then\n"
         "  " + rm + " -rf \"$TARGET\"\n"
         "  exit 22\n"
         "fi\n"
         "\n"
         "start\n"
         "NEW=$!\n"
         "# The shell reaps the new program while it sleeps, so a dead one fails the probe.\n"
         + sleep + " \"$GRACE\"\n"
         "if " + kill + " -0 \"$NEW\" 2>/dev/null; then\n"
         "  " + rm + " -rf \"$APP/$PREVIOUS\"\n"
         "  exit 0\n"
         "fi\n"
         "\n"
         "switch_to \"$PREVIOUS\" || exit 24\n"
         + rm + " -rf \"$TARGET\"\n"
         "start\n"
         "exit 23\n";
}

// `request` is held in the coroutine frame, but `env` is a reference that the caller must keep
// alive until the coroutine ends.
asio::awaitable<Expected<InstallStarted>> install_app_update(AppUpdateRequest request, const InstallEnvironment& env) {
  if (auto valid = validate_update_request(request, env.cloud_url, env.required_platform); !valid)
    co_return std::move(valid).take_error();
  // The prompt only offers newer releases; anything else asked for is a step back.
  if (!newer_version(request.version, env.running_version))
    co_return fail("Esta actualización no es más reciente que la versión instalada.");
  // The lambda may capture by reference because the coroutine stays suspended here until the work
  // is done.
  auto started = co_await run_blocking(*env.blocking, [&] { return install(request, env); });
  if (!started) co_return started;
  // The result returns to the caller while this thread waits, then asks the program to quit, which
  // is what the script is waiting for. Delay and callback are copied because `env` may be gone by
  // then. `quit` runs on this thread, not on the caller's.
  std::thread([delay = env.quit_delay, quit = env.quit] {
    std::this_thread::sleep_for(delay);
    if (quit) quit();
  }).detach();
  co_return started;
}

}  // namespace djt::update
