/*
 * Tests the scans mostly through their commands, with a temporary music tree and a harness that
 * records the emitted events. The incremental tests feed the batches of one scan back as a saved
 * manifest, then check what the next scan calls new, changed or removed. One test drives the
 * baseline directly to reach index growth and times beyond 64 bits. The others cover refused
 * requests, damaged manifests, ordering, undecodable names and the worker counts per core count.
 */
#include "library/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "library/library_harness.hpp"
#include "platform/testing/failing_reads.hpp"

namespace djt::library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryHarness;
using testing::TempTree;

// Condenses events to their order and sizes: a batch of 100 followed by progress at 100 reads
// "B100 P100". An unexpected event shows up under its own name, and no events give an empty
// string.
std::string shape(const std::vector<testing::RecordedEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    if (e.name == "djt-scan-batch") out += "B" + std::to_string(e.payload["files"].size());
    else if (e.name == "djt-scan-progress") out += "P" + std::to_string(e.payload["scanned"].get<std::uint64_t>());
    else out += e.name;
  }
  return out;
}

// Arguments that pass every check, so a test can spoil one of them and know which check answered.
Json delta_args(const fs::path& root, const std::string& folder = "folder-1") {
  return {{"root", root.string()}, {"scanId", "scan-1"}, {"userId", "member-1"}, {"folderId", folder}};
}

