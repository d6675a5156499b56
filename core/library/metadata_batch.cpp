/*
 * Answers a batch request for tags. The command handler parses the path list, the coroutine checks
 * its size and copies the authorised roots, and a single job on the blocking pool resolves,
 * filters and reads the files one after another. The handler then turns the vector into JSON
 * through to_json, or passes the error on.
 */
#include "library/metadata_batch.hpp"

#include <sys/stat.h>

#include <exception>
#include <filesystem>

#include "library/media_files.hpp"
#include "library/path_policy.hpp"
#include "library/tag_reader.hpp"
#include "platform/app_context.hpp"
#include "platform/runtime.hpp"

namespace djt::library {

namespace fs = std::filesystem;
namespace asio = boost::asio;

void to_json(Json& json, const MetadataBatchFile& file) {
  json = Json::object();
  json["path"] = file.path;
  json["metadata"] = file.metadata;
}

asio::awaitable<Expected<std::vector<MetadataBatchFile>>> read_media_metadata_batch(asio::thread_pool& blocking,
                                                                                    const PathPolicy& policy,
                                                                                    std::vector<std::string> paths) {
  if (paths.empty() || paths.size() > kMetadataBatchLimit) co_return fail("invalid metadata batch");
  // One copy serves the whole batch, so replacing the roots meanwhile cannot split it between two
  // lists.
  const auto roots = policy.authorized_roots();
  try {
    co_return co_await run_blocking(blocking, [&] {
      std::vector<MetadataBatchFile> files;
      for (const auto& text : paths) {
        std::error_code ec;
        // Links and dot segments are resolved first, so that the checks below judge the real file:
        // a link inside a root to a file outside every root is left out.
        const auto canonical = fs::canonical(fs::path(text), ec);
        if (ec) continue;
        struct stat st {};
        if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !audio_file(canonical)) continue;
        bool inside = false;
        for (const auto& root : roots) inside = inside || root_contains(root, canonical);
        if (!inside) continue;
        // Tags come from the canonical path, but the caller's text goes back with them, so that
        // answers can be matched to requests although some may be absent.
        files.push_back({text, read_media_metadata(canonical)});
      }
      return files;
    });
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

void register_metadata_commands(HandlerRegistry& registry) {
  registry.async("p2p_read_media_metadata_batch", [](AppContext& ctx, Json args) -> asio::awaitable<CommandResult> {
    auto files = co_await read_media_metadata_batch(ctx.runtime.blocking(), ctx.paths,
                                                    args.at("paths").get<std::vector<std::string>>());
    if (!files) co_return std::move(files).take_error();
    co_return Json(*files);
  });
}

}  // namespace djt::library
