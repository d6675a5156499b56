/*
 * Handles the two commands that write a member's catalogue entries and folder stats to the local
 * store. Each handler decodes its JSON, checks the member id and the record limits, turns the
 * records into key and text pairs and only then creates the directory and writes. File work runs
 * on the blocking pool while the coroutine waits, and exceptions thrown there come back as command
 * errors.
 */
#include "library/catalog_store_commands.hpp"

#include <exception>

#include "library/catalog_store.hpp"

namespace djt::library {
namespace {

// Every record is decoded first, as the bridge would before the handler runs; then the
// handler's own checks, all before the file is touched, so a refused call changes nothing on
// disk.
asio::awaitable<CommandResult> store_local_catalog(AppContext& ctx, Json args) {
  const auto user_id = args["userId"].get<std::string>();
  Json list = std::move(args["entries"]);
  try {
    // Capturing by reference works because the coroutine frame, which holds these locals, stays
    // alive until the awaited work is done.
    co_return co_await run_blocking(ctx.runtime.blocking(), [&]() -> CommandResult {
      std::vector<LocalCatalogEntry> entries;
      entries.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto entry = catalog_entry_from_json(list[i]);
        // The index counts from 0, so "entry 299" is the 300th element of the list.
        if (!entry)
          return fail("invalid args `entries` for command `p2p_store_local_catalog`: entry " + std::to_string(i) +
                      ": " + entry.error());
        entries.push_back(std::move(*entry));
      }
      // The decoded entries hold everything needed, so the JSON is released before the records are
      // built, to keep peak memory down. `entries` is dropped below for the same reason.
      list = Json();
      // Checks the id without creating anything. Placed here, a bad id is reported after decoding
      // errors but ahead of an invalid entry.
      if (auto name = catalog_file_name(ctx.folders.data, user_id); !name) return std::move(name).take_error();
      std::vector<CatalogRecord> records;
      records.reserve(entries.size());
      for (const auto& entry : entries) {
        if (!valid_catalog_entry(entry)) return fail("invalid local catalog entry");
        records.push_back({catalog_key(entry), dump_json(catalog_entry_json(entry))});
      }
      entries = {};
      // The first step that touches the disk; it must stay below every check.
      auto path = local_catalog_path(ctx.folders.data, user_id);
      if (!path) return std::move(path).take_error();
      if (auto stored = put_catalog_records(*path, "media_catalog", records); !stored) return std::move(stored).take_error();
      return Json(nullptr);
    });
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
}

// There is just one small record, so decoding and checks run directly in the coroutine and only
// the file work goes to the pool. Here the stats limits are checked before the member id.
asio::awaitable<CommandResult> store_local_folder_stats(AppContext& ctx, Json args) {
  auto stats = folder_stats_from_json(args["stats"]);
  if (!stats) co_return fail("invalid args `stats` for command `p2p_store_local_folder_stats`: " + stats.error());
  if (!valid_folder_stats(*stats)) co_return fail("invalid local folder stats");
  const auto user_id = args["userId"].get<std::string>();
  if (auto name = catalog_file_name(ctx.folders.data, user_id); !name) co_return std::move(name).take_error();
  // The folder id alone is the key, so each folder keeps only its latest stats.
  std::vector<CatalogRecord> records{{stats->folder_id, dump_json(folder_stats_json(*stats))}};
  try {
    co_return co_await run_blocking(ctx.runtime.blocking(), [&]() -> CommandResult {
      auto path = local_catalog_path(ctx.folders.data, user_id);
      if (!path) return std::move(path).take_error();
      if (auto stored = put_catalog_records(*path, "folder_stats", records); !stored) return std::move(stored).take_error();
      return Json(nullptr);
    });
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
}

}  // namespace

void register_catalog_store_commands(HandlerRegistry& registry) {
  registry.async("p2p_store_local_catalog", store_local_catalog);
  registry.async("p2p_store_local_folder_stats", store_local_folder_stats);
}

}  // namespace djt::library
