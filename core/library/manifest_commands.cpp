#include "library/manifest_commands.hpp"

#include <exception>
#include <memory>
#include <span>

#include "library/cloud_id.hpp"
#include "library/manifest.hpp"
#include "library/manifest_passages.hpp"

namespace djt::library {
namespace {

// The largest page or piece the page may ask for; the page itself uses a few thousand.
constexpr std::uint64_t kMaxPage = 100'000;

// `page` of a load ({id, offset, limit}) or `part` of a save ({id, index, last}).
struct Passage {
  std::string key;  // member id, a line feed, the page's id for the passage
  std::uint64_t position = 0;  // a load's offset; a save's piece index
  std::uint64_t limit = 0;     // a load's page size
  bool last = false;           // a save's last piece
};

Expected<Passage> passage_of(const std::string& command, const std::string& arg, const Json& value,
                             const std::string& user_id, bool load) {
  const auto wrong = [&](const std::string& why) {
    return fail("invalid args `" + arg + "` for command `" + command + "`: " + why);
  };
  const auto count = [](const Json& v, std::uint64_t max) {
    const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    return whole && v.get<std::uint64_t>() <= max;
  };
  Passage passage;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string() || !is_cloud_id(id->get_ref<const std::string&>()))
    return wrong("`id` must be 1 to 64 letters, digits or \"-\"");
  passage.key = user_id + "\n" + id->get<std::string>();
  const auto position = value.find(load ? "offset" : "index");
  if (position == value.end() || !count(*position, kMaxManifestEntries))
    return wrong(load ? "`offset` must be a count of entries" : "`index` must be a count of pieces");
  passage.position = position->get<std::uint64_t>();
  if (load) {
    const auto limit = value.find("limit");
    if (limit == value.end() || !count(*limit, kMaxPage) || limit->get<std::uint64_t>() == 0)
      return wrong("`limit` must be 1 to " + std::to_string(kMaxPage));
    passage.limit = limit->get<std::uint64_t>();
  } else {
    const auto last = value.find("last");
    if (last == value.end() || !last->is_boolean()) return wrong("`last` must be a boolean");
    passage.last = last->get<bool>();
  }
  return passage;
}

asio::awaitable<CommandResult> answer_list(AppContext& ctx, std::vector<LibraryManifestEntry> entries,
                                           std::size_t size_hint) {
  // The answer is written as text: a tree of a million entries would cost five times the file.
  co_return co_await run_blocking(ctx.runtime.blocking(), [&] {
    auto text = manifest_list_json(entries, size_hint);
    entries = std::vector<LibraryManifestEntry>{};
    return text;
  });
}

asio::awaitable<CommandResult> load_library_manifest(AppContext& ctx, Json args,
                                                     std::shared_ptr<ManifestPassages> passages) {
  const auto user_id = args["userId"].get<std::string>();
  std::optional<Passage> page;
  if (args.contains("page") && !args["page"].is_null()) {
    auto read = passage_of("p2p_load_library_manifest", "page", args["page"], user_id, true);
    if (!read) co_return std::move(read).take_error();
    page = std::move(*read);
  }
  if (auto path = manifest_path(ctx.folders.data, user_id); !path) co_return std::move(path).take_error();
  // Later pages come from the snapshot the first one took, so a save in between cannot mix
  // two lists in one load.
  if (page && page->position > 0) {
    auto slice = passages->page(page->key, page->position, page->limit, ManifestPassages::Clock::now());
    if (!slice) co_return fail("manifest page out of order");
    auto list = std::move(*slice);
    co_return co_await answer_list(ctx, std::move(list), 0);
  }
  Expected<std::vector<LibraryManifestEntry>> entries = std::vector<LibraryManifestEntry>{};
  try {
    entries = co_await run_blocking(ctx.runtime.blocking(), [&] { return read_manifest(ctx.folders.data, user_id); });
  } catch (const std::exception&) {
    // A read that could not run counts as a manifest that cannot be read: empty.
  }
  if (!entries) co_return std::move(entries).take_error();
  if (page) {
    passages->keep_snapshot(page->key, std::move(*entries), ManifestPassages::Clock::now());
    auto slice = passages->page(page->key, 0, page->limit, ManifestPassages::Clock::now());
    std::vector<LibraryManifestEntry> list;
    if (slice) list = std::move(*slice);
    co_return co_await answer_list(ctx, std::move(list), 0);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(*manifest_path(ctx.folders.data, user_id), ec);
  auto list = std::move(*entries);
  co_return co_await answer_list(ctx, std::move(list), ec ? 0 : static_cast<std::size_t>(size));
}

asio::awaitable<CommandResult> save_library_manifest(AppContext& ctx, Json args,
                                                     std::shared_ptr<ManifestPassages> passages) {
  const auto user_id = args["userId"].get<std::string>();
  Json list = std::move(args["entries"]);
  std::optional<Passage> part;
  if (args.contains("part") && !args["part"].is_null()) {
    auto read = passage_of("p2p_save_library_manifest", "part", args["part"], user_id, false);
    if (!read) co_return std::move(read).take_error();
    part = std::move(*read);
  }
  try {
    co_return co_await run_blocking(ctx.runtime.blocking(), [&]() -> CommandResult {
      // Every record is decoded first, as the bridge would before the handler runs; the save
      // then applies its own limits (the entry count among them).
      std::vector<LibraryManifestEntry> entries;
      entries.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto entry = manifest_entry_from_json(list[i]);
        if (!entry) {
          if (part) passages->drop(part->key);
          return fail("invalid args `entries` for command `p2p_save_library_manifest`: entry " + std::to_string(i) +
                      ": " + entry.error());
        }
        entries.push_back(std::move(*entry));
      }
      list = Json();  // the tree is no longer needed while the file is written
      if (part) {
        // A piece is checked as it comes, so a broken save fails at its first bad piece and
        // nothing is written.
        bool valid = entries.size() <= kMaxManifestEntries;
        for (const auto& entry : entries) valid = valid && valid_manifest_entry(entry);
        if (valid) {
          if (auto path = manifest_path(ctx.folders.data, user_id); !path) {
            passages->drop(part->key);
            return std::move(path).take_error();
          }
        }
        const auto outcome = valid ? passages->add_piece(part->key, part->position, std::move(entries),
                                                         ManifestPassages::Clock::now())
                                   : ManifestPassages::PieceOutcome::too_many;
        if (outcome == ManifestPassages::PieceOutcome::out_of_order) return fail("manifest save out of order");
        if (outcome != ManifestPassages::PieceOutcome::kept) {
          passages->drop(part->key);
          return fail("invalid library manifest");
        }
        if (!part->last) return Json(nullptr);
        entries = passages->take(part->key);
      }
      if (auto saved = save_manifest(ctx.folders.data, user_id, entries); !saved) return std::move(saved).take_error();
      return Json(nullptr);
    });
  } catch (const std::exception& error) {
    if (part) passages->drop(part->key);
    co_return fail(error.what());
  }
}

}  // namespace

void register_manifest_commands(HandlerRegistry& registry) {
  auto passages = std::make_shared<ManifestPassages>();
  registry.async("p2p_load_library_manifest", [passages](AppContext& ctx, Json args) {
    return load_library_manifest(ctx, std::move(args), passages);
  });
  registry.async("p2p_save_library_manifest", [passages](AppContext& ctx, Json args) {
    return save_library_manifest(ctx, std::move(args), passages);
  });
}

}  // namespace djt::library
