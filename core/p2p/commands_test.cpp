/*
 * Drives the share, download and cancel commands by name through the test context and checks their
 * results, error texts and progress events, along with the table of accepted file names. Downloads
 * that need no network are arranged by placing the target file beforehand or by sharing the
 * content into the node's own store. Queue tests take the download slots themselves, so they
 * decide when a waiting download may run. They also read the shared state directly, to see that
 * counters, slots and transfers return to rest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "p2p/command_test_context.hpp"
#include "p2p/download_names.hpp"
#include "p2p/file_hash.hpp"
#include "p2p/hash_text.hpp"
#include "p2p/ticket.hpp"

namespace djt::p2p {
namespace {

namespace fs = std::filesystem;
using testing::TestContext;

// The path uses the name of the running test, so an object of this type can only be made inside
// one. Anything already at that path is cleared first, and the folder is removed at the end.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("djt-cmd-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(DownloadNames, SafeFileNameTable) {
  // A hex escape takes every hex digit after it, so the dot that follows is what ends \x7f, \x85
  // and \xff. The byte ff occurs in no valid UTF-8 text.
  const std::pair<std::string, bool> cases[] = {
      {"Tema.mp3", true},
      {"Tema.MP3", true},
      {std::string(236, 'a') + ".mp3", true},   // 240 bytes
      {std::string(237, 'a') + ".mp3", false},  // 241 bytes
      {"", false},
      {"a/b.mp3", false},
      {"../b.mp3", false},
      {"..", false},
      {".", false},
      {"b.mp3/", false},
      {"tab\there.mp3", false},
      {"del\x7f.mp3", false},
      {"c1\xc2\x85.mp3", false},  // U+0085
      {"ok\xc2\xa0.mp3", true},   // U+00A0 is printable
      {"notes.txt", false},
      {"noext", false},
      {"bad\xff.mp3", false},
  };
  for (auto& [name, ok] : cases) EXPECT_EQ(safe_file_name(name), ok) << name;
}

TEST(DownloadNames, DownloadedFileNameTable) {
  EXPECT_EQ(*downloaded_file_name("Tema.mp3", "bafkq7yfx3k2abcdef"), "bafkq7yfx3k2-Tema.mp3");
  // One fault in each pair: a hash of 11 characters where 12 are needed, upper case, the digit 1,
  // which base32 lacks, and a separator in the name.
  for (auto [name, hash] : {std::pair{"Tema.mp3", "bafkq7yfx3k"}, {"Tema.mp3", "BAFKQ7YFX3K2"},
                            {"Tema.mp3", "bafkq7yfx3k1"}, {"a/Tema.mp3", "bafkq7yfx3k2"}}) {
    auto r = downloaded_file_name(name, hash);
    ASSERT_FALSE(r) << name << " " << hash;
    EXPECT_EQ(r.error(), "invalid download identity");
  }
}

TEST(P2pCommands, ShareChecksComeInOrderAndNeedTheNodeLast) {
  TempDir dir;
  TestContext t(dir.path / "data");
  auto root = dir.path / "Music" / "DJ";
  write_file(root / "a.MP3", "sound");
  write_file(root / "notes.txt", "text");
  // "DJ2" begins with the letters of the authorized "DJ" without being inside it, so comparing
  // paths as plain text would wrongly accept it.
  write_file(dir.path / "Music" / "DJ2" / "b.mp3", "sound");
  write_file(dir.path / "outside.mp3", "sound");
  fs::create_directories(root / "folder.mp3");
  // The link lies inside the authorized folder and its target outside, so the check has to follow
  // links.
  fs::create_symlink(dir.path / "outside.mp3", root / "link.mp3");
  // Canonical, so that a temporary folder reached through a link still matches resolved paths.
  t.paths.replace_authorized_roots({fs::canonical(root)});
  // No node runs for any row, so the other errors show that those checks come before the one for
  // the node. The last row passes them all, with its extension in upper case.
  const std::pair<fs::path, std::string> cases[] = {
      {root / "missing.mp3", "No such file or directory"},
      {root / "folder.mp3", "only supported audio or video files can be shared"},
      {root / "notes.txt", "only supported audio or video files can be shared"},
      {dir.path / "Music" / "DJ2" / "b.mp3", "file is outside the folders authorized by this DJ"},
      {root / "link.mp3", "file is outside the folders authorized by this DJ"},
      {root / "a.MP3", "P2P service is not running"},
  };
  for (auto& [path, error] : cases) {
    auto r = t.call("p2p_share_file", {{"path", path.string()}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), error) << path;
  }
}

// A download folder, a source file and a ticket for that file's content. Members are destroyed in
// reverse order, so the context shuts down while its folder still exists.
struct Fixture {
  TempDir dir;
  TestContext t{dir.path / "data"};
  fs::path downloads = dir.path / "downloads";
  std::string ticket;
  std::string hash;
  Fixture() {
    fs::create_directories(downloads);
    t.paths.replace_download_root(fs::canonical(downloads));
    write_file(dir.path / "src.mp3", "the content of the track");
    hash = *blake3_file(dir.path / "src.mp3");
    Ticket tk;
    SecretKey k{};
    tk.node = public_key(k);
    // The ticket carries the raw hash bytes, while blake3_file gives their base32 text.
    auto bytes = *parse_base32_lower(hash);
    std::copy(bytes.begin(), bytes.end(), tk.hash.begin());
    ticket = ticket_text(tk);
  }
  Json args(const std::string& id, const std::string& name = "Tema.mp3", std::string tk = "") {
    return {{"transferId", id}, {"ticket", tk.empty() ? ticket : tk}, {"fileName", name}};
  }
  // Where a download of this content lands: the first 12 characters of its hash, a dash and the
  // file name.
  fs::path target(const std::string& name = "Tema.mp3") { return downloads / (hash.substr(0, 12) + "-" + name); }
};

TEST(P2pCommands, DownloadRefusesBadRequestsBeforeRegistering) {
  Fixture f;
  // An id of 129 characters is refused and one of 128 gets as far as the ticket check, which fixes
  // the limit. The last row is valid throughout and fails only for want of a node.
  const std::pair<Json, std::string> cases[] = {
      {f.args(""), "invalid transfer request"},
      {f.args(std::string(129, 'x')), "invalid transfer request"},
      {f.args("id", "a/b.mp3"), "invalid transfer request"},
      {f.args("id", "x\t.mp3"), "invalid transfer request"},
      {f.args("id", "x.exe"), "invalid transfer request"},
      {f.args(std::string(128, 'x'), "Tema.mp3", "blobnotaticket"), "invalid P2P ticket"},
      {f.args("id", "Tema.mp3"), "P2P service is not running"},
  };
  for (auto& [a, error] : cases) {
    auto r = f.t.call("p2p_download_file", a);
    ASSERT_FALSE(r) << a.dump();
    EXPECT_EQ(r.error(), error) << a.dump();
  }
  EXPECT_EQ(f.t.p2p.waiting_count, 0u);
  EXPECT_EQ(f.t.p2p.active_count, 0u);
  EXPECT_TRUE(f.t.p2p.transfers.empty());
  // The node is still not running, so this error shows that the folder is checked before the node.
  f.t.paths.replace_download_root(std::nullopt);
  auto r = f.t.call("p2p_download_file", f.args("id"));
  EXPECT_EQ(r.error(), "download folder has not been configured");
}

TEST(P2pCommands, PresentFileCompletesWithoutANodeAndADamagedOneIsLeftAlone) {
  Fixture f;
  // The content matches the ticket's hash, so the download can complete from the file already
  // there.
  fs::copy_file(f.dir.path / "src.mp3", f.target());
  auto r = f.t.call("p2p_download_file", f.args("ok"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], f.target().string());
  EXPECT_EQ((*r)["blake3"], f.hash);
  EXPECT_EQ((*r)["sha256"], *sha256_file(f.target()));
  EXPECT_EQ((*r)["bytes"], fs::file_size(f.target()));
  auto events = f.t.progress("ok");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "queued");
  // The event is sent before any size is known.
  EXPECT_EQ(events[0]["totalBytes"], nullptr);
  EXPECT_EQ(events[1]["phase"], "completed");
  EXPECT_EQ(events[1]["receivedBytes"], events[1]["totalBytes"]);

  // The name carries the hash of the real content but the bytes differ. The command must report
  // that and neither overwrite nor delete the file.
  write_file(f.target("Otro.mp3"), "something else");
  auto damaged = f.t.call("p2p_download_file", f.args("bad", "Otro.mp3"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "the existing download is damaged; move it aside and retry");
  std::ifstream in(f.target("Otro.mp3"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "something else");
}

// Polls every 10 ms, up to 500 times, so about five seconds pass before it gives up and returns
// false.
template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(P2pCommands, QueueLimitsFifoOrderAndCancellation) {
  Fixture f;
  // With the target in place, each download completes as soon as it gets a slot, without a node.
  fs::copy_file(f.dir.path / "src.mp3", f.target());
  auto& st = f.t.p2p;
  // Three running downloads, as far as the queue can tell.
  std::vector<FifoSemaphore::Permit> running;
  // The permits hold the slots for as long as they stay in the vector.
  for (int i = 0; i < 3; ++i) running.push_back(*st.download_slots.try_acquire());

  std::vector<std::future<CommandResult>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(f.t.start("p2p_download_file", f.args("w" + std::to_string(i))));
    // "queued" comes once the download holds its place in the line.
    ASSERT_TRUE(eventually([&] { return !f.t.progress("w" + std::to_string(i)).empty(); }));
    EXPECT_EQ(st.waiting_count, unsigned(i + 1));
  }
  auto full = f.t.call("p2p_download_file", f.args("w20"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "download queue is full (20 waiting files)");
  // The queue is full at this point too, so this answer shows that the check for a repeated id
  // comes before the limit.
  auto again = f.t.call("p2p_download_file", f.args("w3"));
  EXPECT_EQ(again.error(), "transfer is already active");

  // Cancelling a queued one: true, a "cancelled" event, and the download ends.
  auto cancelled = f.t.call("p2p_cancel_download", {{"transferId", "w5"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, true);
  // Waits until the download has ended, so the count read next no longer includes it.
  EXPECT_EQ(waiting[5].get().error(), "transfer cancelled");
  EXPECT_EQ(st.waiting_count, 19u);
  EXPECT_EQ(f.t.progress("w5").back()["phase"], "cancelled");
  // The transfer is gone by now, and cancelling an id that is not active returns false instead of
  // an error. An empty id is an error.
  EXPECT_EQ(*f.t.call("p2p_cancel_download", {{"transferId", "w5"}}), false);
  EXPECT_EQ(*f.t.call("p2p_cancel_download", {{"transferId", "never"}}), false);
  EXPECT_EQ(f.t.call("p2p_cancel_download", {{"transferId", ""}}).error(), "invalid transfer id");

  // One slot frees: the waiting downloads run one at a time, oldest first.
  running.pop_back();
  for (int i = 0; i < 20; ++i) {
    // The result of w5 was taken above, and a future gives its result only once.
    if (i != 5) {
      EXPECT_TRUE(waiting[i].get()) << i;
    }
  }
  std::vector<std::string> order = f.t.completed_order(), expected;
  for (int i = 0; i < 20; ++i)
    if (i != 5) expected.push_back("w" + std::to_string(i));
  EXPECT_EQ(order, expected);
  running.clear();
  EXPECT_EQ(st.waiting_count, 0u);
  EXPECT_EQ(st.active_count, 0u);
  EXPECT_TRUE(st.transfers.empty());
  EXPECT_EQ(st.download_slots.available(), 3u);
}

// A running node whose relay address leads nowhere (the discard port), so nothing leaves
// the machine.
void start_node(TestContext& t) {
  ::setenv("DJT_P2P_RELAY", "127.0.0.1:9", 1);
  auto started = t.call("p2p_start", Json::object());
  ASSERT_TRUE(started) << started.error();
}

TEST(P2pCommands, CancelLandingAsTheSlotIsGrantedEndsTheDownloadBeforeAnyFetch) {
  Fixture f;
  start_node(f.t);
  auto& st = f.t.p2p;
  st.cancel_first = [] { return false; };  // both ready: the slot is taken first
  std::vector<FifoSemaphore::Permit> running;
  for (int i = 0; i < 3; ++i) running.push_back(*st.download_slots.try_acquire());
  auto download = f.t.start("p2p_download_file", f.args("race"));
  ASSERT_TRUE(eventually([&] { return !f.t.progress("race").empty(); }));
  {
    // The slot frees and the cancel lands before the waiting download looks again.
    auto held = f.t.hold_workers();
    running.pop_back();
    std::shared_ptr<WatchedBool::Sender> cancel;
    {
      // The sender is taken from the table directly because the cancel command would itself need a
      // worker. The lock covers just the lookup and is released before sending.
      std::lock_guard lock(st.transfers_lock);
      cancel = st.transfers.at("race");
    }
    ASSERT_TRUE(cancel->send(true));
  }
  // The ticket's node does not exist: a fetch would fail only after its dial time-out, with
  // another error.
  auto result = download.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "transfer cancelled");
  // No later phase was reported, so the download went no further than the queue.
  for (const auto& event : f.t.progress("race")) EXPECT_EQ(event["phase"], "queued");
  EXPECT_EQ(st.waiting_count, 0u);
  EXPECT_EQ(st.active_count, 0u);
  EXPECT_TRUE(st.transfers.empty());
  // Three slots less the two permits still in `running`: the cancelled download gave its own back.
  EXPECT_EQ(st.download_slots.available(), 1u);
}

TEST(P2pCommands, BlobAlreadyInTheStoreIsVerifiedWithItsSize) {
  Fixture f;
  start_node(f.t);
  // Sharing requires the file to be inside an authorized folder, and src.mp3 lies directly in this
  // one.
  f.t.paths.replace_authorized_roots({fs::canonical(f.dir.path)});
  auto shared = f.t.call("p2p_share_file", {{"path", (f.dir.path / "src.mp3").string()}});
  ASSERT_TRUE(shared) << shared.error();
  // The target file does not exist yet, so the bytes must come from the store, where sharing has
  // just registered them.
  auto r = f.t.call("p2p_download_file", f.args("stored", "Tema.mp3", (*shared)["ticket"].get<std::string>()));
  ASSERT_TRUE(r) << r.error();
  const auto size = fs::file_size(f.dir.path / "src.mp3");
  EXPECT_EQ((*r)["bytes"], size);
  auto events = f.t.progress("stored");
  // Nothing is fetched, so the full size, 24 bytes, is already reported as received when verifying
  // starts.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["phase"], "queued");
  EXPECT_EQ(events[1]["phase"], "verifying");
  EXPECT_EQ(events[1]["receivedBytes"], size);
  EXPECT_EQ(events[1]["totalBytes"], size);
  EXPECT_EQ(events[2]["phase"], "completed");
}

}  // namespace
}  // namespace djt::p2p
