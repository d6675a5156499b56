#pragma once
// The running peer node (at most one per process): the QUIC endpoint with the blob
// protocol's accept handler, and the blob store it serves from and downloads into.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "p2p/blob_store.hpp"
#include "p2p/byte_stream.hpp"
#include "p2p/identity.hpp"
#include "platform/fifo_semaphore.hpp"

namespace djt::net {
class Endpoint;
}

namespace djt::p2p {

class P2pService {
 public:
  // Binds the endpoint with `secret`, opens the store (on `pool`) and starts serving.
  static boost::asio::awaitable<Expected<std::shared_ptr<P2pService>>> start(
      boost::asio::any_io_executor executor, boost::asio::thread_pool& pool, const SecretKey& secret,
      const std::filesystem::path& blobs_root);
  ~P2pService();

  [[nodiscard]] const NodeId& node_id() const noexcept { return node_id_; }
  [[nodiscard]] BlobStore& store() noexcept { return *store_; }
  [[nodiscard]] boost::asio::thread_pool* blocking_pool() const noexcept { return pool_; }
  // A blob-protocol stream to `node`, found by its id alone.
  boost::asio::awaitable<Expected<std::unique_ptr<ByteStream>>> open_blob_stream(const NodeId& node);
  // Downloads of the same blob take turns.
  [[nodiscard]] std::shared_ptr<FifoSemaphore> blob_turn(const Cv& hash);
  // Blob fetches still running (a cancelled download's fetch ends a moment after it).
  [[nodiscard]] unsigned fetches() const noexcept { return fetches_.load(); }
  struct FetchRunning {
    std::atomic<unsigned>& count;
    explicit FetchRunning(P2pService& s) : count(s.fetches_) { ++count; }
    ~FetchRunning() { --count; }
  };
  // Ends the node for good: every peer is sent a QUIC close, the socket shuts (waiting at
  // most `limit`; from a thread outside the workers). The store closes with the last task
  // that holds it.
  void stop(std::chrono::milliseconds limit);

 private:
  P2pService() = default;
  NodeId node_id_{};
  std::shared_ptr<net::Endpoint> endpoint_;
  std::shared_ptr<BlobStore> store_;
  boost::asio::thread_pool* pool_ = nullptr;
  std::mutex turns_mutex_;
  std::map<Cv, std::weak_ptr<FifoSemaphore>> turns_;
  std::atomic<unsigned> fetches_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace djt::p2p
