/*
 * Checks the folder walk against real temporary trees, then the inventory records made from media
 * files. The walk tests cover order, links, skipped, missing and vanishing directories, names that
 * are not UTF-8, and the count limit. The inventory tests pin the record's fields and JSON for a
 * plain path, then run a walk and compare the record built from each media entry with the one
 * built from its path. Sibling order is up to the operating system, so the tests do not depend on
 * it.
 */
#include "library/folder_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "library/local_audio_file.hpp"
#include "platform/testing/temp_tree.hpp"

using namespace djt::library;
using djt::testing::TempTree;

namespace {

// Collects the walk as path and kind pairs in the order reported, with the root's own text cut
// off: the root becomes an empty string and a child becomes "/a".
std::vector<std::pair<std::string, EntryKind>> walk_all(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, EntryKind>> out;
  FolderWalk walk(root);
  while (const auto* e = walk.next()) {
    // The min keeps the start within the path, since substr throws when it lies past the end.
    auto relative = std::string(e->path.substr(std::min(e->path.size(), root.native().size())));
    out.emplace_back(relative, e->kind);
  }
  return out;
}

}  // namespace

TEST(FolderWalk, DepthFirstEachDirectoryBeforeItsContentsLinksNotFollowed) {
  TempTree t;
  t.file("a/b/deep.mp3");
  t.file("a/x.flac");
  t.file("top.wav");
  t.file("outside/music/hidden.mp3");
  // The walked root sits beside `outside`, so hidden.mp3 could only turn up through the link.
  const auto root = t.dir("root");
  std::filesystem::rename(t.root() / "a", root / "a");
  std::filesystem::rename(t.root() / "top.wav", root / "top.wav");
  std::filesystem::create_directory_symlink(t.root() / "outside", root / "linkdir");
  std::filesystem::create_symlink(root / "top.wav", root / "link.mp3");

  const auto entries = walk_all(root);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(), std::make_pair(std::string(), EntryKind::directory));
  std::map<std::string, std::size_t> position;
  // Maps each path to its place in the walk, so order can be checked without assuming how siblings
  // are listed.
  for (std::size_t i = 0; i < entries.size(); ++i) position[entries[i].first] = i;
  // The root, a, a/b, deep.mp3, x.flac, top.wav and the two links.
  EXPECT_EQ(entries.size(), 8u);
  EXPECT_LT(position.at("/a"), position.at("/a/b"));
  EXPECT_LT(position.at("/a/b"), position.at("/a/b/deep.mp3"));
  // Depth first: a's whole subtree is contiguous.
  for (std::size_t i = position.at("/a"); i < position.at("/a") + 4; ++i) {
    EXPECT_EQ(entries[i].first.rfind("/a", 0), 0u) << "a's subtree is contiguous";
  }
  EXPECT_EQ(entries[position.at("/linkdir")].second, EntryKind::symlink);
  EXPECT_EQ(entries[position.at("/link.mp3")].second, EntryKind::symlink);
  // operator[] would add a missing path, so absence is tested with count().
  EXPECT_FALSE(position.count("/linkdir/music/hidden.mp3"));
  EXPECT_EQ(count_media_files_below(root, 1000), 3u) << "links neither entered nor counted";
}

TEST(FolderWalk, SkipDirectoryAndMissingRoot) {
  TempTree t;
  t.file(".Trashes/a.mp3");
  t.file("keep/b.mp3");
  FolderWalk walk(t.root());
  std::vector<std::string> media;
  while (const auto* e = walk.next()) {
    // Has to come before the next call to next(), which is what enters the directory.
    if (e->kind == EntryKind::directory && e->name == ".Trashes") walk.skip_directory();
    if (e->is_media_file()) media.emplace_back(e->name);
  }
  EXPECT_EQ(media, std::vector<std::string>{"b.mp3"});

  FolderWalk missing(t.root() / "nope");
  // A root that cannot be read ends the walk at once, without reporting even the root.
  EXPECT_EQ(missing.next(), nullptr);
}

TEST(FolderWalk, DirectoryVanishingDuringTheWalkIsSkipped) {
  TempTree t;
  t.file("gone/a.mp3");
  t.file("gone/sub/b.mp3");
  t.file("stay.mp3");
  FolderWalk walk(t.root());
  std::vector<std::string> names;
  while (const auto* e = walk.next()) {
    // Removed after it was reported but before it is entered, so opening it fails and its contents
    // never appear. The name is still readable below because it points into the walk's buffer, not
    // the disk.
    if (e->name == "gone") std::filesystem::remove_all(e->fs_path());
    names.emplace_back(e->name);
  }
  EXPECT_EQ(names.size(), 3u);  // root, gone, stay.mp3
}

TEST(FolderWalk, NonUtf8NamesAreWalkedAsBytes) {
  TempTree t;
  t.file("A/\xff\xfe/b.mp3");
  t.file("A/caf\xe9.mp3");  // Latin-1 name: the extension still decides
  EXPECT_EQ(count_media_files_below(t.root(), 1000), 2u);
}

TEST(FolderWalk, CountStopsAtTheFirstFileBeyondTheLimit) {
  TempTree t;
  // Spreads twelve files over three folders, four in each, so the limit has to hold across
  // directories.
  for (int i = 0; i < 12; ++i) t.file("d" + std::to_string(i % 3) + "/" + std::to_string(i) + ".mp3");
  t.file("notes.txt");
  EXPECT_EQ(count_media_files_below(t.root(), 12), 12u);
  // The twelfth file is the first past 11, so the answer is 12, the same as the full count; only a
  // result above the limit tells that the walk stopped early.
  EXPECT_EQ(count_media_files_below(t.root(), 11), 12u);
  EXPECT_EQ(count_media_files_below(t.root(), 5), 6u);
}

