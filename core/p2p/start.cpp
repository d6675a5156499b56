// p2p_start: starts the node once and reports it ever after.
#include <filesystem>

#include "p2p/handlers.hpp"
#include "p2p/hash_text.hpp"
#include "p2p/identity.hpp"
#include "p2p/node.hpp"
#include "p2p/p2p_state.hpp"
#include "platform/runtime.hpp"

namespace djt::p2p {
namespace fs = std::filesystem;

namespace {
Json p2p_info(const P2pService& service) {
  return Json{{"endpointId", service.node_id().to_hex()},
              {"maxWaiting", MAX_WAITING_DOWNLOADS},
              {"maxActive", MAX_ACTIVE_DOWNLOADS}};
}
}  // namespace

// Waits for a start in progress to finish, then copies the pointer; the permit goes back on
// return. The result is null if no start has succeeded.
asio::awaitable<std::shared_ptr<P2pService>> running_service(P2pState& state) {
  auto permit = co_await state.service_lock.acquire();
  co_return state.service;
}

asio::awaitable<CommandResult> p2p_start(AppContext& ctx, Json) {
  auto& state = ctx.p2p;
  // Held for the whole start: concurrent calls run one after another.
  auto permit = co_await state.service_lock.acquire();
  // A repeated call gets the same answer as the first and touches neither the disk nor the
  // network.
  if (state.service) co_return p2p_info(*state.service);

  const fs::path dir = ctx.folders.data / "p2p";
  Expected<void> made = fail("background task failed");
  try {
    made = co_await run_blocking(ctx.runtime.blocking(), [&]() -> Expected<void> {
      std::error_code ec;
      // A directory that already exists is not an error. It has to be there before the identity
      // key and the blob folder inside it are used.
      fs::create_directories(dir, ec);
      if (ec) return fail(ec.message());
      return {};
    });
  } catch (...) {
  }
  if (!made) co_return std::move(made).take_error();

  Expected<SecretKey> key = fail("background task failed");
  try {
    key = co_await run_blocking(ctx.runtime.blocking(), [&] { return load_secret_key(dir / "identity.key"); });
  } catch (...) {
  }
  if (!key) co_return std::move(key).take_error();

  // The endpoint runs on the worker threads, while opening the store goes to the blocking pool.
  auto service = co_await P2pService::start(ctx.runtime.workers().get_executor(), ctx.runtime.blocking(), *key,
                                            dir / "blobs");
  if (!service) co_return std::move(service).take_error();
  // Stored only after everything succeeded, so a failed start leaves the state empty and a later
  // call tries again from the beginning.
  state.service = std::move(*service);
  co_return p2p_info(*state.service);
}

}  // namespace djt::p2p
