// p2p_download_file and p2p_cancel_download: the queue (20 waiting, 3 active, permits in
// request order), the transfer registry with its cancel signals, and the download itself.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <filesystem>
#include <random>

#include "library/path_policy.hpp"
#include "p2p/blob_protocol.hpp"
#include "p2p/download_names.hpp"
#include "p2p/file_hash.hpp"
#include "p2p/handlers.hpp"
#include "p2p/hash_text.hpp"
#include "p2p/node.hpp"
#include "p2p/p2p_state.hpp"
#include "p2p/ticket.hpp"
#include "platform/runtime.hpp"

namespace djt::p2p {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelled = "transfer cancelled";

struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

void emit_progress(AppContext& ctx, const std::string& id, const char* phase, std::uint64_t received,
                   std::optional<std::uint64_t> total) {
  ctx.events.emit("djt-transfer-progress",
                  Json{{"transferId", id},
                       {"phase", phase},
                       {"receivedBytes", received},
                       {"totalBytes", total ? Json(*total) : Json(nullptr)},
                       {"waiting", ctx.p2p.waiting_count.load()},
                       {"active", ctx.p2p.active_count.load()}});
}

// Whether a cancel goes before another event ready at the same time (P2pState::cancel_first).
bool cancel_first(const P2pState& state) {
  if (state.cancel_first) return state.cancel_first();
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng() & 1;
}

// One blob fetch running beside the command: it reports progress items and its end
// through `wake`, and stops at `stop` (the stream is reset to end a pending read).
struct FetchJob {
  std::shared_ptr<AsyncNotify> wake;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::deque<FetchProgress> items;  // consecutive progress items are merged
  std::optional<Expected<void>> result;
  ByteStream* stream = nullptr;

  void push(const FetchProgress& p) {
    {
      std::lock_guard lock(mutex);
      if (p.kind == FetchProgress::progress && !items.empty() && items.back().kind == FetchProgress::progress)
        items.back().value = std::max(items.back().value, p.value);
      else
        items.push_back(p);
    }
    wake->notify();
  }
  void end(Expected<void> r) {
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
    }
    wake->notify();
  }
  void cancel() {
    stop = true;
    std::lock_guard lock(mutex);
    if (stream) stream->reset();
  }
};

asio::awaitable<void> run_fetch(std::shared_ptr<FetchJob> job, std::shared_ptr<P2pService> service,
                                std::shared_ptr<FifoSemaphore> turn, NodeId node, Cv hash) {
  P2pService::FetchRunning running(*service);
  // Downloads of one blob take turns; a cancelled one may still hold the turn briefly.
  auto permit = co_await turn->acquire();
  if (job->stop) co_return job->end(fail(kCancelled));
  auto stream = co_await service->open_blob_stream(node);
  if (!stream) co_return job->end(std::move(stream).take_error());
  {
    std::lock_guard lock(job->mutex);
    job->stream = stream->get();
  }
  if (job->stop) (*stream)->reset();
  Expected<void> result = fail("background task failed");
  auto* pool = service->blocking_pool();
  try {
    auto partial = co_await run_blocking(*pool, [&] { return service->store().partial(hash); });
    if (!partial) {
      result = std::move(partial).take_error();
    } else {
      result = co_await fetch_blob(**stream, **partial, *pool, [&](const FetchProgress& p) { job->push(p); },
                                   job->stop);
      co_await run_blocking(*pool, [&] { partial->reset(); });
    }
  } catch (...) {
  }
  {
    std::lock_guard lock(job->mutex);
    job->stream = nullptr;
  }
  if (job->stop && !result) result = fail(kCancelled);
  job->end(std::move(result));
}

// The copy out of the store that follows the fetch (DownloadExport), one step at a time on
// the blocking pool. Shared with the step in flight, which may outlive the command.
struct FollowingExport {
  std::unique_ptr<DownloadExport> out;
  std::atomic<bool> busy{false};
  std::atomic<bool> failed{false};
};

// Copies up to `upto` in the background; `wake` hears when the step is done.
void follow_to(AppContext& ctx, std::shared_ptr<FollowingExport> follow, std::uint64_t upto,
               std::shared_ptr<AsyncNotify> wake) {
  follow->busy = true;
  asio::co_spawn(
      ctx.runtime.workers(),
      [follow, upto, wake, pool = &ctx.runtime.blocking()]() -> asio::awaitable<void> {
        bool copied = false;
        try {
          auto step = co_await run_blocking(*pool, [&] { return follow->out->copy_to(upto); });
          copied = static_cast<bool>(step);
        } catch (...) {
        }
        if (!copied) follow->failed = true;
        follow->busy = false;
        wake->notify();
      },
      asio::detached);
}

