/*
 * Exercises the manifest file functions, the load and save commands built on them, and the store
 * that holds half-finished transfers. File tests call read_manifest and save_manifest directly in
 * a temporary folder; command tests go through a harness and compare the answers with the file on
 * disk. Small builders produce predictable entries, so results are checked as whole lists or exact
 * text. Steps inside a test often depend on the file or the passage that earlier steps left
 * behind, so their order matters.
 */
#include "library/manifest.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "library/library_harness.hpp"
#include "library/manifest_passages.hpp"


namespace djt::library {
namespace {

namespace fs = std::filesystem;

// A data folder of its own for each test.
using djt::testing::TempTree;

// All 128 bits set, which is 340282366920938463463374607431768211455, the number spelled out in
// the expected texts below.
constexpr u128 kMaxU128 = ~u128{0};

// The track id comes from the length of the path, so "Set/a.mp3" gives track-9 and paths of equal
// length share an id. It has to be built before path is moved from.
LibraryManifestEntry entry(std::string path, std::string folder = "folder-1") {
  LibraryManifestEntry e;
  e.track_id = "track-" + std::to_string(path.size());
  e.folder_id = std::move(folder);
  e.source_relative_path = std::move(path);
  e.bytes = 1234;
  e.modified_at_ms = 1'700'000'000'123;
  e.genre = "House";
  e.available = true;
  e.offered = false;
  e.scanner_version = 6;
  return e;
}

// The tag is part of every path, so two lists with different tags have no entry in common and a
// mixture of them equals neither.
std::vector<LibraryManifestEntry> numbered(std::size_t count, const std::string& tag) {
  std::vector<LibraryManifestEntry> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(entry(tag + "/Track " + std::to_string(i) + ".mp3"));
  return list;
}

// A file that cannot be opened reads as empty text, so a match with non-empty text also shows that
// the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folder is created here because a test may write its file before any save has made one. The
// stream is a temporary, so it is flushed and closed when the statement ends and the text can be
// read back at once.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Manifest, LoadBeforeAnySaveIsEmptyAndCreatesNothing) {
  TempTree data;
  auto loaded = read_manifest(data.root(), "member-1");
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(data.root() / "library-manifests"));
}

TEST(Manifest, SaveWritesCompactFieldOrderedArrayWithPrivatePermissions) {
  TempTree data;
  ASSERT_TRUE(save_manifest(data.root(), "member-1", {}).ok());
  const auto path = data.root() / "library-manifests" / "member-1.json";
  // An empty list is still a JSON array in the file, not an empty file, which the loader reports
  // as a parse error.
  EXPECT_EQ(slurp(path), "[]");

  auto e = entry("Set/a.mp3");
  // An entry without a genre is written with an explicit null; the field is not left out.
  e.genre.reset();
  ASSERT_TRUE(save_manifest(data.root(), "member-1", {e}).ok());
  EXPECT_EQ(slurp(path),
            R"([{"trackId":"track-9","folderId":"folder-1","sourceRelativePath":"Set/a.mp3","bytes":1234,)"
            R"("modifiedAtMs":1700000000123,"genre":null,"available":true,"offered":false,"scannerVersion":6}])");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(data.root() / "library-manifests" / "member-1.json.tmp"));
}

TEST(Manifest, RoundTripKeepsOrderNullGenreOddTextsAndHugeTimes) {
  TempTree data;
  // The paths are out of order and all three entries get the id track-5, so a save or load that
  // sorted by path or merged by id would fail the comparison.
  std::vector<LibraryManifestEntry> list = {entry("b.mp3"), entry("a.mp3", "folder-2"), entry("b.mp3", "folder-2")};
  list[0].genre.reset();
  list[0].modified_at_ms = kMaxU128;
  list[1].modified_at_ms = u128{1} << 64;  // first value past 64 bits
  list[1].bytes = UINT64_MAX;
  // Covers multi-byte characters, a quote, a backslash, a tab and a raw control byte. The space
  // after \x01 is needed: without it the c of "ctl" would be read as part of the hex escape.
  list[2].source_relative_path = "Ñandú \"quoted\" \\ back\ttab\x01 ctl/🎧 Mix.flac";
  list[2].genre = "Típico";
  list[2].scanner_version = 65535;
  ASSERT_TRUE(save_manifest(data.root(), "m", list).ok());
  auto loaded = read_manifest(data.root(), "m");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, list);
  // The file is what the core's JSON reader reads too.
  const auto text = slurp(data.root() / "library-manifests" / "m.json");
  // Both times must appear as bare digits with no rounding; neither fits in 64 bits.
  EXPECT_NE(text.find("\"modifiedAtMs\":340282366920938463463374607431768211455,"), std::string::npos);
  EXPECT_NE(text.find("\"modifiedAtMs\":18446744073709551616,"), std::string::npos);
  // Parsing the file into a tree and writing it out again must give the same bytes, so field
  // order, escapes and the huge numbers all survive the general reader.
  EXPECT_EQ(dump_json(parse_json(text)), text);
}

