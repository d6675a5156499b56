/*
 * Drives the two store commands through the test harness and then reads the database file back to
 * compare keys and exact JSON text. The cases cover replacement under equal keys, the order in
 * which checks report errors, length limits, and calls that must leave the disk as it was. Many of
 * them take a snapshot with stored() and compare it again after a refused call.
 */
#include "library/catalog_store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "library/library_harness.hpp"

namespace djt::library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryHarness;

// The tags mix a value, an explicit null, an empty string and absent fields, so the stored text
// shows how each of them is written out.
Json file_json(const std::string& name, u128 modified = 1'700'000'000'000) {
  Json file = Json::object();
  file["path"] = "/Music/" + name;
  file["fileName"] = name;
  file["bytes"] = 4096;
  file["modifiedAtMs"] = json_u128(modified);
  file["metadata"] = Json{{"title", "Quimbara"}, {"artist", nullptr}, {"metadataSource", ""}};
  return file;
}

Json catalog_entry(const std::string& folder, const std::string& relative, const std::string& state = "ready") {
  return Json{{"folderId", folder}, {"sourceRelativePath", relative}, {"file", file_json("a.mp3")}, {"catalogState", state}};
}

// A failed read is recorded as a test failure and gives an empty map, so the calling test goes on
// to its own checks.
std::map<std::string, std::string> stored(const fs::path& db, const char* table) {
  auto records = read_catalog_records(db, table);
  EXPECT_TRUE(records.ok()) << records.error();
  std::map<std::string, std::string> out;
  if (records.ok())
    for (auto& r : *records) out[r.key] = r.value;
  return out;
}

// Looks for the path among the targets of this process's open descriptors, which Linux lists as
// links under /proc/self/fd.
bool holds_open(const fs::path& file) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may vanish between listing and reading. The error is then swallowed and the
    // empty path returned does not match.
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  }
  return false;
}

TEST(CatalogStore, StoresEntriesUnderFolderAndPathKeysAndClosesTheFile) {
  LibraryHarness h;
  Json first = catalog_entry("folder-1", "Set/a.mp3", "cataloged");
  Json entries = Json::array({first, catalog_entry("folder-2", "Set/a.mp3")});
  ASSERT_TRUE(h.call("p2p_store_local_catalog", {{"userId", "member-1"}, {"entries", entries}}).ok());
  // The same key again keeps only the second value.
  Json second = catalog_entry("folder-1", "Set/a.mp3", "ready");
  // The largest 128-bit value, 340282366920938463463374607431768211455, must come out of the JSON
  // digit for digit.
  second["file"] = file_json("a.mp3", ~u128{0});
  auto again = h.call("p2p_store_local_catalog", {{"userId", "member-1"}, {"entries", Json::array({second})}});
  ASSERT_TRUE(again.ok()) << again.error();

  const auto db = h.data() / "local-index" / "member-1.mdb";
  ASSERT_TRUE(fs::is_regular_file(db));
  // A handle left open would break the rule that one process opens an environment only once at a
  // time.
  EXPECT_FALSE(holds_open(db));
  const auto records = stored(db, "media_catalog");
  // Three entries were sent in two calls, but two of them share a key. The same relative path in
  // another folder stays a record of its own.
  ASSERT_EQ(records.size(), 2u);
  // Tags that were not sent appear as null, and the fields keep their fixed order.
  EXPECT_EQ(records.at("folder-1\nSet/a.mp3"),
            R"({"folderId":"folder-1","sourceRelativePath":"Set/a.mp3","file":{"path":"/Music/a.mp3","fileName":"a.mp3",)"
            R"("bytes":4096,"modifiedAtMs":340282366920938463463374607431768211455,"metadata":{"title":"Quimbara",)"
            R"("artist":null,"album":null,"version":null,"genre":null,"year":null,"bpm":null,"musicalKey":null,)"
            R"("comment":null,"metadataSource":""}},"catalogState":"ready"})");
  EXPECT_TRUE(records.count("folder-2\nSet/a.mp3"));
}

