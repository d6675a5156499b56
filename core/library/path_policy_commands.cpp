/*
 * Carries out the path commands: disk work runs on the blocking pool, and the coroutine then
 * updates or queries the shared PathPolicy with canonical paths. Configuring stores the roots
 * before it touches the download folder, so the second step can fail with the first already in
 * force. Validation classifies the file on disk before it tests containment, while counting does
 * not consult the policy. The registered handlers translate between JSON and these coroutines.
 */
#include "library/path_policy_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "library/folder_walk.hpp"
#include "library/local_audio_file.hpp"
#include "library/media_files.hpp"
#include "library/path_policy.hpp"
#include "platform/app_context.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"

namespace djt::library {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Stands in for the text of an exception thrown by a pool job in configure_paths; errors that the
// job returns keep their own text.
constexpr const char* kBackgroundTaskFailed = "background task failed";

// Canonical existing directories among `roots`, each added to both scopes; the first scope
// failure aborts with its text.
Expected<std::vector<fs::path>> resolve_roots(const std::vector<std::string>& roots, AccessScope& fs_scope,
                                              AccessScope& asset_scope) {
  std::vector<fs::path> resolved;
  for (const auto& text : roots) {
    std::error_code ec;
    auto canonical = fs::canonical(fs::path(text), ec);
    if (ec || !fs::is_directory(canonical, ec) || ec) continue;
    try {
      // The scopes are widened before the policy stores any root. If a call throws, nothing here
      // withdraws the folders already added, and the policy keeps its old list.
      fs_scope.allow_directory(canonical, true);
      asset_scope.allow_directory(canonical, true);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    // Compared after canonicalisation, so a folder and a link to it become one root, at the place
    // of the first mention.
    if (std::find(resolved.begin(), resolved.end(), canonical) == resolved.end()) {
      resolved.push_back(std::move(canonical));
    }
  }
  return resolved;
}

Expected<fs::path> prepare_download_root(const std::string& text) {
  std::error_code ec;
  // Creation comes first because canonical needs an existing path. A folder that already exists is
  // not an error here.
  fs::create_directories(fs::path(text), ec);
  if (ec) return fail(ec.message());
  auto canonical = fs::canonical(fs::path(text), ec);
  if (ec) return fail(ec.message());
  return canonical;
}

}  // namespace

asio::awaitable<Expected<void>> configure_paths(asio::thread_pool& blocking, PathPolicy& policy,
                                                AccessScope& fs_scope, AccessScope& asset_scope,
                                                std::vector<std::string> roots,
                                                std::optional<std::string> download_root) {
  // The optional lets the result be built inside the try block and examined after it.
  std::optional<Expected<std::vector<fs::path>>> resolved;
  try {
    // The job borrows the root list by reference; it lives in the coroutine frame, which waits
    // here for the result.
    resolved.emplace(co_await run_blocking(blocking, [&] { return resolve_roots(roots, fs_scope, asset_scope); }));
  } catch (const std::exception&) {
    co_return fail(kBackgroundTaskFailed);
  }
  if (!*resolved) co_return std::move(*resolved).take_error();
  policy.replace_authorized_roots(std::move(resolved->value()));

  // Blank text is treated like an absent one and returns before anything is created on disk.
  if (!download_root || is_blank(*download_root)) {
    policy.replace_download_root(std::nullopt);
    co_return Expected<void>{};
  }
  std::optional<Expected<fs::path>> prepared;
  try {
    prepared.emplace(co_await run_blocking(blocking, [&] { return prepare_download_root(*download_root); }));
  } catch (const std::exception&) {
    co_return fail(kBackgroundTaskFailed);
  }
  // The policy is written only on success, so a failure leaves the previous download folder set.
  if (!*prepared) co_return std::move(*prepared).take_error();
  policy.replace_download_root(std::move(prepared->value()));
  co_return Expected<void>{};
}

asio::awaitable<Expected<std::string>> validate_audio_path(asio::thread_pool& blocking, const PathPolicy& policy,
                                                           std::string path) {
  enum class Found { missing, not_media, file };
  struct Resolution {
    Found found = Found::missing;
    fs::path canonical;
  };
  Resolution resolution;
  try {
    resolution = co_await run_blocking(blocking, [&] {
      Resolution r;
      std::error_code ec;
      r.canonical = fs::canonical(fs::path(path), ec);
      if (ec) return r;
      struct stat st {};
      // The file type test turns away a folder named like a song, and both tests look at the
      // resolved path rather than the link that led to it.
      const bool regular = ::stat(r.canonical.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      r.found = regular && audio_file(r.canonical) ? Found::file : Found::not_media;
      return r;
    });
  } catch (const std::exception&) {
    // A job that throws is reported to the member in the same way as a missing file.
    resolution.found = Found::missing;
  }
  switch (resolution.found) {
    case Found::missing: co_return fail("El archivo ya no existe en la carpeta mapeada.");
    case Found::not_media: co_return fail("El archivo no es un formato multimedia compatible.");
    case Found::file: break;
  }
  // Tested last, so a missing or unsupported file gets that reason even when it also lies outside
  // the roots.
  if (!policy.root_containing(resolution.canonical)) {
    co_return fail("La carpeta del archivo todavía no está autorizada para reproducción.");
  }
  co_return path_text(resolution.canonical);
}

asio::awaitable<Expected<std::uint64_t>> count_media_files(asio::thread_pool& blocking, std::string root) {
  try {
    co_return co_await run_blocking(blocking, [&]() -> Expected<std::uint64_t> {
      std::error_code ec;
      const auto canonical = fs::canonical(fs::path(root), ec);
      if (ec) return fail("La carpeta seleccionada no existe o no se puede leer.");
      if (!fs::is_directory(canonical, ec)) return fail("La ruta seleccionada no es una carpeta.");
      // The limit passed is 1000: a folder with 1000 media files gives 1000, and one with 1001 or
      // more gives 1001.
      return count_media_files_below(canonical, kMusicFolderMinimum - 1);
    });
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

void register_path_commands(HandlerRegistry& registry) {
  registry.async("p2p_configure_paths", [](AppContext& ctx, Json args) -> asio::awaitable<CommandResult> {
    auto roots = args.at("authorizedRoots").get<std::vector<std::string>>();
    std::optional<std::string> download_root;
    // Null or any other non-string value counts as no download folder, whereas a missing
    // authorizedRoots makes at() throw.
    if (const auto it = args.find("downloadRoot"); it != args.end() && it->is_string()) {
      download_root = it->get<std::string>();
    }
    auto done = co_await configure_paths(ctx.runtime.blocking(), ctx.paths, ctx.fs_scope, ctx.asset_scope,
                                         std::move(roots), std::move(download_root));
    if (!done) co_return std::move(done).take_error();
    co_return Json(nullptr);
  });
  registry.async("p2p_validate_audio_path", [](AppContext& ctx, Json args) -> asio::awaitable<CommandResult> {
    auto valid = co_await validate_audio_path(ctx.runtime.blocking(), ctx.paths, args.at("path").get<std::string>());
    if (!valid) co_return std::move(valid).take_error();
    co_return Json(std::move(*valid));
  });
  registry.async("p2p_count_media_files", [](AppContext& ctx, Json args) -> asio::awaitable<CommandResult> {
    auto count = co_await count_media_files(ctx.runtime.blocking(), args.at("root").get<std::string>());
    if (!count) co_return std::move(count).take_error();
    co_return Json(*count);
  });
}

}  // namespace djt::library
