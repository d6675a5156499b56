#pragma once
// What the blob protocol targets share: a byte stream over memory (the input arrives in
// small reads, what is written is kept), a provider's store holding one blob, and a way to
// run one coroutine to its end on the calling thread.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/blob_protocol.hpp"
#include "p2p/blob_store.hpp"

namespace djt::fuzz {

class MemoryStream final : public p2p::ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> input) : in_(std::move(input)) {}
  boost::asio::awaitable<Expected<std::size_t>> read_some(std::span<std::byte> buffer) override {
    if (reset_) co_return fail("stream reset");
    // Odd-sized reads, so that items straddle them.
    const std::size_t n = std::min({buffer.size(), in_.size() - at_, std::size_t{4093}});
    if (n > 0) std::memcpy(buffer.data(), in_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  boost::asio::awaitable<Expected<void>> write(std::span<const std::byte> data) override {
    if (reset_ || finished_) co_return fail("stream closed");
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    out.insert(out.end(), p, p + data.size());
    co_return Expected<void>{};
  }
  boost::asio::awaitable<Expected<void>> finish() override {
    finished_ = true;
    co_return Expected<void>{};
  }
  void reset() override { reset_ = true; }

  std::vector<std::uint8_t> out;
  [[nodiscard]] bool was_reset() const { return reset_; }
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  std::vector<std::uint8_t> in_;
  std::size_t at_ = 0;
  bool reset_ = false, finished_ = false;
};

// A private folder in memory when the system has one.
inline std::filesystem::path scratch(const char* name) {
  std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  auto dir = base / ("djt-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The blob every provider holds: a little over two groups, so answers carry parents and a
// short last group.
struct Provider {
  std::filesystem::path dir = scratch("provider");
  std::vector<std::uint8_t> content;
  std::unique_ptr<p2p::BlobStore> store;
  p2p::ImportedBlob blob;
  Provider() {
    content.resize(2 * p2p::kGroupLen + 1000);
    std::uint32_t x = 12345;
    for (auto& c : content) c = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    std::ofstream(dir / "track.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    auto s = p2p::BlobStore::open(dir / "blobs", dir / "blobs.db");
    if (!s) std::abort();
    store = std::move(*s);
    auto b = store->import_file(dir / "track.mp3");
    if (!b) std::abort();
    blob = *b;
  }
  ~Provider() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

inline Provider& provider() {
  static Provider p;
  return p;
}

inline boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool p(1);
  return p;
}

template <class T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
                        boost::asio::detached);
  io.run();
  if (!result) std::abort();
  return std::move(*result);
}

// The request a downloader sends for the provider's blob, for `ranges` of groups.
inline std::vector<std::uint8_t> request_for(const p2p::Cv& hash, const std::vector<p2p::GroupRange>& ranges) {
  std::vector<std::uint8_t> r{1};
  r.insert(r.end(), hash.begin(), hash.end());
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(ranges.size() >> (8 * i)));
  for (const auto& g : ranges)
    for (std::uint64_t v : {g.start, g.end})
      for (int i = 0; i < 8; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return r;
}

// The provider's answer to `request`.
inline std::vector<std::uint8_t> serve(const std::vector<std::uint8_t>& request, bool* reset = nullptr) {
  MemoryStream stream(request);
  run_here([&]() -> boost::asio::awaitable<bool> {
    co_await p2p::serve_blob_request(stream, *provider().store, pool());
    co_return true;
  }());
  if (reset) *reset = stream.was_reset();
  return stream.out;
}

}  // namespace djt::fuzz