// A good file is saved first, so each refusal can be checked against its exact bytes.
TEST(Manifest, SaveRefusesBrokenEntriesAndLeavesThePreviousFile) {
  TempTree data;
  const auto path = data.root() / "library-manifests" / "m.json";
  ASSERT_TRUE(save_manifest(data.root(), "m", {entry("keep.mp3")}).ok());
  const auto before = slurp(path);

  struct Case {
    const char* why;
    void (*breaks)(LibraryManifestEntry&);
  };
  // Each case spoils one field of an otherwise valid entry. The lengths sit just past the limit:
  // 1997 letters plus ".mp3" make 2001 bytes, and the long track id has 65.
  const Case cases[] = {
      {"parent at start", [](LibraryManifestEntry& e) { e.source_relative_path = "../x.mp3"; }},
      {"parent inside", [](LibraryManifestEntry& e) { e.source_relative_path = "a/../b.mp3"; }},
      {"parent at end", [](LibraryManifestEntry& e) { e.source_relative_path = "a/.."; }},
      {"absolute", [](LibraryManifestEntry& e) { e.source_relative_path = "/abs.mp3"; }},
      {"empty path", [](LibraryManifestEntry& e) { e.source_relative_path = ""; }},
      {"2001-byte path", [](LibraryManifestEntry& e) { e.source_relative_path = std::string(1997, 'a') + ".mp3"; }},
      {"track id underscore", [](LibraryManifestEntry& e) { e.track_id = "a_b"; }},
      {"track id space", [](LibraryManifestEntry& e) { e.track_id = "a b"; }},
      {"track id 65 bytes", [](LibraryManifestEntry& e) { e.track_id = std::string(65, 'a'); }},
      {"track id empty", [](LibraryManifestEntry& e) { e.track_id = ""; }},
      {"folder id underscore", [](LibraryManifestEntry& e) { e.folder_id = "f_1"; }},
      {"folder id non-ASCII", [](LibraryManifestEntry& e) { e.folder_id = "fé"; }},
  };
  for (const auto& c : cases) {
    std::vector<LibraryManifestEntry> list = numbered(5, "ok");
    // The spoiled entry is the fourth of five, so checking only the first or last entry would miss
    // it.
    c.breaks(list[3]);
    auto saved = save_manifest(data.root(), "m", list);
    ASSERT_FALSE(saved.ok()) << c.why;
    EXPECT_EQ(saved.error(), "invalid library manifest") << c.why;
    EXPECT_EQ(slurp(path), before) << c.why;
  }

  // Two dots are refused only as a whole path segment, so "a..b" and "..c.mp3" pass as names.
  // Single-dot and empty segments are accepted too.
  const char* accepted[] = {"./a.mp3", "a/./b.mp3", "a..b/..c.mp3", "a//b.mp3"};
  for (const char* relative : accepted) EXPECT_TRUE(save_manifest(data.root(), "m", {entry(relative)}).ok()) << relative;
  EXPECT_TRUE(save_manifest(data.root(), "m", {entry(std::string(1996, 'a') + ".mp3")}).ok()) << "2000 bytes";
}

TEST(Manifest, SaveRefusesMoreThanAMillionEntries) {
  TempTree data;
  // Every element is a copy of one valid entry, which leaves the count, one past the limit, as the
  // only ground for refusal.
  const std::vector<LibraryManifestEntry> list(kMaxManifestEntries + 1, entry("a.mp3"));
  auto saved = save_manifest(data.root(), "m", list);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "invalid library manifest");
  // No manifest was saved before, so the missing folder shows that the refusal left nothing on
  // disk.
  EXPECT_FALSE(fs::exists(data.root() / "library-manifests"));
}