// The first call stores one good entry, so each refused call can be shown both to add nothing and
// to leave that entry alone.
TEST(CatalogStore, OneBadEntryStoresNothingOfTheCall) {
  LibraryHarness h;
  ASSERT_TRUE(h.call("p2p_store_local_catalog",
                     {{"userId", "m"}, {"entries", Json::array({catalog_entry("f", "before.mp3")})}}).ok());
  const auto db = h.data() / "local-index" / "m.mdb";
  const auto before = stored(db, "media_catalog");

  struct Case {
    const char* why;
    Json bad;
    std::string error;
  };
  const std::string prefix = "invalid args `entries` for command `p2p_store_local_catalog`: entry 299: ";
  Json missing_state = catalog_entry("f", "x.mp3");
  missing_state.erase("catalogState");
  Json bad_time = catalog_entry("f", "x.mp3");
  // A valid JSON number of the wrong range, nested inside `file`, so the expected text carries the
  // outer field's prefix as well.
  bad_time["file"]["modifiedAtMs"] = -1;
  // The lengths sit one past their limits: 3997 + 4 = 4001 bytes for the path, 65 for the folder
  // id. Limit errors have no index, decoding errors do.
  const Case cases[] = {
      {"4001-byte path", catalog_entry("f", std::string(3997, 'p') + ".mp3"), "invalid local catalog entry"},
      {"folder id underscore", catalog_entry("f_1", "x.mp3"), "invalid local catalog entry"},
      {"folder id space", catalog_entry("f 1", "x.mp3"), "invalid local catalog entry"},
      {"folder id 65 bytes", catalog_entry(std::string(65, 'f'), "x.mp3"), "invalid local catalog entry"},
      {"folder id empty", catalog_entry("", "x.mp3"), "invalid local catalog entry"},
      {"missing field", missing_state, prefix + "missing field `catalogState`"},
      {"negative time", bad_time, prefix + "field `file`: invalid type for `modifiedAtMs`: expected an unsigned 128-bit integer"},
  };
  for (const auto& c : cases) {
    Json entries = Json::array();
    // 299 good entries come before the bad one and 200 after it, so a handler that wrote while it
    // checked would leave some behind.
    for (int i = 0; i < 500; ++i) entries.push_back(i == 299 ? c.bad : catalog_entry("f", "n" + std::to_string(i) + ".mp3"));
    auto result = h.call("p2p_store_local_catalog", {{"userId", "m"}, {"entries", entries}});
    ASSERT_FALSE(result.ok()) << c.why;
    EXPECT_EQ(result.error(), c.error) << c.why;
    EXPECT_EQ(stored(db, "media_catalog"), before) << c.why;
  }
}

// Each case holds two faults at once, and the expected error tells which check ran first: decoding
// of the whole list, then the member id, then the entry limits.
TEST(CatalogStore, EveryRecordIsDecodedBeforeTheHandlersOwnChecks) {
  LibraryHarness h;
  const std::string undecodable = "invalid args `entries` for command `p2p_store_local_catalog`: entry 299: ";
  Json missing_state = catalog_entry("f", "x.mp3");
  missing_state.erase("catalogState");
  struct Case {
    const char* why;
    std::string user;
    Json bad_early;  // at entry 10
    Json bad_late;   // at entry 299
    std::string error;
  };
  const Case cases[] = {
      {"bad member id, undecodable entry", "a_b", catalog_entry("f", "n10.mp3"), missing_state,
       undecodable + "missing field `catalogState`"},
      {"invalid entry before an undecodable one", "m", catalog_entry("f_1", "x.mp3"), missing_state,
       undecodable + "missing field `catalogState`"},
      {"bad member id, invalid entry", "a_b", catalog_entry("f_1", "x.mp3"), catalog_entry("f", "n299.mp3"),
       "invalid catalog identity"},
  };
  for (const auto& c : cases) {
    Json entries = Json::array();
    // The fault at entry 10 would be reported first if entries were decoded and checked one at a
    // time.
    for (int i = 0; i < 300; ++i)
      entries.push_back(i == 10 ? c.bad_early : i == 299 ? c.bad_late : catalog_entry("f", "n" + std::to_string(i) + ".mp3"));
    auto result = h.call("p2p_store_local_catalog", {{"userId", c.user}, {"entries", entries}});
    ASSERT_FALSE(result.ok()) << c.why;
    EXPECT_EQ(result.error(), c.error) << c.why;
  }
  // No call got past its checks, so not even the directory may exist.
  EXPECT_FALSE(fs::exists(h.data() / "local-index"));
}

// With a 64-byte folder id the keys are 64 + 1 + 4000 = 4065 bytes long and differ only in their
// last three. Cutting them to LMDB's limit would merge the two; the digest in the stored key keeps
// them apart.
TEST(CatalogStore, LongestPathsAreKeptAndReplacedLikeShortOnes) {
  LibraryHarness h;
  const std::string longest = std::string(3996, 'p') + ".mp3";  // 4000 bytes
  const std::string sibling = std::string(3996, 'p') + ".wav";  // same head, other key
  // The second round writes the same two keys again, so four writes must end as two records.
  for (const char* state : {"cataloged", "ready"}) {
    Json entries = Json::array({catalog_entry(std::string(64, 'f'), longest, state), catalog_entry(std::string(64, 'f'), sibling)});
    auto result = h.call("p2p_store_local_catalog", {{"userId", "m"}, {"entries", entries}});
    ASSERT_TRUE(result.ok()) << result.error();
  }
  const auto records = stored(h.data() / "local-index" / "m.mdb", "media_catalog");
  ASSERT_EQ(records.size(), 2u);
  int ready_longest = 0;
  for (const auto& [key, value] : records) {
    // The path is taken from the record because the stored key holds only its beginning.
    const Json json = parse_json(value);
    if (json["sourceRelativePath"] == longest && json["catalogState"] == "ready") ++ready_longest;
  }
  // Exactly one match shows that "ready" took the place of "cataloged" under the shortened key.
  EXPECT_EQ(ready_longest, 1);
}

