/*
 * Exposes the folder scans and the indexing profile as named commands. Each scan coroutine
 * resolves its root and tests it against the authorised folders, then walks it on the blocking
 * pool, so the awaiting side is not held up by disk work. The full scan returns one sorted list,
 * while the streaming and incremental scans emit events tagged with the caller's scan id and
 * return a summary. The incremental scan also reads the user's manifest before the walk.
 * Exceptions thrown inside the pool work of the walks become error results.
 */
#include "library/scan_commands.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "library/manifest.hpp"
#include "library/path_policy.hpp"
#include "library/scan.hpp"
#include "platform/app_context.hpp"

namespace djt::library {
namespace {

// Canonicalises on the blocking pool, then tests the root under the policy's read lock.
asio::awaitable<Expected<std::filesystem::path>> checked_scan_root(AppContext& ctx, const std::string& root) {
  Expected<std::filesystem::path> canonical = fail("");
  try {
    // `root` is a reference held across a suspension. Callers await this coroutine in the same
    // expression that builds the string, so the temporary outlives the pool work.
    canonical = co_await run_blocking(ctx.runtime.blocking(), [&] { return canonical_scan_root(root); });
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
  if (!canonical) co_return canonical;
  // The test takes the canonical path, so "/music/./" matches an authorised "/music", while a
  // subfolder of it does not.
  if (auto authorized = check_authorized_root(ctx.paths, *canonical); !authorized)
    co_return std::move(authorized).take_error();
  co_return canonical;
}

asio::awaitable<CommandResult> scan_folder(AppContext& ctx, Json args) {
  auto root = co_await checked_scan_root(ctx, args["root"].get<std::string>());
  if (!root) co_return std::move(root).take_error();
  try {
    co_return co_await run_blocking(ctx.runtime.blocking(), [&]() -> CommandResult {
      std::vector<LocalAudioFile> files;
      auto scanned = scan_media_files(*root, [&](LocalAudioFile&& file) { files.push_back(std::move(file)); });
      if (!scanned) return std::move(scanned).take_error();
      // The walk order is not sorted, so the whole list is gathered before sorting. An error
      // midway drops the files collected so far.
      std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
      Json list = Json::array();
      for (const auto& file : files) list.push_back(file);
      return list;
    });
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
}

asio::awaitable<CommandResult> scan_folder_stream(AppContext& ctx, Json args) {
  const auto scan_id = args["scanId"].get<std::string>();
  if (!valid_scan_id(scan_id)) co_return fail("invalid scan id");
  auto root = co_await checked_scan_root(ctx, args["root"].get<std::string>());
  if (!root) co_return std::move(root).take_error();
  try {
    co_return co_await run_blocking(ctx.runtime.blocking(), [&]() -> CommandResult {
      // Events go out from the pool thread while the walk runs. Files already sent stay sent if a
      // later one fails, and the caller learns of the failure from the result alone.
      auto sent = scan_media_files(*root, [&](LocalAudioFile&& file) {
        Json payload = Json::object();
        payload["scanId"] = scan_id;
        payload["file"] = file;
        ctx.events.emit("djt-scan-file", payload);
      });
      if (!sent) return std::move(sent).take_error();
      return Json(*sent);
    });
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
}

bool valid_delta_request(const std::string& scan_id, const std::string& folder_id) {
  if (!valid_scan_id(scan_id) || folder_id.empty() || folder_id.size() > 64) return false;
  // Only ASCII letters, digits and hyphens pass. all_of is true for an empty range, hence the
  // separate empty test above.
  return std::all_of(folder_id.begin(), folder_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

asio::awaitable<CommandResult> scan_folder_delta_command(AppContext& ctx, Json args) {
  const auto scan_id = args["scanId"].get<std::string>();
  const auto user_id = args["userId"].get<std::string>();
  const auto folder_id = args["folderId"].get<std::string>();
  if (!valid_delta_request(scan_id, folder_id)) co_return fail("invalid incremental scan");

  // Only the error matters here: a user id that cannot name a manifest stops the command before
  // any reading.
  if (auto path = manifest_path(ctx.folders.data, user_id); !path) co_return std::move(path).take_error();
  // Only this folder's entries are kept: the manifest itself is never held whole.
  IncrementalBaseline baseline;
  // Starts as false so that a swallowed exception ends like an incomplete read, with the baseline
  // reset below. A returned error, such as a parse failure, fails the command instead.
  Expected<bool> read_whole = false;
  try {
    read_whole = co_await run_blocking(ctx.runtime.blocking(), [&] {
      return read_manifest_each(ctx.folders.data, user_id,
                                [&](LibraryManifestEntry&& entry) { baseline.add(std::move(entry), folder_id); });
    });
  } catch (const std::exception&) {
  }
  if (!read_whole) co_return std::move(read_whole).take_error();
  // A manifest that cannot be read, even part-way, counts as empty: a partial baseline would
  // call the files it missed new and those it did not reach removed.
  if (!*read_whole) baseline = IncrementalBaseline{};

  auto root = co_await checked_scan_root(ctx, args["root"].get<std::string>());
  if (!root) co_return std::move(root).take_error();

  DeltaScanSink sink;
  // Both callbacks refer to locals of this coroutine, which stays suspended until the scan that
  // calls them has finished.
  sink.batch = [&](std::vector<LocalAudioFile>&& files) {
    Json payload = Json::object();
    payload["scanId"] = scan_id;
    Json& list = payload["files"] = Json::array();
    for (const auto& file : files) list.push_back(file);
    ctx.events.emit("djt-scan-batch", payload);
  };
  sink.progress = [&](std::uint64_t scanned) {
    Json payload = Json::object();
    payload["scanId"] = scan_id;
    payload["scanned"] = scanned;
    ctx.events.emit("djt-scan-progress", payload);
  };
  try {
    co_return co_await run_blocking(ctx.runtime.blocking(), [&]() -> CommandResult {
      // The walk sets the baseline's seen marks, so a baseline serves one scan and is built afresh
      // for each call.
      const auto result = scan_folder_delta(*root, baseline, sink);
      Json json = Json::object();
      json["total"] = result.total;
      json["skippedFiles"] = result.skipped_files;
      json["removedRelativePaths"] = result.removed_relative_paths;
      return json;
    });
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
}

// Counts the processors this thread may run on, so a process pinned to 2 of 8 cores gets 2. If the
// mask cannot be read, for instance because the kernel's is larger than cpu_set_t, the library's
// own count is used.
std::uint64_t available_logical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
  return std::thread::hardware_concurrency();  // 0 when unknown
}

CommandResult indexing_profile_command(AppContext&, const Json&) {
  const auto profile = indexing_profile(available_logical_cores());
  Json json = Json::object();
  json["logicalCores"] = profile.logical_cores;
  json["metadataWorkers"] = profile.metadata_workers;
  json["p2pPrepareWorkers"] = profile.p2p_prepare_workers;
  json["cooperativePauseMs"] = profile.cooperative_pause_ms;
  return json;
}

}  // namespace

void register_scan_commands(HandlerRegistry& registry) {
  registry.async("p2p_scan_folder", scan_folder);
  registry.async("p2p_scan_folder_stream", scan_folder_stream);
  registry.async("p2p_scan_folder_delta", scan_folder_delta_command);
  registry.sync("p2p_indexing_profile", indexing_profile_command);
}

}  // namespace djt::library