template <class Job>
asio::awaitable<Expected<std::invoke_result_t<Job>>> blocking(AppContext& ctx, Job job) {
  try {
    co_return co_await run_blocking(ctx.runtime.blocking(), std::move(job));
  } catch (...) {
    co_return fail("background task failed");
  }
}

// The work done while holding a slot.
asio::awaitable<CommandResult> download_inner(AppContext& ctx, const std::string& id, const std::string& ticket_str,
                                              const std::string& file_name, WatchedBool::Receiver& cancel,
                                              const std::shared_ptr<AsyncNotify>& wake) {
  auto ticket = parse_ticket(ticket_str);
  if (!ticket) co_return fail("invalid P2P ticket");
  auto root = ctx.paths.download_root();
  if (!root) co_return fail("download folder has not been configured");
  const std::string hash = hash_text(ticket->hash);
  auto name = downloaded_file_name(file_name, hash);
  if (!name) co_return std::move(name).take_error();
  const fs::path target = *root / *name;

  auto finish = [&](std::uint64_t size) -> asio::awaitable<CommandResult> {
    auto sha = co_await blocking(ctx, [&] { return sha256_file(target); });
    if (!sha) co_return std::move(sha).take_error();
    if (!*sha) co_return std::move(*sha).take_error();
    co_return Json{{"path", target.string()}, {"bytes", size}, {"sha256", **sha}, {"blake3", hash}};
  };
  auto size_of = [&]() -> asio::awaitable<Expected<std::uint64_t>> {
    auto r = co_await blocking(ctx, [&]() -> Expected<std::uint64_t> {
      std::error_code ec;
      auto n = fs::file_size(target, ec);
      if (ec) return fail(ec.message());
      return static_cast<std::uint64_t>(n);
    });
    if (!r) co_return std::move(r).take_error();
    co_return std::move(*r);
  };

  // A file already there is accepted only with the ticket's content, and then costs no
  // transfer at all (no node needed either).
  auto exists = co_await blocking(ctx, [&] {
    std::error_code ec;
    return fs::exists(target, ec);
  });
  if (exists && *exists) {
    auto b3 = co_await blocking(ctx, [&] { return blake3_file(target); });
    if (!b3) co_return std::move(b3).take_error();
    if (!*b3) co_return std::move(*b3).take_error();
    if (**b3 != hash) co_return fail("the existing download is damaged; move it aside and retry");
    auto size = co_await size_of();
    if (!size) co_return std::move(size).take_error();
    emit_progress(ctx, id, "completed", *size, *size);
    co_return co_await finish(*size);
  }

  auto service = co_await running_service(ctx.p2p);
  if (!service) co_return fail("P2P service is not running");

  // A cancel recorded before the fetch begins (it may have landed as the slot was granted)
  // ends the download here: the member has already been told it is cancelled.
  if (cancel.value()) co_return fail(kCancelled);

  Progress progress;
  std::shared_ptr<FollowingExport> follow;
  auto stored = co_await blocking(ctx, [&] { return service->store().complete_size(ticket->hash); });
  if (stored && *stored) {
    // Already complete in the store: nothing to fetch, but "verifying" still tells the size.
    progress.received = **stored;
    progress.total = **stored;
  } else {
    auto job = std::make_shared<FetchJob>();
    job->wake = wake;
    asio::co_spawn(ctx.runtime.workers(),
                   run_fetch(job, service, service->blob_turn(ticket->hash), ticket->node, ticket->hash),
                   asio::detached);
    for (;;) {
      co_await wake->wait();
      std::deque<FetchProgress> items;
      std::optional<Expected<void>> result;
      {
        std::lock_guard lock(job->mutex);
        items.swap(job->items);
        result = std::move(job->result);
        job->result.reset();
      }
      const bool cancelled = cancel.value();
      // Progress and cancellation both ready: either may go first.
      if (cancelled && (items.empty() || cancel_first(ctx.p2p))) {
        job->cancel();
        co_return fail(kCancelled);
      }
      for (auto& item : items) {
        if (item.kind == FetchProgress::found) progress.total = item.value;
        else progress.received = std::max(progress.received, item.value);
        emit_progress(ctx, id, "downloading", progress.received, progress.total);
      }
      if (cancelled) {
        job->cancel();
        co_return fail(kCancelled);
      }
      if (result) {
        if (!*result) co_return std::move(*result).take_error();
        break;
      }
      // Everything below the verified offset is held: copy it out while the rest arrives.
      if (!follow && progress.received > 0) {
        follow = std::make_shared<FollowingExport>();
        auto begun = co_await blocking(ctx, [&] { return service->store().begin_export(ticket->hash); });
        if (begun && *begun) follow->out = std::move(**begun);
        else follow->failed = true;
      }
      if (follow && !follow->failed && !follow->busy && progress.received > follow->out->copied())
        follow_to(ctx, follow, progress.received, wake);
    }
    while (follow && follow->busy) co_await wake->wait();
  }

  if (cancel.value()) co_return fail(kCancelled);
  emit_progress(ctx, id, "verifying", progress.received, progress.total);
  if (follow && !follow->failed && progress.total) {
    auto sha = co_await blocking(ctx, [&] { return follow->out->finish(*progress.total, target); });
    if (sha && *sha) {
      auto size = co_await size_of();
      if (!size) co_return std::move(size).take_error();
      emit_progress(ctx, id, "completed", *size, *size);
      co_return Json{{"path", target.string()}, {"bytes", *size}, {"sha256", **sha}, {"blake3", hash}};
    }
    // Not on the store's file system, or the copy broke off: the usual export below.
  }
  auto exported = co_await blocking(ctx, [&] { return service->store().export_to(ticket->hash, target); });
  if (!exported) co_return std::move(exported).take_error();
  if (!*exported) co_return std::move(*exported).take_error();
  auto sha = co_await blocking(ctx, [&] { return sha256_file(target); });
  if (!sha) co_return std::move(sha).take_error();
  if (!*sha) co_return std::move(*sha).take_error();
  auto size = co_await size_of();
  if (!size) co_return std::move(size).take_error();
  emit_progress(ctx, id, "completed", *size, *size);
  co_return Json{{"path", target.string()}, {"bytes", *size}, {"sha256", **sha}, {"blake3", hash}};
}

}  // namespace