TEST(CatalogStore, MalformedMemberIdTouchesNothing) {
  LibraryHarness h;
  // The ids cover an underscore, an empty string, a space and 65 bytes. The entry list is empty
  // and the stats are valid, so only the id can be the cause of the refusal.
  for (const std::string& id : std::vector<std::string>{"a_b", "", "a b", std::string(65, 'a')}) {
    auto catalog = h.call("p2p_store_local_catalog", {{"userId", id}, {"entries", Json::array()}});
    EXPECT_EQ(catalog.error(), "invalid catalog identity") << id;
    Json stats = {{"folderId", "f"}, {"discovered", 1}, {"indexed", 1}, {"ready", 1}, {"revision", 1}, {"state", "ready"}};
    auto folder = h.call("p2p_store_local_folder_stats", {{"userId", id}, {"stats", stats}});
    EXPECT_EQ(folder.error(), "invalid catalog identity") << id;
  }
  EXPECT_FALSE(fs::exists(h.data() / "local-index"));
}

// An empty list still opens the environment and commits the creation of the table, so the file is
// there and reads back as having no records.
TEST(CatalogStore, EmptyListStillCreatesTheDatabase) {
  LibraryHarness h;
  ASSERT_TRUE(h.call("p2p_store_local_catalog", {{"userId", "m"}, {"entries", Json::array()}}).ok());
  EXPECT_TRUE(fs::is_regular_file(h.data() / "local-index" / "m.mdb"));
  EXPECT_TRUE(stored(h.data() / "local-index" / "m.mdb", "media_catalog").empty());
}

TEST(CatalogStore, FolderStatsAreCheckedAndReplaced) {
  LibraryHarness h;
  auto stats = [](const std::string& folder, const std::string& state, std::uint64_t revision) {
    return Json{{"folderId", folder}, {"discovered", 1200}, {"indexed", 1100}, {"ready", 1000},
                {"revision", revision}, {"state", state}};
  };
  ASSERT_TRUE(h.call("p2p_store_local_folder_stats", {{"userId", "m"}, {"stats", stats("f", "scanning", 1)}}).ok());
  // Both values are at their upper limits, 40 bytes of state and the largest 64-bit revision, and
  // must be accepted and replace the first record of folder "f".
  ASSERT_TRUE(h.call("p2p_store_local_folder_stats",
                     {{"userId", "m"}, {"stats", stats("f", std::string(40, 's'), UINT64_MAX)}}).ok());
  const auto db = h.data() / "local-index" / "m.mdb";
  const auto before = stored(db, "folder_stats");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before.at("f"), R"({"folderId":"f","discovered":1200,"indexed":1100,"ready":1000,"revision":18446744073709551615,"state":")" +
                                std::string(40, 's') + "\"}");

  Json missing = stats("f", "ready", 2);
  // Removes the counter named "ready", not the state that has the same text as its value.
  missing.erase("ready");
  const std::pair<Json, std::string> refused[] = {
      {stats("f", std::string(41, 's'), 2), "invalid local folder stats"},
      {stats("f_1", "ready", 2), "invalid local folder stats"},
      {stats("", "ready", 2), "invalid local folder stats"},
      {missing, "invalid args `stats` for command `p2p_store_local_folder_stats`: missing field `ready`"},
  };
  for (const auto& [bad, error] : refused) {
    auto result = h.call("p2p_store_local_folder_stats", {{"userId", "m"}, {"stats", bad}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
  }
  // The refused stats used revision 2, so a write that slipped through would show up as a changed
  // record.
  EXPECT_EQ(stored(db, "folder_stats"), before);
}

// A file that LMDB cannot open makes the call for one member fail while another member's file
// stays as it was.
TEST(CatalogStore, DatabaseErrorsPassThroughAndKeepThePreviousContents) {
  LibraryHarness h;
  ASSERT_TRUE(h.call("p2p_store_local_catalog", {{"userId", "m"}, {"entries", Json::array({catalog_entry("f", "a.mp3")})}}).ok());
  const auto db = h.data() / "local-index" / "m.mdb";
  const auto before = stored(db, "media_catalog");
  // A file that is not a database.
  {
    // The first call has already created the directory. The temporary stream closes at the end of
    // this statement, so the bytes are on file before the command opens it.
    std::ofstream(h.data() / "local-index" / "other.mdb") << std::string(8192, 'x');
  }
  auto other = h.call("p2p_store_local_catalog", {{"userId", "other"}, {"entries", Json::array({catalog_entry("f", "a.mp3")})}});
  ASSERT_FALSE(other.ok());
  // Only the error's code name is compared, as the rest of the wording belongs to LMDB.
  EXPECT_NE(other.error().find("MDB_INVALID"), std::string::npos) << other.error();
  EXPECT_EQ(stored(db, "media_catalog"), before);
}

}  // namespace
}  // namespace djt::library
