#pragma once
// The blob protocol, one request per stream. The downloader sends the hash and the group
// ranges it lacks, then finishes its side; the provider answers a status byte, the blob's
// size (u64, little endian) and then, in verified-streaming order, each parent pair (64
// bytes) and each group's bytes. The downloader checks every node against the root before
// anything is written, and cuts the provider off at the first mismatch.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "p2p/blob_store.hpp"
#include "p2p/byte_stream.hpp"

namespace djt::p2p {

inline constexpr const char* kBlobAlpn = "djt/blobs/1";

// Serves one request from `store`. Disk work runs on `pool`.
boost::asio::awaitable<void> serve_blob_request(ByteStream& stream, BlobStore& store, boost::asio::thread_pool& pool);

struct FetchProgress {
  enum Kind { found, progress } kind;
  std::uint64_t value;  // found: the size; progress: bytes verified up to this offset
};

// Fetches what `partial` lacks of its blob. `on_progress` runs on the calling executor.
// `stop` ends the fetch at its next step (reset the stream too, to end a pending read).
boost::asio::awaitable<Expected<void>> fetch_blob(ByteStream& stream, PartialBlob& partial,
                                                  boost::asio::thread_pool& pool,
                                                  const std::function<void(const FetchProgress&)>& on_progress,
                                                  const std::atomic<bool>& stop);

inline constexpr const char* kProviderMismatch =
    "the other node sent data that does not match the file's hash; the download was stopped";

}  // namespace djt::p2p