// The save command decodes every record before it applies its own rules (count, entries,
// member id, in that order).
TEST(Manifest, SaveCommandDecodesEveryRecordFirst) {
  testing::LibraryHarness h;
  const std::string undecodable = "invalid args `entries` for command `p2p_save_library_manifest`: entry ";
  const Json good = manifest_entry_json(entry("a.mp3"));
  // This entry still decodes, since folderId is a string; the underscore breaks a rule that is
  // applied only when saving.
  Json bad_rule = good;
  bad_rule["folderId"] = "f_1";
  const Json undecodable_entry = Json::object();
  Json over_limit = Json::array();  // cheap elements: only the count and the first one matter
  // The loop includes the limit itself, giving one entry too many.
  for (std::size_t i = 0; i <= kMaxManifestEntries; ++i) over_limit.push_back(undecodable_entry);
  struct Case {
    const char* why;
    std::string user;
    Json entries;
    std::string error_start;
  };
  // Each case has two faults, and the message tells which check came first. In the last one the
  // member id and an entry are both bad, and the entry's error is expected rather than "invalid
  // manifest identity".
  const Case cases[] = {
      {"over a million entries, the first undecodable", "m", over_limit, undecodable + "0: "},
      {"bad member id, undecodable entry", "a_b", Json::array({good, undecodable_entry}), undecodable + "1: "},
      {"entry breaking a rule before an undecodable one", "m", Json::array({bad_rule, undecodable_entry}), undecodable + "1: "},
      {"bad member id, entry breaking a rule", "a_b", Json::array({good, bad_rule}), "invalid library manifest"},
  };
  for (const auto& c : cases) {
    auto result = h.call("p2p_save_library_manifest", {{"userId", c.user}, {"entries", c.entries}});
    ASSERT_FALSE(result.ok()) << c.why;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The detail after the entry number is left open.
    EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << c.why << ": " << result.error();
  }
  EXPECT_FALSE(fs::exists(h.data() / "library-manifests"));
}

TEST(Manifest, MalformedMemberIdsAreRefusedOnLoadAndSave) {
  TempTree data;
  // The ids are empty, hold a character other than a letter, digit or dash, or run to 65
  // characters. The 64-letter id accepted below marks the longest one allowed.
  for (const std::string& id : std::vector<std::string>{"", "a_b", "a b", "a/b", "..", std::string(65, 'a')}) {
    EXPECT_EQ(read_manifest(data.root(), id).error(), "invalid manifest identity") << id;
    EXPECT_EQ(save_manifest(data.root(), id, {}).error(), "invalid manifest identity") << id;
  }
  EXPECT_TRUE(save_manifest(data.root(), std::string(64, 'a'), {}).ok());
  EXPECT_FALSE(fs::exists(data.root() / "library-manifests" / "a_b.json"));
}

// Returns the JSON library's own message for a text, so the tests can demand the same wording from
// the manifest reader without copying it. Text that parses gives "(parsed)", which would then fail
// the comparison.
std::string parser_message(const std::string& text) {
  try {
    [[maybe_unused]] const Json parsed = Json::parse(text);
  } catch (const Json::parse_error& error) {
    return error.what();
  }
  return "(parsed)";
}