void set_mtime(const fs::path& path, std::time_t seconds) {
  // The first entry is the access time, the second the modification time. With the nanoseconds at
  // zero, the expected milliseconds are exactly seconds times 1000.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A folder of `count` media files plus a few non-media files, every file of a fixed time.
void fill(const TempTree& tree, int count) {
  for (int i = 0; i < count; ++i) {
    // Track i lies in folder i % 7 and is i % 13 + 1 bytes long, so tracks 0 to 6 sit in the set
    // of the same number and tests can name their paths directly.
    const auto path = tree.file("Set " + std::to_string(i % 7) + "/Track " + std::to_string(i) + ".mp3", std::string(i % 13 + 1, 'x'));
    set_mtime(path, 1'700'000'000);
  }
  tree.file("cover.jpg");
  tree.file("notes.txt");
}

// Manifest entries for every file of the delta's batches, as the interface would save them.
Json manifest_from(const std::vector<testing::RecordedEvent>& events, const fs::path& root, const std::string& folder) {
  // Scans report paths below the canonical root, which may differ from the given one if that
  // passes through a symlink. Cutting off this prefix, slash included, leaves the relative path
  // the manifest is keyed by.
  const std::string prefix = fs::canonical(root).string() + "/";
  Json entries = Json::array();
  for (const auto& e : events) {
    if (e.name != "djt-scan-batch") continue;
    for (const auto& file : e.payload["files"]) {
      const auto path = file["path"].get<std::string>();
      entries.push_back({{"trackId", "t-" + std::to_string(entries.size())},
                         {"folderId", folder},
                         {"sourceRelativePath", path.substr(prefix.size())},
                         {"bytes", file["bytes"]},
                         {"modifiedAtMs", file["modifiedAtMs"]},
                         {"genre", nullptr},
                         {"available", true},
                         {"offered", true},
                         {"scannerVersion", 6}});
    }
  }
  return entries;
}

TEST(DeltaScan, ReportsNewFilesInBatchesThenOnlyChangesAndRemovals) {
  LibraryHarness h;
  TempTree music;
  // 250 files give two full batches and a remainder of 50, which is sent when the walk ends.
  fill(music, 250);
  h.authorize({music.root()});

  auto first = h.call("p2p_scan_folder_delta", delta_args(music.root()));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(dump_json(*first), R"({"total":250,"skippedFiles":0,"removedRelativePaths":[]})");
  auto events = h.take_events();
  // The 100th file completes its batch before progress is reported, hence B100 ahead of P100. No
  // P250 follows, because progress comes only at multiples of 100.
  EXPECT_EQ(shape(events), "B100 P100 B100 P200 B50");
  for (const auto& e : events) EXPECT_EQ(e.payload["scanId"], "scan-1");
  const Json& sample = events.front().payload["files"][0];
  EXPECT_EQ(sample["modifiedAtMs"], 1'700'000'000'000u);
  // The incremental scan opens no file, so the tag fields stay blank.
  EXPECT_EQ(sample["metadata"]["metadataSource"], "");
  EXPECT_TRUE(sample["metadata"]["title"].is_null());

  Json manifest = manifest_from(events, music.root(), "folder-1");
  ASSERT_EQ(manifest.size(), 250u);
  // Entries of another folder are neither compared nor reported as removed.
  Json foreign = manifest[0];
  foreign["folderId"] = "folder-2";
  foreign["sourceRelativePath"] = "elsewhere.mp3";
  manifest.push_back(foreign);
  ASSERT_TRUE(h.call("p2p_save_library_manifest", {{"userId", "member-1"}, {"entries", manifest}}).ok());

  auto unchanged = h.call("p2p_scan_folder_delta", delta_args(music.root()));
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(dump_json(*unchanged), R"({"total":250,"skippedFiles":0,"removedRelativePaths":[]})");
  // Progress counts the files walked, not those reported, so it still appears when nothing has
  // changed.
  EXPECT_EQ(shape(h.take_events()), "P100 P200");

  // Touched, deleted, moved into a system folder, listed as unavailable.
  set_mtime(music.root() / "Set 1/Track 1.mp3", 1'800'000'000);
  fs::remove(music.root() / "Set 2/Track 2.mp3");
  fs::create_directories(music.root() / "Set 3/.Trashes");
  // The file still exists, but the walk skips .Trashes, so it must count as removed. With the
  // deleted track that leaves 250 - 2 = 248 files.
  fs::rename(music.root() / "Set 3/Track 3.mp3", music.root() / "Set 3/.Trashes/Track 3.mp3");
  for (auto& entry : manifest)
    if (entry["sourceRelativePath"] == "Set 4/Track 4.mp3") entry["available"] = false;
  ASSERT_TRUE(h.call("p2p_save_library_manifest", {{"userId", "member-1"}, {"entries", manifest}}).ok());

  auto changed = h.call("p2p_scan_folder_delta", delta_args(music.root()));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ((*changed)["total"], 248);
  auto removed = (*changed)["removedRelativePaths"].get<std::vector<std::string>>();
  // Removed paths come in manifest order, which here stems from the walk order, so they are sorted
  // before comparing.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"Set 2/Track 2.mp3", "Set 3/Track 3.mp3"}));
  events = h.take_events();
  // Two changed files never fill a batch, so they go out after the last progress event. Track 4 is
  // among them although its size and time still match: an entry listed as unavailable does not
  // count as unchanged.
  EXPECT_EQ(shape(events), "P100 P200 B2");
  std::set<std::string> reported;
  for (const auto& file : events.back().payload["files"]) reported.insert(file["fileName"].get<std::string>());
  EXPECT_EQ(reported, (std::set<std::string>{"Track 1.mp3", "Track 4.mp3"}));
}

// Thousands of entries, so the index grows several times while equal paths, other folders'
// entries and near-equal paths are mixed in.
TEST(DeltaScan, BaselineKeepsTheLaterOfEqualPathsAcrossGrowth) {
  IncrementalBaseline baseline;
  auto entry = [](std::string path, std::string folder, std::uint64_t bytes, bool available) {
    LibraryManifestEntry e;
    e.track_id = "t";
    e.folder_id = std::move(folder);
    e.source_relative_path = std::move(path);
    e.bytes = bytes;
    // Bit 100 lies in the upper half of the 128-bit time, so a comparison of the lower 64 bits
    // alone would be caught below.
    e.modified_at_ms = (u128(1) << 100) + bytes;  // beyond 64 bits
    e.available = available;
    return e;
  };
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    baseline.add(entry("Set/" + std::to_string(i) + ".mp3", "folder-1", 1, true), "folder-1");
    // The same path under another folder must be dropped. If it were kept, its 99 bytes would
    // replace the right entry and the lookups below would fail.
    baseline.add(entry("Set/" + std::to_string(i) + ".mp3", "folder-2", 99, true), "folder-1");
  }
  // Every even path is added again with 2 bytes and must replace the first entry, not add one, so
  // the size stays at 5000. Only multiples of 4 remain available: 4 does, 2 does not.
  for (int i = 0; i < kCount; i += 2) baseline.add(entry("Set/" + std::to_string(i) + ".mp3", "folder-1", 2, i % 4 == 0), "folder-1");
  EXPECT_EQ(baseline.size(), std::size_t{kCount});

  for (int i = 0; i < kCount; ++i) {
    if (i % 10 == 9) continue;  // gone from the disk
    const std::string path = "Set/" + std::to_string(i) + ".mp3";
    const std::uint64_t bytes = i % 2 == 0 ? 2 : 1;
    // Odd paths keep their first, available entry. Path 2 yields false because its later entry is
    // unavailable, yet the lookup still marks it as present, so it must not turn up in unseen().
    const bool available = i % 2 == 1 || i % 4 == 0;
    SCOPED_TRACE(path);
    EXPECT_EQ(baseline.see_unchanged(path, bytes, (u128(1) << 100) + bytes), available);
    // One extra character makes a path the baseline does not hold, which must not match its
    // neighbour.
    EXPECT_FALSE(baseline.see_unchanged(path + "x", bytes, (u128(1) << 100) + bytes));
  }
  // The stored time is 2^100 + 1, whose lower half is 1, so only the upper half tells the two
  // apart. This path was marked in the loop already, so the call does not affect unseen().
  EXPECT_FALSE(baseline.see_unchanged("Set/1.mp3", 1, 1));  // time differs above 64 bits
  std::vector<std::string> expected;
  for (int i = 9; i < kCount; i += 10) expected.push_back("Set/" + std::to_string(i) + ".mp3");
  EXPECT_EQ(baseline.unseen(), expected);
}

TEST(DeltaScan, SmallFoldersDuplicatesAndUnreadableNames) {
  LibraryHarness h;
  TempTree music;
  fill(music, 99);
  // The byte 0xff never occurs in UTF-8. The incremental scan counts such a file as skipped and
  // goes on, whereas the full scans give up.
  music.file(std::string("bad-\xff-name.mp3"));
  h.authorize({music.root()});

  // Two entries share a path: the later one decides (here: unchanged).
  const auto track = fs::canonical(music.root() / "Set 0/Track 0.mp3");
  // Neither the 999 bytes nor the time of 1 ms fits the real file, so if this earlier entry won,
  // Track 0 would be reported as changed.
  Json stale = {{"trackId", "t1"}, {"folderId", "f"}, {"sourceRelativePath", "Set 0/Track 0.mp3"}, {"bytes", 999},
                {"modifiedAtMs", 1}, {"available", true}, {"offered", false}};
  Json current = stale;
  current["bytes"] = fs::file_size(track);
  current["modifiedAtMs"] = 1'700'000'000'000u;
  ASSERT_TRUE(h.call("p2p_save_library_manifest", {{"userId", "member-1"}, {"entries", Json::array({stale, current})}}).ok());

  auto result = h.call("p2p_scan_folder_delta", delta_args(music.root(), "f"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["total"], 99);
  EXPECT_EQ((*result)["skippedFiles"], 1);
  // 99 readable files less the unchanged Track 0 make 98. Had the stale entry decided, this would
  // be B99.
  EXPECT_EQ(shape(h.take_events()), "B98");  // no progress below 100 files
}

TEST(Scans, RefuseBadRequestsAndRoots) {
  LibraryHarness h;
  TempTree music;
  fill(music, 3);
  // A real folder inside the authorised one, to show that authorisation covers the exact root and
  // does not extend to subfolders as scan roots.
  const auto sub = music.dir("Set 0");
  h.authorize({music.root()});
  const auto file = music.root() / "notes.txt";

  struct Case {
    const char* why;
    std::string cmd;
    Json args;
    std::string error;
  };
  const std::string root = music.root().string();
  // Starts from valid arguments and overwrites just the given keys, so each case fails for the
  // reason it names.
  auto delta = [&](Json changes) {
    Json args = delta_args(music.root());
    for (auto& [k, v] : changes.items()) args[k] = v;
    return args;
  };
  // The messages also pin the order of the checks. A plain file and a missing path are not
  // authorised roots either, yet they report the resolution error, because the root is resolved
  // before the authorisation test.
  const Case cases[] = {
      {"folder id underscore", "p2p_scan_folder_delta", delta({{"folderId", "a_b"}}), "invalid incremental scan"},
      {"folder id space", "p2p_scan_folder_delta", delta({{"folderId", "a b"}}), "invalid incremental scan"},
      {"folder id 65 bytes", "p2p_scan_folder_delta", delta({{"folderId", std::string(65, 'a')}}), "invalid incremental scan"},
      {"scan id empty", "p2p_scan_folder_delta", delta({{"scanId", ""}}), "invalid incremental scan"},
      {"scan id 129 bytes", "p2p_scan_folder_delta", delta({{"scanId", std::string(129, 's')}}), "invalid incremental scan"},
      {"member id underscore", "p2p_scan_folder_delta", delta({{"userId", "a_b"}}), "invalid manifest identity"},
      {"stream scan id empty", "p2p_scan_folder_stream", {{"root", root}, {"scanId", ""}}, "invalid scan id"},
      {"stream scan id 129", "p2p_scan_folder_stream", {{"root", root}, {"scanId", std::string(129, 's')}}, "invalid scan id"},
      {"subfolder", "p2p_scan_folder", {{"root", sub.string()}}, "folder has not been authorized by this DJ"},
      {"subfolder delta", "p2p_scan_folder_delta", delta({{"root", sub.string()}}), "folder has not been authorized by this DJ"},
      {"a file", "p2p_scan_folder", {{"root", file.string()}}, "music folder is not a directory"},
      {"missing", "p2p_scan_folder_stream", {{"root", root + "/nope"}, {"scanId", "s"}}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto result = h.call(c.cmd, c.args);
    ASSERT_FALSE(result.ok()) << c.why;
    EXPECT_EQ(result.error(), c.error) << c.why;
  }
  // The same root given with a trailing separator and a dot still matches.
  EXPECT_TRUE(h.call("p2p_scan_folder", {{"root", root + "/./"}}).ok());
  // The longest scan id is accepted.
  EXPECT_TRUE(h.call("p2p_scan_folder_stream", {{"root", root}, {"scanId", std::string(128, 's')}}).ok());
  // 128 and 64 bytes are the longest ids allowed, the other side of the 129 and 65 byte cases
  // above.
  EXPECT_TRUE(h.call("p2p_scan_folder_delta", delta({{"scanId", std::string(128, 's')}, {"folderId", std::string(64, 'F')}})).ok());
  EXPECT_TRUE(h.take_events().size() > 0);
}

TEST(DeltaScan, CorruptManifestFailsTheScan) {
  LibraryHarness h;
  TempTree music;
  fill(music, 2);
  h.authorize({music.root()});
  fs::create_directories(h.data() / "library-manifests");
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before the scan reads it.
  std::ofstream(h.data() / "library-manifests" / "member-1.json") << "[{\"trackId\":";
  auto result = h.call("p2p_scan_folder_delta", delta_args(music.root()));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("parse error"), std::string::npos) << result.error();
  // The manifest is read before the walk, so a parse error ends the command with no event sent. A
  // read that fails part-way is treated differently, as the next test shows.
  EXPECT_TRUE(h.take_events().empty());
}

TEST(DeltaScan, ManifestThatFailsPartWayCountsAsEmpty) {
  LibraryHarness h;
  TempTree music;
  fill(music, 5);
  h.authorize({music.root()});
  // With no manifest saved yet, all five files are reported as new, and these events supply the
  // entries below.
  ASSERT_TRUE(h.call("p2p_scan_folder_delta", delta_args(music.root())).ok());
  // This folder's entries first (all unchanged, and one whose file is gone), then enough of
  // another folder's that the file is read in several pieces.
  Json manifest = manifest_from(h.take_events(), music.root(), "folder-1");
  Json gone = manifest[0];
  gone["sourceRelativePath"] = "gone.mp3";
  manifest.push_back(gone);
  for (int i = 0; i < 10000; ++i) {
    Json other = manifest[0];
    other["folderId"] = "folder-2";
    other["sourceRelativePath"] = std::string(200, 'p') + std::to_string(i) + ".mp3";
    manifest.push_back(other);
  }
  ASSERT_TRUE(h.call("p2p_save_library_manifest", {{"userId", "member-1"}, {"entries", manifest}}).ok());
  const auto file = h.data() / "library-manifests" / "member-1.json";
  // Far beyond this folder's six entries at the front, so they have all been delivered when the
  // read breaks off. The size check below needs a file of more than 3 MiB, which the 10000 long
  // paths provide at upwards of 315 bytes an entry.
  constexpr std::uint64_t fail_from = 3u << 19;  // 1.5 MiB
  ASSERT_GT(fs::file_size(file), 2 * fail_from);

  // The control run: with the manifest read whole, the five files are unchanged and gone.mp3 is
  // removed. Keeping the partial baseline in the next run would give this same answer, so the
  // difference proves the reset.
  auto whole = h.call("p2p_scan_folder_delta", delta_args(music.root()));
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(dump_json(*whole), R"({"total":5,"skippedFiles":0,"removedRelativePaths":["gone.mp3"]})");
  EXPECT_EQ(shape(h.take_events()), "");

  // The read fails after this folder's entries were read: still nothing counts from it.
  djt::testing::FailingReads failing(file, fail_from);
  auto cut = h.call("p2p_scan_folder_delta", delta_args(music.root()));
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(dump_json(*cut), R"({"total":5,"skippedFiles":0,"removedRelativePaths":[]})");
  // Against an empty baseline all five files are new and nothing can be removed, so gone.mp3 is
  // not mentioned.
  EXPECT_EQ(shape(h.take_events()), "B5");
  // The injected failure is still in force here, and loading the manifest also yields an empty
  // list.
  EXPECT_EQ(dump_json(*h.call("p2p_load_library_manifest", {{"userId", "member-1"}})), "[]");
}

TEST(FullScans, SortByUtf8BytesAndStreamInWalkOrder) {
  LibraryHarness h;
  TempTree music;
  // Covers upper case in a name and in an extension, a subfolder, a non-ASCII name and a file that
  // is not media. With the symlink added below, six of the eight entries count.
  for (const char* name : {"b.mp3", "B.mp3", "a/z.mp3", "a.mp3", "Ábaco.flac", "a-b.MP3", "x.txt"}) music.file(name);
  ::symlink((music.root() / "b.mp3").c_str(), (music.root() / "link.mp3").c_str());
  h.authorize({music.root()});

  auto full = h.call("p2p_scan_folder", {{"root", music.root().string()}});
  ASSERT_TRUE(full.ok()) << full.error();
  const std::string prefix = fs::canonical(music.root()).string() + "/";
  std::vector<std::string> paths;
  for (const auto& file : *full) paths.push_back(file["path"].get<std::string>().substr(prefix.size()));
  // Byte order puts "B" (0x42) before "a" (0x61), then "-", "." and "/" (0x2d to 0x2f) in that
  // order, and "Á" last since its first byte is 0xc3.
  EXPECT_EQ(paths, (std::vector<std::string>{"B.mp3", "a-b.MP3", "a.mp3", "a/z.mp3", "b.mp3", "Ábaco.flac"}));
  EXPECT_EQ((*full)[0]["fileName"], "B.mp3");
  EXPECT_EQ((*full)[0]["bytes"], 1);
  // Unlike the incremental scan, the full scan reads tags, so a source is filled in even for these
  // dummy files.
  EXPECT_FALSE((*full)[0]["metadata"]["metadataSource"].get<std::string>().empty());
  EXPECT_TRUE(h.take_events().empty());

  auto stream = h.call("p2p_scan_folder_stream", {{"root", music.root().string()}, {"scanId", "s-1"}});
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(*stream, 6);
  const auto events = h.take_events();
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> streamed;
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "djt-scan-file");
    EXPECT_EQ(e.payload["scanId"], "s-1");
    streamed.push_back(e.payload["file"]["path"].get<std::string>().substr(prefix.size()));
  }
  // Files stream in walk order, which depends on the file system, so only the set of paths can be
  // compared with the sorted list.
  std::sort(streamed.begin(), streamed.end());
  EXPECT_EQ(streamed, paths);
}

TEST(FullScans, NonUtf8NameFailsTheWholeScan) {
  LibraryHarness h;
  TempTree music;
  // One good file does not save the scan. The walk may meet it before or after the bad name, so
  // the test looks at the error and not at which events were sent.
  music.file("good.mp3");
  music.file(std::string("bad-\xff.mp3"));
  h.authorize({music.root()});
  EXPECT_EQ(h.call("p2p_scan_folder", {{"root", music.root().string()}}).error(), "invalid audio file name");
  EXPECT_EQ(h.call("p2p_scan_folder_stream", {{"root", music.root().string()}, {"scanId", "s"}}).error(),
            "invalid audio file name");
}

TEST(IndexingProfile, FollowsTheCoreCount) {
  struct Case {
    std::uint64_t cores, logical, metadata, prepare, pause;
  };
  // The pairs 4 and 5, then 8 and 9, sit on either side of the points where the profile changes. 0
  // cores, meaning unknown, is treated as 1.
  const Case cases[] = {{0, 1, 1, 1, 3}, {1, 1, 1, 1, 3}, {4, 4, 1, 1, 3}, {5, 5, 2, 1, 2},
                        {8, 8, 2, 1, 2}, {9, 9, 3, 2, 1}, {64, 64, 3, 2, 1}};
  for (const auto& c : cases) {
    const auto p = indexing_profile(c.cores);
    EXPECT_EQ(p.logical_cores, c.logical) << c.cores;
    EXPECT_EQ(p.metadata_workers, c.metadata) << c.cores;
    EXPECT_EQ(p.p2p_prepare_workers, c.prepare) << c.cores;
    EXPECT_EQ(p.cooperative_pause_ms, c.pause) << c.cores;
  }
  LibraryHarness h;
  auto answer = h.call("p2p_indexing_profile", Json::object());
  ASSERT_TRUE(answer.ok());
  // The real core count depends on the machine, so only its lower bound and the number of fields
  // are checked.
  EXPECT_GE((*answer)["logicalCores"], 1);
  EXPECT_EQ((*answer).size(), 4u);
}

}  // namespace
}  // namespace djt::library
