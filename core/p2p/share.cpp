// p2p_share_file: turns one of the member's media files into a ticket.
#include <filesystem>

#include "library/media_files.hpp"
#include "library/path_policy.hpp"
#include "p2p/download_names.hpp"
#include "p2p/handlers.hpp"
#include "p2p/hash_text.hpp"
#include "p2p/node.hpp"
#include "p2p/p2p_state.hpp"
#include "p2p/ticket.hpp"
#include "platform/runtime.hpp"

namespace djt::p2p {
namespace fs = std::filesystem;

// Cheap checks come first and the import last: the path is resolved and tested, its size read and
// the node looked up before any content goes into the store. File system work runs on the blocking
// pool, so the coroutine's thread is not held up by the disk.
asio::awaitable<CommandResult> p2p_share_file(AppContext& ctx, Json args) {
  const std::string path = args.at("path").get<std::string>();
  auto& pool = ctx.runtime.blocking();

  struct Resolved {
    fs::path canonical;
    bool regular = false;
  };
  // Starts as an error, so an exception swallowed below is reported as a failed task.
  Expected<Resolved> resolved = fail("background task failed");
  try {
    resolved = co_await run_blocking(pool, [&]() -> Expected<Resolved> {
      std::error_code ec;
      Resolved r;
      // Resolves symlinks and dot-dot parts, so the folder check further down judges where the
      // file really is. A path that does not exist fails here.
      r.canonical = fs::canonical(path, ec);
      if (ec) return fail(ec.message());
      // An error in this query leaves regular false, and the file is then refused as unsupported.
      r.regular = fs::is_regular_file(r.canonical, ec);
      return r;
    });
  } catch (...) {
  }
  if (!resolved) co_return std::move(resolved).take_error();
  const fs::path canonical = resolved->canonical;
  if (!resolved->regular || !library::audio_file(canonical))
    co_return fail("only supported audio or video files can be shared");
  if (!ctx.paths.root_containing(canonical)) co_return fail("file is outside the folders authorized by this DJ");

  Expected<std::uint64_t> size = fail("background task failed");
  try {
    size = co_await run_blocking(pool, [&]() -> Expected<std::uint64_t> {
      std::error_code ec;
      auto n = fs::file_size(canonical, ec);
      if (ec) return fail(ec.message());
      return static_cast<std::uint64_t>(n);
    });
  } catch (...) {
  }
  if (!size) co_return std::move(size).take_error();

  // The shared pointer keeps the service and its store alive through the import, even if the state
  // lets go of it meanwhile. It is empty when the node was not started.
  auto service = co_await running_service(ctx.p2p);
  if (!service) co_return fail("P2P service is not running");

  Expected<ImportedBlob> imported = fail("background task failed");
  try {
    imported = co_await run_blocking(pool, [&] { return service->store().import_file(canonical); });
  } catch (...) {
  }
  if (!imported) co_return std::move(imported).take_error();

  const std::string ticket = ticket_text(Ticket{service->node_id(), imported->hash, BlobFormat::raw});
  const std::string name = canonical.filename().native();
  // A POSIX file name can hold arbitrary bytes, but JSON text has to be valid UTF-8.
  if (name.empty() || !valid_utf8(name)) co_return fail("invalid file name");
  co_return Json{{"ticket", ticket}, {"fileName", name}, {"bytes", *size}, {"blake3", hash_text(imported->hash)}};
}

}  // namespace djt::p2p