asio::awaitable<CommandResult> p2p_download_file(AppContext& ctx, Json args) {
  auto& state = ctx.p2p;
  const std::string id = args.at("transferId").get<std::string>();
  const std::string ticket = args.at("ticket").get<std::string>();
  const std::string file_name = args.at("fileName").get<std::string>();
  if (id.empty() || id.size() > 128 || !safe_file_name(file_name)) co_return fail("invalid transfer request");

  auto [sender, receiver] = WatchedBool::make(false);
  {
    std::lock_guard lock(state.transfers_lock);
    if (state.transfers.count(id)) co_return fail("transfer is already active");
    state.transfers.emplace(id, std::make_shared<WatchedBool::Sender>(std::move(sender)));
  }
  auto unregister = [&] {
    std::lock_guard lock(state.transfers_lock);
    state.transfers.erase(id);
  };

  // Reserve a waiting place; compare-and-swap so that no more than the limit is ever taken.
  unsigned waiting = state.waiting_count.load();
  do {
    if (waiting >= MAX_WAITING_DOWNLOADS) {
      unregister();
      co_return fail("download queue is full (" + std::to_string(MAX_WAITING_DOWNLOADS) + " waiting files)");
    }
  } while (!state.waiting_count.compare_exchange_weak(waiting, waiting + 1));

  auto wake = std::make_shared<AsyncNotify>();
  receiver.watch(wake);
  FifoSemaphore::Permit permit;
  {
    auto place = state.download_slots.enqueue(wake);
    // Announced once it holds its place: downloads started one after another, each once the
    // previous one was announced, run in that order.
    emit_progress(ctx, id, "queued", 0, std::nullopt);
    for (;;) {
      bool granted = place.granted();
      bool cancelled = receiver.take_change() && receiver.value();
      if (cancelled && (!granted || cancel_first(state))) {
        state.waiting_count.fetch_sub(1);
        unregister();
        co_return fail(kCancelled);  // leaving the queue hands a granted permit on
      }
      if (granted) {
        permit = place.take();
        break;
      }
      co_await wake->wait();
    }
  }
  state.waiting_count.fetch_sub(1);
  state.active_count.fetch_add(1);

  CommandResult result = fail("background task failed");
  try {
    result = co_await download_inner(ctx, id, ticket, file_name, receiver, wake);
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  state.active_count.fetch_sub(1);
  permit.release();
  unregister();
  co_return result;
}

asio::awaitable<CommandResult> p2p_cancel_download(AppContext& ctx, Json args) {
  auto& state = ctx.p2p;
  const std::string id = args.at("transferId").get<std::string>();
  if (id.empty() || id.size() > 128) co_return fail("invalid transfer id");
  std::shared_ptr<WatchedBool::Sender> sender;
  {
    std::lock_guard lock(state.transfers_lock);
    auto it = state.transfers.find(id);
    if (it != state.transfers.end()) sender = it->second;
  }
  if (!sender) co_return Json(false);
  if (!sender->send(true)) co_return fail("transfer already stopped");
  emit_progress(ctx, id, "cancelled", 0, std::nullopt);
  co_return Json(true);
}

}  // namespace djt::p2p
