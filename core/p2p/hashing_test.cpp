/*
 * Checks the tree hashing against the blake3 library, the proof walk over that tree, the base32
 * text form and the file hashes. Input bytes come from pattern, whose fixed seed makes each run
 * hash the same data. build turns data into a root and the parent pairs in the order the builder
 * emits them; verify_walk then plays both ends of a transfer, looking pairs up in that outboard by
 * the index the walk gives, so the emit order and the walk's numbering have to agree.
 */
#include <blake3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "p2p/blake3_tree.hpp"
#include "p2p/file_hash.hpp"
#include "p2p/hash_text.hpp"
#include "p2p/tree_walk.hpp"

namespace djt::p2p {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

Cv reference_hash(const std::vector<std::uint8_t>& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Cv out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

struct Tree {
  Cv root;
  std::vector<std::array<Cv, 2>> outboard;
};

Tree build(const std::vector<std::uint8_t>& data) {
  std::uint64_t groups = group_count(data.size());
  Tree t;
  // A lone group is itself the root, so it is hashed with the root flag and the outboard stays
  // empty. With more groups each one is hashed as a non-root and the root comes from finish.
  if (groups == 1) {
    t.root = group_cv(data, 0, true);
    return t;
  }
  TreeBuilder builder(data.size());
  auto emit = [&](const Cv& l, const Cv& r) { t.outboard.push_back({l, r}); };
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::size_t start = g * kGroupLen;
    // The last group may be short: for 2 * kGroupLen + 5 bytes, group 2 starts at 2 * kGroupLen
    // and has 5 bytes.
    std::size_t len = std::min(kGroupLen, data.size() - start);
    builder.add(group_cv({data.data() + start, len}, g, false), emit);
  }
  t.root = builder.finish(emit);
  return t;
}

// Every size class of the tree: empty, inside a chunk, chunk and group edges, uneven
// right edges several levels deep.
const std::size_t kSizes[] = {0, 1, 1023, 1024, 1025, 16383, 16384, 16385, 32768, 49153,
                              65536 + 1, 5 * 16384 + 100, 1 << 20, (1 << 20) + 7 * 16384 + 3};

TEST(Blake3Tree, RootAndOutboardMatchTheReferenceForEverySizeClass) {
  for (std::size_t n : kSizes) {
    auto data = pattern(n);
    Tree t = build(data);
    EXPECT_EQ(t.root, reference_hash(data)) << n;
    EXPECT_EQ(t.outboard.size(), parent_count(group_count(n))) << n;
    // Batched full groups agree with one-by-one.
    std::size_t full = n / kGroupLen;
    std::vector<Cv> batch(full);
    // The batch call takes whole groups only, so a short tail is left out and sizes below one
    // group skip it.
    if (full) full_group_cvs(data.data(), full, 0, batch.data());
    for (std::size_t g = 0; g < full; ++g)
      EXPECT_EQ(batch[g], group_cv({data.data() + g * kGroupLen, kGroupLen}, g, false));
  }
}

// Walks the proof for `ranges` as the receiver would, with the outboard as the sender.
std::vector<std::uint64_t> verify_walk(const std::vector<std::uint8_t>& data, const Tree& t,
                                       std::vector<GroupRange> ranges, bool* ok) {
  TreeWalk walk(data.size(), t.root, std::move(ranges));
  std::vector<std::uint64_t> groups;
  *ok = true;
  while (auto item = walk.next()) {
    if (item->is_group) {
      std::size_t start = item->group * kGroupLen;
      Cv cv = group_cv({data.data() + start, walk.group_len(item->group)}, item->group, item->root);
      if (cv != item->expected) *ok = false;
      groups.push_back(item->group);
    } else {
      auto& pair = t.outboard.at(item->outboard_index);
      // The pair is handed on even when its check fails, so the walk still runs on and ok, which
      // is only ever cleared after the start, keeps the failure.
      if (parent_cv(pair[0], pair[1], item->root) != item->expected) *ok = false;
      walk.set_children(pair[0], pair[1]);
    }
  }
  return groups;
}

TEST(TreeWalk, ProvesExactlyTheRequestedGroupsAgainstTheRoot) {
  // 37 full groups and 5 bytes more make 38 groups, numbered 0 to 37.
  auto data = pattern(37 * kGroupLen + 5);
  Tree t = build(data);
  struct Case {
    const char* why;
    std::vector<GroupRange> ranges;
    std::vector<std::uint64_t> groups;
  };
  std::vector<std::uint64_t> all(38);
  for (std::uint64_t i = 0; i < 38; ++i) all[i] = i;
  // Ranges are half open: {37, 38} is group 37 alone. {2, 4} and {3, 5} share group 3, which must
  // come out once, and before the groups of {30, 32} although that range is given first.
  const Case cases[] = {
      {"everything", {{0, UINT64_MAX}}, all},
      {"the last group alone", {{37, 38}}, {37}},
      {"holes merge and sort", {{30, 32}, {2, 4}, {3, 5}}, {2, 3, 4, 30, 31}},
      {"past the end is clamped", {{40, 50}}, {}},
  };
  for (auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(verify_walk(data, t, c.ranges, &ok), c.groups) << c.why;
    EXPECT_TRUE(ok) << c.why;
  }
}

TEST(TreeWalk, AChangedByteOrParentFailsItsCheck) {
  auto data = pattern(9 * kGroupLen);
  Tree t = build(data);
  bool ok = true;
  auto changed = data;
  // One flipped bit in group 5, while the tree still describes the unchanged data.
  changed[5 * kGroupLen + 17] ^= 1;
  verify_walk(changed, t, {{0, 9}}, &ok);
  EXPECT_FALSE(ok);
  Tree bad = t;
  // Here the data is intact and the left hash of one stored pair is wrong. verify_walk sets ok to
  // true again at its start, so the earlier failure does not carry over.
  bad.outboard[0][0][0] ^= 1;
  verify_walk(data, bad, {{0, 9}}, &ok);
  EXPECT_FALSE(ok);
}

TEST(HashText, Base32IsStrictAndRoundTrips) {
  Cv h{};
  for (int i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i * 37);
  auto text = hash_text(h);
  // 256 bits at 5 per character need 51.2 characters, so 52, with 4 tail bits unused.
  EXPECT_EQ(text.size(), 52u);
  auto back = parse_base32_lower(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->begin(), back->end(), h.begin()));
  EXPECT_EQ(base32_lower(std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}), "mzxw6ytboi");  // RFC 4648
  // Five characters carry 25 bits: three bytes and one spare bit. The final 6 is 11110 and leaves
  // it zero, while 7 is 11111 and sets it.
  for (const char* bad : {"MZXW6", "mzxw6=", "mzxw1", "mzxw7"})  // case, padding, alphabet, tail bits
    EXPECT_FALSE(parse_base32_lower(bad)) << bad;
}

TEST(FileHash, Blake3AndSha256OfFilesMatchKnownValues) {
  auto dir = std::filesystem::temp_directory_path() / ("djt-hash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are on file
    // before the path is returned.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return dir / name;
  };
  auto empty = write("empty", {});
  auto abc = write("abc", {'a', 'b', 'c'});
  // More than three times kHashBufferLen plus a remainder, so a file read in pieces of that size
  // is covered as well.
  auto big = pattern(3 * kHashBufferLen + 12345);
  auto bigfile = write("big", big);
  EXPECT_EQ(*sha256_file(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*blake3_file(empty), hash_text(reference_hash({})));
  EXPECT_EQ(*blake3_file(bigfile), hash_text(reference_hash(big)));
  auto missing = blake3_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace djt::p2p