TEST(Manifest, LoadReportsCorruptFilesAndAppliesDefaults) {
  TempTree data;
  const auto path = data.root() / "library-manifests" / "m.json";
  const std::string full = encode_manifest({entry("a.mp3"), entry("b.mp3")});

  struct Case {
    const char* why;
    std::string text;
    std::string error;  // empty: loads
  };
  // Half of the text always lacks the closing bracket of the array, so it cannot parse.
  const std::string truncated = full.substr(0, full.size() / 2);
  // The first four cases must give the parser's message; the following ones are valid JSON of the
  // wrong shape and name the entry and field. The refused time is one more than kMaxU128. The last
  // case loads although "t_1" and "../a" would be refused by a save: reading checks types, not the
  // save rules.
  const Case cases[] = {
      {"truncated", truncated, parser_message(truncated)},
      {"trailing garbage", full + "x", parser_message(full + "x")},
      {"empty file", "", parser_message("")},
      {"invalid UTF-8", "[{\"trackId\":\"\xff\"}]", parser_message("[{\"trackId\":\"\xff\"}]")},
      {"not an array", "{}", "a library manifest must be a JSON array"},
      {"entry not an object", "[1]", "entry 0 is not an object"},
      {"bytes as text",
       R"([{"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":"1","modifiedAtMs":1,"available":true,"offered":true}])",
       "entry 0: invalid type for `bytes`: expected an unsigned 64-bit integer"},
      {"negative bytes",
       R"([{"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":-1,"modifiedAtMs":1,"available":true,"offered":true}])",
       "entry 0: invalid type for `bytes`: expected an unsigned 64-bit integer"},
      {"time past 128 bits",
       R"([{"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":340282366920938463463374607431768211456,"available":true,"offered":true}])",
       "entry 0: invalid type for `modifiedAtMs`: expected an unsigned 128-bit integer"},
      {"missing offered",
       R"([{"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":1,"available":true}])",
       "entry 0: missing field `offered`"},
      {"genre as number",
       R"([{"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":1,"modifiedAtMs":1,"genre":5,"available":true,"offered":true}])",
       "entry 0: invalid type for `genre`: expected a string or null"},
      {"defaults, unknown fields, white space, rules not applied",
       "[ {\"trackId\" : \"t_1\", \"folderId\":\"f\", \"extra\": {\"x\":[1,2.5e3,null]}, \"sourceRelativePath\":\"../a\",\n"
       " \"bytes\":0, \"modifiedAtMs\":340282366920938463463374607431768211455, \"available\":false, \"offered\":true} ]\n",
       ""},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto loaded = read_manifest(data.root(), "m");
    // Only the last case has no error text. It omits genre and scannerVersion, which must come
    // back as no genre and version 0, and its unknown "extra" field must be skipped.
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << c.why << ": " << loaded.error();
      ASSERT_EQ(loaded->size(), 1u);
      const auto& e = loaded->front();
      EXPECT_EQ(e.track_id, "t_1");
      EXPECT_EQ(e.source_relative_path, "../a");
      EXPECT_EQ(e.modified_at_ms, kMaxU128);
      EXPECT_FALSE(e.genre.has_value());
      EXPECT_EQ(e.scanner_version, 0);
      EXPECT_TRUE(e.offered);
    } else {
      ASSERT_FALSE(loaded.ok()) << c.why;
      EXPECT_EQ(loaded.error(), c.error) << c.why;
      EXPECT_EQ(slurp(path), c.text) << c.why << ": a corrupt manifest is reported, never replaced";
    }
  }
  // Guards the helper itself: had the cut text parsed, the expected message would have been
  // "(parsed)" and not a real error.
  EXPECT_NE(parser_message(truncated).find("parse error"), std::string::npos);
}

// Large manifests are read through a window of a few hundred KiB: entries, strings and white
// space that straddle its edge, and errors far into the file, read as in a small file.
TEST(Manifest, LargeFilesReadAcrossTheWindowLikeSmallOnes) {
  TempTree data;
  const auto path = data.root() / "library-manifests" / "m.json";
  auto list = numbered(12000, "Sets");  // about 2 MiB
  list[5000].genre = std::string(700 * 1024, 'g');  // longer than the window
  // Two-byte characters and a long path, still under the 2000-byte limit.
  list[7000].source_relative_path = "Ñandú/" + std::string(1900, 'x');
  const std::string full = encode_manifest(list);
  // Takes the outer brackets off and puts them back around 600 KiB of spaces at the start, then
  // adds 300 KiB of line feeds after the end. Both runs must be skipped without changing the
  // entries.
  const std::string spaced = "[" + std::string(600 * 1024, ' ') + full.substr(1, full.size() - 2) + "]" + std::string(300 * 1024, '\n');
  // The closing bracket is replaced by ",}]", so the parser meets a brace where the next entry
  // should start, after 12000 good ones. The message must match the one for parsing the whole text
  // at once.
  const std::string corrupt_tail = full.substr(0, full.size() - 1) + ",}]";
  // Appends one more entry whose bytes field is a boolean. Entries count from 0, so the 12000 good
  // ones are 0 to 11999 and the error names entry 12000.
  const std::string wrong_type_late = full.substr(0, full.size() - 1) +
      R"(,{"trackId":"t","folderId":"f","sourceRelativePath":"a","bytes":true,"modifiedAtMs":1,"available":true,"offered":true}])";

  for (const auto& text : {full, spaced}) {
    write_file(path, text);
    auto loaded = read_manifest(data.root(), "m");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, list);
  }
  const std::pair<std::string, std::string> broken[] = {
      {corrupt_tail, parser_message(corrupt_tail)},
      {wrong_type_late, "entry 12000: invalid type for `bytes`: expected an unsigned 64-bit integer"},
  };
  for (const auto& [text, error] : broken) {
    write_file(path, text);
    auto loaded = read_manifest(data.root(), "m");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), error);
  }
}

