#include "update/installer.hpp"

#include <nettle/sha2.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/http_client.hpp"
#include "update/child_process.hpp"

namespace djt::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view release_prefix = "/storage/v1/object/public/app-releases/";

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

bool valid_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool same_digest(std::string_view computed, std::string_view expected) {
  if (computed.size() != expected.size()) return false;
  for (size_t i = 0; i < computed.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (computed[i] != c) return false;
  }
  return true;
}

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
  std::string hex() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, SHA256_DIGEST_SIZE, digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : digest) {
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 15]);
    }
    return out;
  }

 private:
  sha256_ctx ctx_;
};

std::string error_text(const std::error_code& ec, const fs::path& path) { return path.string() + ": " + ec.message(); }

// Downloads the archive next to its final name, checks size and digest, then puts it in place.
Expected<fs::path> download_archive(const AppUpdateRequest& request, const InstallEnvironment& env) {
  auto made = http::Client::create({.user_agent = env.user_agent, .timeout = env.timeout});
  if (!made) return std::move(made).take_error();
  if (env.cache_dir.empty()) return fail("cache directory not found");
  const fs::path staging = env.cache_dir / "updates" / request.version;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(error_text(ec, staging));
  const fs::path archive = staging / "dj-tarsel-update.zip";
  const fs::path partial = staging / "dj-tarsel-update.zip.part";

  Sha256 digest;
  const auto outcome = made->send(http::Request{.url = request.download_url,
                                                .max_body = env.max_archive,
                                                .body_file = partial,
                                                .on_chunk = [&](std::string_view piece) { digest.update(piece); }});
  const auto discard = [&] { fs::remove(partial, ec); };
  switch (outcome.failure) {
    case http::Failure::none: break;
    case http::Failure::transport: discard(); return fail("No se pudo descargar la actualización: " + outcome.error);
    case http::Failure::status: discard(); return fail("El servidor rechazó la actualización: " + outcome.error);
    case http::Failure::declared_too_large: discard(); return fail("La actualización supera el tamaño permitido.");
    case http::Failure::too_large: discard(); return fail("El archivo de actualización no tiene un tamaño válido.");
    case http::Failure::body: discard(); return fail("La descarga quedó incompleta: " + outcome.error);
    case http::Failure::file: discard(); return fail(outcome.error);
  }
  if (outcome.response.body_size == 0 || outcome.response.body_size > env.max_archive) {
    discard();
    return fail("El archivo de actualización no tiene un tamaño válido.");
  }
  if (!same_digest(digest.hex(), request.sha256)) {
    discard();
    return fail("La actualización no superó la verificación de integridad.");
  }
  fs::rename(partial, archive, ec);
  if (ec) return fail(error_text(ec, archive));
  return archive;
}

// Everything from the download to the started script; runs on the blocking pool.
Expected<InstallStarted> install(const AppUpdateRequest& request, const InstallEnvironment& env) {
  auto archive = download_archive(request, env);
  if (!archive) return std::move(archive).take_error();

  auto executable = env.executable_path();
  if (!executable) return std::move(executable).take_error();
  auto current = running_bundle(*executable);
  if (!current) return std::move(current).take_error();

  const fs::path folder = archive->parent_path();
  if (folder.empty()) return fail("Ruta de actualización inválida.");
  const fs::path unpack = folder / "unpacked";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(unpack, ec))) {
    fs::remove_all(unpack, ec);
    if (ec) return fail(error_text(ec, unpack));
  }
  fs::create_directory(unpack, ec);
  if (ec) return fail(error_text(ec, unpack));

  auto unpacked = run_and_wait({env.tools.ditto, "-x", "-k", archive->string(), unpack.string()});
  if (!unpacked) return std::move(unpacked).take_error();
  if (*unpacked != 0) return fail("No se pudo preparar el paquete de actualización.");

  auto staged = staged_bundle(unpack);
  if (!staged) return std::move(staged).take_error();

  auto signature = run_and_wait({env.tools.codesign, "--verify", "--deep", "--strict", staged->string()});
  if (!signature) return std::move(signature).take_error();
  if (*signature != 0) return fail("La firma de la aplicación descargada no es válida.");

  if (!current->has_parent_path() || current->parent_path() == *current)
    return fail("No se pudo determinar la carpeta de Aplicaciones.");
  const fs::path target = current->parent_path() / installed_bundle_name;

  const fs::path script = folder / "install-update.sh";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << installer_script(env.tools);
    out.close();
    if (!out) return fail(script.string() + ": " + std::strerror(errno));
  }

  auto started = start_detached({env.tools.sh, script.string(), std::to_string(env.pid), current->string(),
                                 target.string(), staged->string()});
  if (!started) return std::move(started).take_error();
  return InstallStarted{.script_pid = *started, .script = script};
}

}  // namespace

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

Expected<void> validate_update_request(const AppUpdateRequest& request, const std::string& cloud_url,
                                       const std::string& required_platform) {
  if (!valid_version(request.version)) return fail("La versión de la actualización no es válida.");
  if (!valid_digest(request.sha256)) return fail("La firma SHA-256 de la actualización no es válida.");
  const auto& url = request.download_url;
  const std::string prefix = cloud_url + std::string(release_prefix);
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
  for (int level = 0; level < 3; ++level) {
    if (!bundle.has_relative_path()) return fail("No se encontró el paquete instalado de DJ Tarsels.");
    bundle = bundle.parent_path();
  }
  if (!bundle.has_relative_path() || bundle.extension() != ".app")
    return fail("No se encontró el paquete instalado de DJ Tarsels.");
  auto part = bundle.begin();
  if (bundle.has_root_directory() && part != bundle.end() && ++part != bundle.end() && *part == "Volumes")
    return fail("Mueve DJ Tarsels a Aplicaciones antes de instalar actualizaciones automáticas.");
  return bundle;
}

Expected<fs::path> staged_bundle(const fs::path& unpack_dir) {
  std::error_code ec;
  const fs::path named = unpack_dir / installed_bundle_name;
  if (fs::is_directory(named, ec)) return named;
  fs::directory_iterator it(unpack_dir, ec);
  if (ec) return fail(error_text(ec, unpack_dir));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec, unpack_dir));
    std::error_code entry_ec;
    if (it->path().extension() == ".app" && it->is_directory(entry_ec) && !entry_ec) return it->path();
  }
  return fail("El paquete descargado no contiene DJ Tarsels.app.");
}

std::string installer_script(const InstallerTools& tools) {
  const auto kill = shell_quote(tools.kill), sleep = shell_quote(tools.sleep), rm = shell_quote(tools.rm),
             mv = shell_quote(tools.mv), ditto = shell_quote(tools.ditto), codesign = shell_quote(tools.codesign),
             open = shell_quote(tools.open);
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

asio::awaitable<Expected<InstallStarted>> install_app_update(AppUpdateRequest request, const InstallEnvironment& env) {
  if (auto valid = validate_update_request(request, env.cloud_url, env.required_platform); !valid)
    co_return std::move(valid).take_error();
  auto started = co_await run_blocking(*env.blocking, [&] { return install(request, env); });
  if (!started) co_return started;
  std::thread([delay = env.quit_delay, quit = env.quit] {
    std::this_thread::sleep_for(delay);
    if (quit) quit();
  }).detach();
  co_return started;
}

}  // namespace djt::update
