// Builds without the peer transport: the node cannot start, and says so.
#include "p2p/node.hpp"

namespace djt::p2p {

namespace {
constexpr const char* kNoTransport = "peer-to-peer transport is not available in this build";
}

// Being a coroutine, it delivers the failure when awaited, just as a real failed start would.
boost::asio::awaitable<Expected<std::shared_ptr<P2pService>>> P2pService::start(
    boost::asio::any_io_executor, boost::asio::thread_pool&, const SecretKey&, const std::filesystem::path&) {
  co_return fail(kNoTransport);
}

P2pService::~P2pService() = default;

boost::asio::awaitable<Expected<std::unique_ptr<ByteStream>>> P2pService::open_blob_stream(const NodeId&) {
  co_return fail(kNoTransport);
}

// Every call gets its own free semaphore, so callers never wait for each other here.
std::shared_ptr<FifoSemaphore> P2pService::blob_turn(const Cv&) { return std::make_shared<FifoSemaphore>(1); }

// Nothing to end, since start never hands out a service.
void P2pService::stop(std::chrono::milliseconds) {}

}  // namespace djt::p2p
