/*
 * Runs the peer node on top of the QUIC endpoint. Starting binds the endpoint, opens the blob
 * store on the blocking pool and registers a handler that serves each incoming stream in its own
 * coroutine. Outgoing streams are opened on a fresh connect call and wrapped in the same NetStream
 * adapter, so the blob protocol sees one interface in both directions. Stopping is one-way and
 * guarded by an atomic flag.
 */
#include "p2p/node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/blob_protocol.hpp"
#include "p2p/net/endpoint.hpp"
#include "platform/runtime.hpp"

namespace djt::p2p {
namespace {

// The transport's streams, as the blob protocol sees them. Holds the connection open.
class NetStream final : public ByteStream {
 public:
  NetStream(net::Connection connection, net::Stream stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::byte> buffer) override {
    co_return co_await stream_.read_some(buffer);
  }
  asio::awaitable<Expected<void>> write(std::span<const std::byte> data) override {
    co_return co_await stream_.write(data);
  }
  asio::awaitable<Expected<void>> finish() override { co_return co_await stream_.finish(); }
  // Gives up the connection as well as the stream, so nothing further can be exchanged through
  // this object.
  void reset() override {
    stream_.reset(1);
    connection_.close(1);
  }

 private:
  net::Connection connection_;
  net::Stream stream_;
};

// Runs detached, so the arguments are taken by value and live in the coroutine frame. The shared
// store pointer keeps the store open until the request ends; the pool is a plain pointer and must
// outlive it.
asio::awaitable<void> serve_stream(net::Connection connection, net::Stream stream, std::shared_ptr<BlobStore> store,
                                   asio::thread_pool* pool) {
  NetStream s(std::move(connection), std::move(stream));
  co_await serve_blob_request(s, *store, *pool);
}

}  // namespace

asio::awaitable<Expected<std::shared_ptr<P2pService>>> P2pService::start(asio::any_io_executor executor,
                                                                         asio::thread_pool& pool,
                                                                         const SecretKey& secret,
                                                                         const std::filesystem::path& blobs_root) {
  net::EndpointOptions options;
  auto endpoint = co_await net::Endpoint::bind(executor, secret, std::move(options));
  if (!endpoint) co_return std::move(endpoint).take_error();
  // Seeded with an error so that an exception from the pool, swallowed below, still leaves a
  // failure to return.
  Expected<std::unique_ptr<BlobStore>> store = fail("background task failed");
  try {
    store = co_await run_blocking(pool, [&] { return BlobStore::open(blobs_root, blobs_root / "blobs.db"); });
  } catch (...) {
  }
  // The endpoint is already bound by now, so it is closed before the store's error is returned.
  if (!store) {
    (*endpoint)->close();
    co_return std::move(store).take_error();
  }
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<P2pService> service(new P2pService());
  service->endpoint_ = std::move(*endpoint);
  service->store_ = std::move(*store);
  service->pool_ = &pool;
  service->node_id_ = service->endpoint_->node_id();
  // The handler captures the store and the pool, not the service: the service owns the endpoint,
  // and a handler owning the service could keep both alive forever.
  std::shared_ptr<BlobStore> served = service->store_;
  asio::thread_pool* blocking = &pool;
  service->endpoint_->accept(kBlobAlpn, [served, blocking](net::Connection connection) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each stream is spawned separately, so a slow request does not hold up the next accept. The
    // loop ends when accept_stream reports an error.
    for (;;) {
      auto stream = co_await connection.accept_stream();
      if (!stream) co_return;
      asio::co_spawn(ex, serve_stream(connection, std::move(*stream), served, blocking), asio::detached);
    }
  });
  co_return service;
}

P2pService::~P2pService() {
  // After stop() the workers may be gone: nothing more is posted to them.
  if (endpoint_ && !stopped_) endpoint_->close();
}

void P2pService::stop(std::chrono::milliseconds limit) {
  // The exchange lets only the first caller close the endpoint; later calls return at once without
  // waiting for that close to finish.
  if (!stopped_.exchange(true)) endpoint_->close_and_wait(limit);
}

asio::awaitable<Expected<std::unique_ptr<ByteStream>>> P2pService::open_blob_stream(const NodeId& node) {
  auto connection = co_await endpoint_->connect(node, kBlobAlpn);
  if (!connection) co_return std::move(connection).take_error();
  auto stream = co_await connection->open_stream();
  if (!stream) co_return std::move(stream).take_error();
  co_return std::unique_ptr<ByteStream>(std::make_unique<NetStream>(std::move(*connection), std::move(*stream)));
}

// Callers asking for the same hash share a one-permit semaphore for as long as someone holds its
// pointer. The map keeps only weak pointers, so a caller must hold on to the returned pointer for
// its whole turn; once the last one is dropped, the next call sweeps the dead entry and makes a
// new semaphore.
std::shared_ptr<FifoSemaphore> P2pService::blob_turn(const Cv& hash) {
  std::lock_guard lock(turns_mutex_);
  std::erase_if(turns_, [](auto& entry) { return entry.second.expired(); });
  auto& slot = turns_[hash];
  auto turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<FifoSemaphore>(1);
    slot = turn;
  }
  return turn;
}

}  // namespace djt::p2p
