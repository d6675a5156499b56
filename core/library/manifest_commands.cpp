#include "library/manifest_commands.hpp"

#include <exception>

#include "library/manifest.hpp"

namespace djt::library {
namespace {

asio::awaitable<CommandResult> load_library_manifest(AppContext& ctx, Json args) {
  const auto user_id = args["userId"].get<std::string>();
  if (auto path = manifest_path(ctx.folders.data, user_id); !path) co_return std::move(path).take_error();
  Expected<std::vector<LibraryManifestEntry>> entries = std::vector<LibraryManifestEntry>{};
  try {
    entries = co_await run_blocking(ctx.runtime.blocking(), [&] { return read_manifest(ctx.folders.data, user_id); });
  } catch (const std::exception&) {
    // A read that could not run counts as a manifest that cannot be read: empty.
  }
  if (!entries) co_return std::move(entries).take_error();
  // The answer is written as text: a tree of a million entries would cost five times the file.
  Json result = co_await run_blocking(ctx.runtime.blocking(), [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*manifest_path(ctx.folders.data, user_id), ec);
    auto text = manifest_list_json(*entries, ec ? 0 : static_cast<std::size_t>(size));
    entries = std::vector<LibraryManifestEntry>{};
    return text;
  });
  co_return result;
}

asio::awaitable<CommandResult> save_library_manifest(AppContext& ctx, Json args) {
  const auto user_id = args["userId"].get<std::string>();
  Json list = std::move(args["entries"]);
  try {
    co_return co_await run_blocking(ctx.runtime.blocking(), [&]() -> CommandResult {
      // Every record is decoded first, as the bridge would before the handler runs; the save
      // then applies its own limits (the entry count among them).
      std::vector<LibraryManifestEntry> entries;
      entries.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto entry = manifest_entry_from_json(list[i]);
        if (!entry)
          return fail("invalid args `entries` for command `p2p_save_library_manifest`: entry " + std::to_string(i) +
                      ": " + entry.error());
        entries.push_back(std::move(*entry));
      }
      list = Json();  // the tree is no longer needed while the file is written
      if (auto saved = save_manifest(ctx.folders.data, user_id, entries); !saved) return std::move(saved).take_error();
      return Json(nullptr);
    });
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
}

}  // namespace

void register_manifest_commands(HandlerRegistry& registry) {
  registry.async("p2p_load_library_manifest", load_library_manifest);
  registry.async("p2p_save_library_manifest", save_library_manifest);
}

}  // namespace djt::library