// The list answer is produced as ready-made text, so it must match, byte for byte, what building a
// tree entry by entry would give. An empty list and one full of escapes are both compared.
TEST(Manifest, BridgeListTextIsTheTreeText) {
  auto odd = entry("Ñandú/\"quoted\" \\ tab\t nl\n bell\x07 \u00e9.mp3");
  odd.genre.reset();
  odd.modified_at_ms = kMaxU128;
  odd.scanner_version = 65535;
  for (const auto& list : {std::vector<LibraryManifestEntry>{}, std::vector<LibraryManifestEntry>{entry("a.mp3"), odd}}) {
    Json tree = Json::array();
    for (const auto& e : list) tree.push_back(manifest_entry_json(e));
    EXPECT_EQ(dump_json(manifest_list_json(list, 0)), dump_json(tree));
    // The list must also fit inside a larger message without being quoted or escaped again. The
    // size hint of 4 is far too small for two entries and must not shorten the text.
    Json message = {{"id", 1}, {"ok", true}, {"result", manifest_list_json(list, 4)}};
    EXPECT_EQ(dump_json(message), "{\"id\":1,\"ok\":true,\"result\":" + dump_json(tree) + "}");
  }
}

// Checks one entry in both directions between the struct and its JSON form, then removes or widens
// fields to see which have defaults and which are refused.
TEST(Manifest, BridgeFormReadsDefaultsAndKeepsHugeTimes) {
  auto e = entry("a.mp3");
  e.modified_at_ms = kMaxU128;
  e.genre.reset();
  const Json json = manifest_entry_json(e);
  EXPECT_EQ(dump_json(json),
            R"({"trackId":"track-5","folderId":"folder-1","sourceRelativePath":"a.mp3","bytes":1234,)"
            R"("modifiedAtMs":340282366920938463463374607431768211455,"genre":null,"available":true,"offered":false,"scannerVersion":6})");
  auto back = manifest_entry_from_json(json);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, e);

  // Messages may leave out genre and scannerVersion, which then read as no genre and 0; available,
  // removed further down, has no default and is an error.
  Json sparse = json;
  sparse.erase("genre");
  sparse.erase("scannerVersion");
  auto defaults = manifest_entry_from_json(sparse);
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->genre.has_value());
  EXPECT_EQ(defaults->scanner_version, 0);

  Json missing = json;
  missing.erase("available");
  EXPECT_EQ(manifest_entry_from_json(missing).error(), "missing field `available`");
  Json wide = json;
  // One past the largest 16-bit value. It must be refused, not wrapped round to 0.
  wide["scannerVersion"] = 65536;
  EXPECT_EQ(manifest_entry_from_json(wide).error(), "invalid type for `scannerVersion`: expected an unsigned 16-bit integer");
}

// Saves of one member that overlap must each leave one complete list, never a mix.
TEST(Manifest, OverlappingSavesNeverMix) {
  TempTree data;
  const auto a = numbered(3000, "a");
  // The two lists differ in length as well as in paths, so a short write over a longer file would
  // show too.
  const auto b = numbered(4500, "b");
  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  // Reads continuously while both savers run. A failed assertion here returns from this lambda
  // only; the failure is recorded and the rest of the test goes on.
  std::thread reader([&] {
    while (!done) {
      auto loaded = read_manifest(data.root(), "m");
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      // Empty is allowed because the reader may run before the first save has finished.
      ASSERT_TRUE(loaded->empty() || *loaded == a || *loaded == b);
      ++loads;
    }
  });
  auto saver = [&](const std::vector<LibraryManifestEntry>& list) {
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(save_manifest(data.root(), "m", list).ok());
  };
  // std::cref is needed because std::thread copies its arguments; the savers share the lists
  // instead.
  std::thread one(saver, std::cref(a)), two(saver, std::cref(b));
  one.join();
  two.join();
  // Set only after both savers have ended, so the reader covers the whole overlap. It is joined
  // before the last read and before its counter is checked.
  done = true;
  reader.join();
  auto last = read_manifest(data.root(), "m");
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(*last == a || *last == b);
  // Without at least one completed load the reader would have proved nothing.
  EXPECT_GT(loads.load(), 0);
}