TEST(Inventory, RecordOfAMediaFile) {
  TempTree t;
  const auto path = t.file("Set/Intro.mp3", "12345");
  // UTIME_OMIT leaves the access time alone. The modification time has 987,654,321 nanoseconds, of
  // which the record keeps 987 whole milliseconds.
  timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const auto record = inventory_file(t.root(), path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->relative_path, "Set/Intro.mp3");
  EXPECT_EQ(record->file.file_name, "Intro.mp3");
  EXPECT_EQ(record->file.bytes, 5u);
  EXPECT_EQ(static_cast<std::uint64_t>(record->file.modified_at_ms), 1'700'000'000'987u);
  EXPECT_EQ(record->file.path, path.string());
  djt::Json json = record->file;
  // Comparing the whole text also fixes the key order and the nulls written for absent tags.
  EXPECT_EQ(json.dump(),
            "{\"path\":\"" + path.string() +
                "\",\"fileName\":\"Intro.mp3\",\"bytes\":5,\"modifiedAtMs\":1700000000987,\"metadata\":{\"title\":null,"
                "\"artist\":null,\"album\":null,\"version\":null,\"genre\":null,\"year\":null,\"bpm\":null,"
                "\"musicalKey\":null,\"comment\":null,\"metadataSource\":\"\"}}");
}

TEST(Inventory, ModificationTimeKeeps128Bits) {
  LocalAudioFile file;
  // 2 to the power 100 does not fit in 64 bits, so a narrowing anywhere on the way to JSON would
  // change the digits.
  file.modified_at_ms = static_cast<djt::u128>(1) << 100;
  const djt::Json json = file;
  EXPECT_NE(djt::dump_json(json).find("\"modifiedAtMs\":1267650600228229401496703205376,"), std::string::npos);
}

TEST(Inventory, BytePathsAndRefusals) {
  TempTree t;
  const auto bad_middle = t.file("A/\xff/b.mp3");
  const auto bad_name = t.file("A/\xfe.mp3");
  auto record = inventory_file(t.root(), bad_middle);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->relative_path, "A/b.mp3") << "the non-UTF-8 middle component is left out";
  // The displayable path keeps the component, with U+FFFD (EF BF BD) in place of the bad byte,
  // while the relative path above drops it.
  EXPECT_EQ(record->file.path, t.root().string() + "/A/\xEF\xBF\xBD/b.mp3");
  EXPECT_FALSE(inventory_file(t.root(), bad_name)) << "file name not UTF-8";
  EXPECT_FALSE(inventory_file(t.root(), t.root() / "A/missing.mp3")) << "vanished";
  // "A2" begins with the text "A" but is a different component, so a plain prefix comparison would
  // wrongly accept it.
  EXPECT_FALSE(inventory_file(t.root() / "A", t.root() / "A2/x.mp3")) << "outside the root";
  EXPECT_FALSE(inventory_file(t.root(), t.root())) << "the root's own path";

  // Before the epoch: 0.
  const auto old = t.file("old.mp3");
  timespec times[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(inventory_file(t.root(), old)->file.modified_at_ms), 0u);
}

// The walk's own inventory (directory handles, no path objects) must agree with the general one.
TEST(Inventory, WalkEntriesGiveTheSameRecords) {
  TempTree t;
  t.file("top.mp3", "1");
  t.file("Set/Intro.mp3", "12");
  t.file("Set/Deep/Ñandú (Remix).flac", "123");
  t.file("A/\xff/b.mp3", "1234");
  t.file("A/\xfe.mp3");
  // The second root ends in a slash, which must not shift where the relative path starts.
  for (const auto& root : {t.root(), std::filesystem::path(t.root().string() + "/")}) {
    std::size_t files = 0;
    FolderWalk walk(root);
    while (const auto* entry = walk.next()) {
      if (!entry->is_media_file()) continue;
      ++files;
      const auto general = inventory_file(root, entry->fs_path());
      InventoryRecord fast;
      std::string asked;
      // The callback receives the relative path, size and time, and its answer decides the
      // outcome: false makes the file count as changed and fills the record, true leaves it
      // unchanged.
      const auto seen = inventory_walk_entry(root, *entry, fast, [&](std::string_view relative, std::uint64_t bytes, djt::u128 time) {
        asked = relative;
        EXPECT_EQ(bytes, general->file.bytes);
        EXPECT_EQ(time, general->file.modified_at_ms);
        return false;
      });
      // Both ways must also refuse the same file: the one whose own name is not UTF-8 has no
      // general record and must not come back as changed.
      ASSERT_EQ(seen == WalkInventory::changed, general.has_value()) << entry->path;
      if (!general) continue;
      EXPECT_EQ(asked, general->relative_path);
      EXPECT_EQ(fast.relative_path, general->relative_path);
      EXPECT_EQ(djt::Json(fast.file), djt::Json(general->file));
      InventoryRecord untouched;
      EXPECT_EQ(inventory_walk_entry(root, *entry, untouched, [](auto...) { return true; }), WalkInventory::unchanged);
      EXPECT_TRUE(untouched.relative_path.empty()) << "nothing built for an unchanged file";
    }
    // Five includes the refused file, which is counted before the comparison; this also shows that
    // the loop really ran for both roots.
    EXPECT_EQ(files, 5u);
  }
}
