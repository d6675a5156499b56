/*
 * Runs the blob store and the blob protocol against each other in one process, over real files in
 * a temporary folder. A test imports a file into a provider store, then fetches it through a local
 * socket pair into a partial of a receiver store and checks what that store holds. Two tests put a
 * hand-written answer in the provider's place, to see what a receiver keeps from a dishonest peer.
 * The coroutines run on the fixture's runtime while the test thread blocks on the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "p2p/blob_protocol.hpp"
#include "p2p/blob_store.hpp"
#include "p2p/file_hash.hpp"
#include "p2p/hash_text.hpp"
#include "p2p/socket_stream.hpp"
#include "platform/runtime.hpp"

namespace djt::p2p {
namespace {

namespace fs = std::filesystem;
using asio::awaitable;

// Gives a test its folder, runtime, random files and stores. The folder name holds only the
// process id, so tests in one process reuse the same path and rely on TearDown emptying it.
struct StoreAndProtocol : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("djt-store-" + std::to_string(::getpid()));
  Runtime runtime{2, 2};
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override {
    // The runtime stops before the folder goes, because detached serving coroutines could
    // otherwise still be working on files in it.
    runtime.stop();
    fs::remove_all(dir);
  }
  // The generator is seeded, so equal length and seed give equal bytes, and another seed gives
  // other content of the same size. The temporary stream closes at the end of its statement, so
  // the file is fully written on return.
  fs::path write(const std::string& name, std::size_t len, unsigned seed = 3) {
    std::vector<char> data(len);
    std::mt19937 rng(seed);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(dir / name, std::ios::binary).write(data.data(), data.size());
    return dir / name;
  }
  // The name picks the folder: opening the same name again works on the same index and data, which
  // is how tests imitate a restart.
  std::unique_ptr<BlobStore> store(const std::string& name) {
    auto s = BlobStore::open(dir / name, dir / name / "blobs.db");
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return std::move(*s);
  }
  template <class T>
  T run(awaitable<T> task) {
    // Blocks the calling thread until the coroutine ends, so call it from the test thread and not
    // from a worker the coroutine may need.
    return asio::co_spawn(runtime.workers(), std::move(task), asio::use_future).get();
  }
  // Serves `provider` through one socket pair and fetches into `partial`.
  Expected<void> fetch(BlobStore& provider, PartialBlob& partial, std::vector<FetchProgress>* events = nullptr,
                       std::atomic<bool>* stop_after_first = nullptr) {
    SocketStream::Socket a(runtime.workers()), b(runtime.workers());
    asio::local::connect_pair(a, b);
    auto server = std::make_shared<SocketStream>(std::move(a));
    // Nobody waits for this coroutine, so it holds its own shared reference to the server stream.
    asio::co_spawn(runtime.workers(), [&, server]() -> awaitable<void> {
      co_await serve_blob_request(*server, provider, runtime.blocking());
    }, asio::detached);
    SocketStream client(std::move(b));
    std::atomic<bool> stop{false};
    // The lambda and the locals it captures by reference outlive the coroutine because run()
    // blocks within this same statement.
    return run([&]() -> awaitable<Expected<void>> {
      co_return co_await fetch_blob(client, partial, runtime.blocking(), [&](const FetchProgress& p) {
        if (events) events->push_back(p);
        // A non-null stop_after_first cuts the transfer at the first progress event: the flag is
        // the one fetch_blob was given, and the reset makes pending stream operations fail.
        if (stop_after_first && p.kind == FetchProgress::progress) {
          stop = true;
          client.reset();
        }
      }, stop);
    }());
  }
};

TEST_F(StoreAndProtocol, ImportInPlaceIsStableAndStoresNothingNew) {
  // Three full groups and a last one of 10 bytes, so the short final group is covered too.
  auto file = write("a.mp3", 3 * kGroupLen + 10);
  auto s = store("s");
  auto first = s->import_file(file);
  ASSERT_TRUE(first) << first.error();
  auto again = s->import_file(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->hash, again->hash);
  EXPECT_EQ(hash_text(first->hash), *blake3_file(file));
  // The file is referenced in place, so no data file of the store's own appears; the outboard is
  // what the import adds, once for both imports.
  EXPECT_TRUE(fs::is_empty(dir / "s" / "data"));
  std::size_t outboards = 0;
  for (auto& e : fs::directory_iterator(dir / "s" / "outboards")) outboards += e.is_regular_file();
  EXPECT_EQ(outboards, 1u);
  for (auto& e : fs::directory_iterator(dir / "s")) EXPECT_NE(e.path().extension(), ".tmp");
  // The index survives a reopen.
  s.reset();
  auto reopened = store("s");
  EXPECT_EQ(reopened->complete_size(first->hash), first->size);
}

TEST_F(StoreAndProtocol, FetchVerifiesStoresExportsAndResumes) {
  auto file = write("b.flac", (5 << 20) + 12345);
  auto provider = store("p");
  auto imported = provider->import_file(file);
  ASSERT_TRUE(imported);
  auto receiver = store("r");

  // First attempt stops after its first batch; what arrived is kept.
  {
    // This partial must be gone before the next block, which opens the same folder through a
    // second store and has to find the held groups on disk.
    auto partial = receiver->partial(imported->hash);
    ASSERT_TRUE(partial);
    std::atomic<bool> stop_flag{true};
    auto r = fetch(*provider, **partial, nullptr, &stop_flag);
    EXPECT_FALSE(r);
  }
  std::uint64_t held = 0;
  {
    auto reopened = store("r");  // as after a restart
    auto partial = reopened->partial(imported->hash);
    ASSERT_TRUE(partial);
    held = (*partial)->held_bytes();
    EXPECT_GT(held, 0u);
    // Strictly between nothing and everything, so the second fetch really resumes.
    EXPECT_LT(held, imported->size);
    std::vector<FetchProgress> events;
    auto r = fetch(*provider, **partial, &events);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, FetchProgress::found);
    EXPECT_EQ(events.front().value, imported->size);
    EXPECT_EQ(events.back().value, imported->size);
  }
  auto target = dir / "out.flac";
  // The download was completed through the other store object; this one shares only the folder
  // with it, so the finished state must come from there.
  auto exported = receiver->export_to(imported->hash, target);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, imported->size);
  EXPECT_EQ(*sha256_file(target), *sha256_file(file));
  // Serving works from the downloaded copy too.
  auto third = store("t");
  auto partial = third->partial(imported->hash);
  ASSERT_TRUE(fetch(*receiver, **partial));
}

// The copy out of the store follows the verified offset; the target appears only whole, and
// an export left unfinished leaves nothing behind.
TEST_F(StoreAndProtocol, ADownloadIsCopiedOutWhileItArrivesAndAppearsOnlyWhole) {
  auto file = write("e.flac", (5 << 20) + 123, 9);
  auto provider = store("p");
  auto imported = provider->import_file(file);
  ASSERT_TRUE(imported);
  auto receiver = store("r");
  auto partial = receiver->partial(imported->hash);
  ASSERT_TRUE(partial);
  std::atomic<bool> stop_flag{true};
  EXPECT_FALSE(fetch(*provider, **partial, nullptr, &stop_flag));
  // Used below as an offset, which assumes the stopped fetch kept a prefix without gaps: copy_to
  // accepts only bytes that are held.
  const auto held = (*partial)->held_bytes();
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, imported->size);

  auto exports = dir / "r" / "exports";
  auto target = dir / "out" / "e.flac";
  fs::create_directories(target.parent_path());
  auto out = receiver->begin_export(imported->hash);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE((*out)->copy_to(held));
  EXPECT_EQ((*out)->copied(), held);
  EXPECT_FALSE(fs::exists(target)) << "nothing reaches the target's folder before the end";

  ASSERT_TRUE(fetch(*provider, **partial));
  // Copies the remaining bytes from `held` to the end, so the digest spans both the early copy and
  // this one.
  auto sha = (*out)->finish(imported->size, target);
  ASSERT_TRUE(sha) << sha.error();
  EXPECT_EQ(*sha, *sha256_file(file));
  EXPECT_EQ(*sha256_file(target), *sha256_file(file));
  EXPECT_TRUE(fs::is_empty(exports));

  // Another export onto the same name never replaces it, and cleans up after itself.
  {
    // The scope destroys this export before the folder is checked, since its destructor is what
    // removes the private file.
    auto again = receiver->begin_export(imported->hash);
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->finish(imported->size, target));
  }
  EXPECT_TRUE(fs::is_empty(exports));
  EXPECT_EQ(*sha256_file(target), *sha256_file(file));
}

TEST_F(StoreAndProtocol, AFileChangedAfterSharingIsNeverServed) {
  auto file = write("c.wav", 4 * kGroupLen);
  auto provider = store("p");
  auto imported = provider->import_file(file);
  ASSERT_TRUE(imported);
  struct stat before {};
  ::stat(file.c_str(), &before);
  {  // Same size, one byte changed, modification time put back.
    // Opening for both reading and writing keeps the existing content; writing alone would
    // truncate the file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 2 * 16384 + 5 = 32773 lies in group 2, the group that must not be held afterwards.
    f.seekp(2 * kGroupLen + 5);
    f.put('X');
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  auto receiver = store("r");
  auto partial = receiver->partial(imported->hash);
  auto r = fetch(*provider, **partial);
  EXPECT_FALSE(r);
  EXPECT_FALSE((*partial)->all_held());
  EXPECT_FALSE((*partial)->has(2));

  // A visible change (new modification time) drops the source: nothing left to serve.
  write("c.wav", 4 * kGroupLen, 9);
  // Having nothing to serve is not an error: the call succeeds and holds a null pointer. The size
  // lookup after it no longer finds a complete blob either.
  auto reader = provider->reader(imported->hash);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(*reader);
  EXPECT_FALSE(provider->complete_size(imported->hash));
}

TEST_F(StoreAndProtocol, AProviderSendingWrongBytesIsCutOff) {
  auto file = write("d.mp3", 6 * kGroupLen);
  auto honest = store("h");
  auto imported = honest->import_file(file);
  ASSERT_TRUE(imported);
  // A liar answers the right size and then bytes of other content.
  SocketStream::Socket a(runtime.workers()), b(runtime.workers());
  asio::local::connect_pair(a, b);
  auto liar = std::make_shared<SocketStream>(std::move(a));
  asio::co_spawn(runtime.workers(), [&, liar]() -> awaitable<void> {
    std::vector<std::byte> sink(4096);
    // Reads the request to its end before answering.
    while (true) {
      auto n = co_await liar->read_some(sink);
      if (!n || *n == 0) break;
    }
    // Shaped like a full answer: 9 header bytes, 5 parent pairs of 64 bytes for 6 groups, then the
    // groups. Only the content is wrong, so hash checking has to catch it.
    std::vector<std::byte> answer(9 + 64 * 5 + 6 * kGroupLen, std::byte{0x5a});
    answer[0] = std::byte{0};
    std::uint64_t size = imported->size;
    // The size goes low byte first: 6 * 16384 = 98304 is 0x18000, giving the bytes 00 80 01 and
    // then zeros.
    for (int i = 0; i < 8; ++i) answer[1 + i] = std::byte(size >> (8 * i));
    (void)co_await liar->write(answer);
    (void)co_await liar->finish();
  }, asio::detached);
  auto receiver = store("r");
  auto partial = receiver->partial(imported->hash);
  SocketStream client(std::move(b));
  std::atomic<bool> stop{false};
  auto r = run([&]() -> awaitable<Expected<void>> {
    co_return co_await fetch_blob(client, **partial, runtime.blocking(), [](auto&) {}, stop);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kProviderMismatch);
  EXPECT_EQ((*partial)->held_bytes(), 0u);
}

TEST_F(StoreAndProtocol, AnnouncedSizesBeyondOneTebibyteAreRefusedBeforeAnythingIsKept) {
  // The announced size is unproven until the last group: past the bound it costs nothing.
  struct Case {
    const char* why;
    std::uint64_t size;
    const char* error;
  } cases[] = {
      {"the largest size taken, then no data", std::uint64_t(1) << 40, "the other node ended the transfer early"},
      {"one byte more", (std::uint64_t(1) << 40) + 1, "the other node answered with an invalid response"},
      {"the largest the header can say", UINT64_MAX, "the other node answered with an invalid response"},
  };
  // An invented hash will do, because no answer here carries any group to compare with it.
  Cv hash{};
  hash[0] = 7;
  for (const auto& c : cases) {
    SocketStream::Socket a(runtime.workers()), b(runtime.workers());
    asio::local::connect_pair(a, b);
    auto liar = std::make_shared<SocketStream>(std::move(a));
    asio::co_spawn(runtime.workers(), [liar, size = c.size]() -> awaitable<void> {
      std::vector<std::byte> sink(4096);
      while (true) {
        auto n = co_await liar->read_some(sink);
        if (!n || *n == 0) break;
      }
      std::vector<std::byte> answer(9);
      // Byte 0 stays zero from the vector's initialisation. For 2^40 the only other byte set is
      // answer[6], the one with i = 5.
      for (int i = 0; i < 8; ++i) answer[1 + i] = std::byte(size >> (8 * i));
      (void)co_await liar->write(answer);
      (void)co_await liar->finish();
    }, asio::detached);
    // The index of the case names the store (r-0, r-1, r-2), so nothing kept for the shared hash
    // in one case can reach the next.
    auto receiver = store(std::string("r-") + std::to_string(&c - cases));
    auto partial = receiver->partial(hash);
    ASSERT_TRUE(partial);
    SocketStream client(std::move(b));
    std::atomic<bool> stop{false};
    auto r = run([&]() -> awaitable<Expected<void>> {
      co_return co_await fetch_blob(client, **partial, runtime.blocking(), [](auto&) {}, stop);
    }());
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.error) << c.why;
    EXPECT_EQ((*partial)->held_bytes(), 0u) << c.why;
  }
}

TEST_F(StoreAndProtocol, UnknownBlobIsReportedAsMissing) {
  auto provider = store("p");
  auto receiver = store("r");
  Cv nothing{};
  nothing[0] = 1;
  auto partial = receiver->partial(nothing);
  ASSERT_TRUE(partial);
  // Refused because `partial` is still alive and holds the writer's place for this hash.
  auto second = receiver->partial(nothing);
  EXPECT_FALSE(second);  // one writer per blob
  auto r = fetch(*provider, **partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the other node does not have this file");
}

}  // namespace
}  // namespace djt::p2p