// A process killed at any moment of a save leaves the previous or the new list.
TEST(Manifest, KilledSavesLeaveOneCompleteList) {
  TempTree data;
  const auto a = numbered(20000, "a");
  const auto b = numbered(26000, "b");
  // A fixed seed repeats the same series of delays. Each child runs for 1 to 60 milliseconds, so
  // the kills land at different points of a save.
  std::mt19937 random(20261215);
  int interrupted = 0;
  bool saved_once = false;  // until a save completes, the manifest may still be absent
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the parent's checks; only a
      // signal ends it. It starts with a and alternates with b, so a kill often falls while one
      // list is replacing the other.
      for (int i = 0;; ++i) (void)save_manifest(data.root(), "m", i % 2 ? b : a);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(1000, 60000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for by now, so nothing is writing when the file is read. Every one
    // of the 30 rounds must end by a signal.
    interrupted += WIFSIGNALED(status) ? 1 : 0;
    auto loaded = read_manifest(data.root(), "m");
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error();
    // Once a list has been seen, it stays true, and from then on an empty read means that a killed
    // save lost the manifest.
    saved_once = saved_once || !loaded->empty();
    ASSERT_TRUE(*loaded == a || *loaded == b || (loaded->empty() && !saved_once)) << "round " << round;
  }
  EXPECT_EQ(interrupted, 30);
  // A temporary file left by a killed save is reused by the next one.
  ASSERT_TRUE(save_manifest(data.root(), "m", a).ok());
  EXPECT_EQ(*read_manifest(data.root(), "m"), a);
}


// The answer may hold its list as prepared text instead of a tree, so it is written out and parsed
// again before its entries are decoded. It expects entries that decode, as it takes each result
// unchecked.
std::vector<LibraryManifestEntry> entries_of(const Json& answer) {
  std::vector<LibraryManifestEntry> list;
  for (const auto& item : parse_json(dump_json(answer))) list.push_back(*manifest_entry_from_json(item));
  return list;
}

// Builds the JSON for entries begin up to but not including end, stopping early at the end of the
// list.
Json slice_json(const std::vector<LibraryManifestEntry>& list, std::size_t begin, std::size_t end) {
  Json out = Json::array();
  for (std::size_t i = begin; i < end && i < list.size(); ++i) out.push_back(manifest_entry_json(list[i]));
  return out;
}

