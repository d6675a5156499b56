#pragma once
// One bidirectional byte stream between two nodes, as the blob protocol needs it. The peer
// transport's streams are adapted to it; tests use a local socket pair.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "platform/expected.hpp"

namespace djt::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // 0 means the peer finished its side.
  virtual boost::asio::awaitable<Expected<std::size_t>> read_some(std::span<std::byte> buffer) = 0;
  virtual boost::asio::awaitable<Expected<void>> write(std::span<const std::byte> data) = 0;
  // Ends our sending side.
  virtual boost::asio::awaitable<Expected<void>> finish() = 0;
  // Aborts both directions at once; pending operations fail. Callable from any thread.
  virtual void reset() = 0;
};

}  // namespace djt::p2p