// A large manifest crosses the bridge a page at a time; every page of one load comes from the
// list as it was at the first page, whatever is saved meanwhile.
TEST(Manifest, PagedLoadServesOneSnapshotInOrder) {
  testing::LibraryHarness h;
  const auto page = [&](const std::string& id, std::uint64_t offset, std::uint64_t limit) {
    return h.call("p2p_load_library_manifest",
                  {{"userId", "m"}, {"page", {{"id", id}, {"offset", offset}, {"limit", limit}}}});
  };
  // The sizes lie around multiples of the page size, where the end of a load is easiest to get
  // wrong: none, one, one short of a page, exactly one, exactly two, and a little over two.
  for (const std::size_t size : {0u, 1u, 4999u, 5000u, 10000u, 12001u}) {
    const auto list = numbered(size, "s" + std::to_string(size));
    ASSERT_TRUE(save_manifest(h.data(), "m", list).ok());
    std::vector<LibraryManifestEntry> loaded;
    int calls = 0;
    for (;; ++calls) {
      // The next offset is the number of entries received so far, which is the only offset the
      // snapshot accepts.
      auto answer = page("load-" + std::to_string(size), loaded.size(), 5000);
      ASSERT_TRUE(answer.ok()) << size << ": " << answer.error();
      const auto got = entries_of(*answer);
      loaded.insert(loaded.end(), got.begin(), got.end());
      if (got.size() < 5000) break;
    }
    EXPECT_EQ(loaded, list) << size;
    // The break skips the increment, so calls counts full pages. For 10000 entries these are two,
    // followed by an empty page that ends the load; for 12001 they are two, followed by one of
    // 2001.
    EXPECT_EQ(calls, static_cast<int>(size / 5000)) << size;
  }

  const auto old_list = numbered(7000, "old");
  ASSERT_TRUE(save_manifest(h.data(), "m", old_list).ok());
  // This first page takes the snapshot, so the remaining 2000 entries must come from the old list
  // although a list of 3 is saved in between.
  ASSERT_TRUE(page("snap", 0, 5000).ok());
  ASSERT_TRUE(save_manifest(h.data(), "m", numbered(3, "new")).ok());
  auto rest = page("snap", 5000, 5000);
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(dump_json(*rest), dump_json(slice_json(old_list, 5000, 7000)));

  struct Case {
    const char* why;
    std::string user;
    Json page;
    std::string error;
  };
  const std::string bad = "invalid args `page` for command `p2p_load_library_manifest`: ";
  // The first case relies on the 2000-entry page above having ended "snap". A zero limit is
  // refused because an empty page would not be shorter than it, so the load would never finish.
  const Case cases[] = {
      {"finished load", "m", {{"id", "snap"}, {"offset", 7000}, {"limit", 5000}}, "manifest page out of order"},
      {"never started", "m", {{"id", "other"}, {"offset", 5000}, {"limit", 5000}}, "manifest page out of order"},
      {"another member's load", "n", {{"id", "snap"}, {"offset", 5000}, {"limit", 5000}}, "manifest page out of order"},
      {"id with a line feed", "m", {{"id", "a\nb"}, {"offset", 0}, {"limit", 5}}, bad + "`id` must be 1 to 64 letters, digits or \"-\""},
      {"negative offset", "m", {{"id", "a"}, {"offset", -1}, {"limit", 5}}, bad + "`offset` must be a count of entries"},
      {"zero limit", "m", {{"id", "a"}, {"offset", 0}, {"limit", 0}}, bad + "`limit` must be 1 to 100000"},
      {"bad member id", "a_b", {{"id", "a"}, {"offset", 0}, {"limit", 5}}, "invalid manifest identity"},
  };
  for (const auto& c : cases) {
    auto answer = h.call("p2p_load_library_manifest", {{"userId", c.user}, {"page", c.page}});
    ASSERT_FALSE(answer.ok()) << c.why;
    EXPECT_EQ(answer.error(), c.error) << c.why;
  }
  // A page asked for out of sequence ends that load.
  ASSERT_TRUE(page("skip", 0, 1000).ok());
  // 1000 was expected, so this request erases the snapshot; the next one names the right offset
  // and still fails.
  EXPECT_EQ(page("skip", 2000, 1000).error(), "manifest page out of order");
  EXPECT_EQ(page("skip", 1000, 1000).error(), "manifest page out of order");
  // Without `page` the whole list comes in one answer, as before.
  auto whole = h.call("p2p_load_library_manifest", {{"userId", "m"}});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(entries_of(*whole), numbered(3, "new"));
}

// A save in pieces writes nothing until its last piece, then the whole list in one step; a
// broken piece ends the save and leaves the previous manifest.
TEST(Manifest, SaveInPiecesWritesOnceAtTheLastPiece) {
  testing::LibraryHarness h;
  const auto path = h.data() / "library-manifests" / "m.json";
  ASSERT_TRUE(save_manifest(h.data(), "m", numbered(2, "before")).ok());
  const auto before = slurp(path);
  // Sends one piece for member m; id ties the pieces of one save together, index is its place in
  // the sequence.
  const auto piece = [&](const std::string& id, std::uint64_t index, bool last, Json entries) {
    return h.call("p2p_save_library_manifest",
                  {{"userId", "m"}, {"entries", std::move(entries)}, {"part", {{"id", id}, {"index", index}, {"last", last}}}});
  };
  const auto list = numbered(11000, "all");
  ASSERT_TRUE(piece("s", 0, false, slice_json(list, 0, 5000)).ok());
  ASSERT_TRUE(piece("s", 1, false, slice_json(list, 5000, 10000)).ok());
  // Two pieces holding 10000 entries have been accepted, yet the file must still have its old
  // bytes.
  EXPECT_EQ(slurp(path), before);
  auto done = piece("s", 2, true, slice_json(list, 10000, 11000));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(*read_manifest(h.data(), "m"), list);
  // The last piece took the save out of the store, so a further piece finds nothing to continue.
  EXPECT_EQ(piece("s", 3, true, Json::array()).error(), "manifest save out of order");

  // The first variant decodes but breaks the path rule; the second lacks a field and fails while
  // decoding. They take different error paths, and both must drop the save.
  Json broken = slice_json(list, 0, 3);
  broken[1]["sourceRelativePath"] = "../x.mp3";
  Json undecodable = slice_json(list, 0, 3);
  undecodable[2].erase("bytes");
  struct Case {
    const char* why;
    Json second_piece;
    std::uint64_t index;
    std::string error;
  };
  // The entry number in the message counts within the piece: the bad one is entry 2 here, although
  // it would be the sixth of the whole save. The last case jumps to index 2 when 1 is due.
  const Case cases[] = {
      {"entry breaking a rule", broken, 1, "invalid library manifest"},
      {"undecodable entry", undecodable, 1,
       "invalid args `entries` for command `p2p_save_library_manifest`: entry 2: missing field `bytes`"},
      {"piece skipped", slice_json(list, 0, 3), 2, "manifest save out of order"},
  };
  const auto saved = slurp(path);
  for (const auto& c : cases) {
    // Piece 0 starts the save afresh, so the same id can serve every case.
    ASSERT_TRUE(piece("t", 0, false, slice_json(list, 0, 3)).ok()) << c.why;
    auto answer = piece("t", c.index, false, c.second_piece);
    ASSERT_FALSE(answer.ok()) << c.why;
    EXPECT_EQ(answer.error(), c.error) << c.why;
    // The save is over: its last piece is refused and nothing is written.
    EXPECT_EQ(piece("t", c.index + 1, true, Json::array()).error(), "manifest save out of order") << c.why;
    EXPECT_EQ(slurp(path), saved) << c.why;
  }
  // The part is checked before the entries, so a missing last flag is refused without starting a
  // save.
  Json bad_part = {{"id", "t"}, {"index", 0}};
  auto answer = h.call("p2p_save_library_manifest", {{"userId", "m"}, {"entries", Json::array()}, {"part", bad_part}});
  EXPECT_EQ(answer.error(), "invalid args `part` for command `p2p_save_library_manifest`: `last` must be a boolean");
}

// Passages a page left behind (closed mid-load, reloaded) do not pile up.
TEST(Manifest, PassagesLeftBehindAreDropped) {
  ManifestPassages passages;
  // Times are made up and passed in, so minutes of idling are tested without waiting.
  const auto t0 = ManifestPassages::Clock::time_point{};
  const auto later = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  passages.keep_snapshot("m\nload", numbered(10, "a"), t0);
  // Eleven saves start at seconds 1 to 11, after the snapshot at 0. That makes twelve passages for
  // eight places, so the snapshot and saves 0 to 2 are pushed out and saves 3 to 10 remain.
  for (std::size_t i = 0; i < ManifestPassages::kMaxPassages + 3; ++i) {
    ASSERT_EQ(passages.add_piece("m\nsave-" + std::to_string(i), 0, numbered(1, "b"), later(static_cast<int>(i) + 1)),
              ManifestPassages::PieceOutcome::kept);
  }
  EXPECT_EQ(passages.size(), ManifestPassages::kMaxPassages);
  EXPECT_FALSE(passages.page("m\nload", 0, 5, later(20))) << "the oldest went first";
  // At second 20 nothing has been idle for 300 seconds, so this save is missing because it was
  // pushed out, not because it expired.
  EXPECT_EQ(passages.add_piece("m\nsave-0", 1, numbered(1, "c"), later(20)), ManifestPassages::PieceOutcome::out_of_order);
  const auto last = "m\nsave-" + std::to_string(ManifestPassages::kMaxPassages + 2);
  EXPECT_EQ(passages.add_piece(last, 1, numbered(1, "c"), later(20)), ManifestPassages::PieceOutcome::kept);
  // One entry from each of the two pieces.
  EXPECT_EQ(passages.take(last).size(), 2u);

  passages.keep_snapshot("m\nidle", numbered(10, "a"), later(100));
  // 299 seconds is still within the limit, and this full page of 5 sets the time of last use to
  // 399.
  EXPECT_TRUE(passages.page("m\nidle", 0, 5, later(100 + 299)));
  // The offset is the right one, but 301 seconds have passed since the previous page, so the
  // snapshot has expired.
  EXPECT_FALSE(passages.page("m\nidle", 5, 5, later(100 + 299 + 301)));
}

}  // namespace
}  // namespace djt::library
