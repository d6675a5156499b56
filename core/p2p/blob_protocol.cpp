/*
 * Runs both ends of a blob transfer as coroutines: the stream is awaited here, while disk access
 * and hashing go to the blocking pool. Both ends step through a TreeWalk built from the same hash,
 * size and ranges, so the answer carries no labels: the place in the walk says whether a parent
 * pair or a group comes next. A pair is checked and handed to set_children before the walk moves
 * on, since it supplies the expected values below it. The coroutine waits while the pool works, so
 * walk and buffers need no lock.
 */
#include "p2p/blob_protocol.hpp"

#include <cstring>
#include <vector>

#include "platform/runtime.hpp"


namespace djt::p2p {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kFound = 0;
constexpr std::uint8_t kNotFound = 1;
constexpr std::size_t kMaxRanges = 1024;
constexpr std::size_t kBatch = 512 << 10;
// An announced size is proven only by the last group, yet the record of held groups is sized
// from it at once (a bit per group): 1 TiB keeps that record at 8 MiB whatever a peer claims.
constexpr std::uint64_t kMaxSize = std::uint64_t(1) << 40;
constexpr std::uint64_t kSaveEvery = 64ull << 20;           // record held groups this often

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Folds the bytes in from last to first, so 02 01 and six zeros give 0x0102. The caller makes sure
// that 8 bytes are there.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::span<const std::byte> bytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v.data(), v.size()));
}

struct Request {
  Cv hash;
  std::vector<GroupRange> ranges;
};

// Version byte, 32-byte hash, u32 range count, then 16 bytes a range. The length must fit exactly:
// two ranges mean 37 + 32 = 69 bytes, and trailing bytes are refused like missing ones.
std::optional<Request> parse_request(const std::vector<std::uint8_t>& in) {
  if (in.size() < 1 + 32 + 4 || in[0] != kVersion) return std::nullopt;
  Request r;
  std::memcpy(r.hash.data(), in.data() + 1, 32);
  std::uint32_t n = in[33] | in[34] << 8 | in[35] << 16 | std::uint32_t(in[36]) << 24;
  if (n > kMaxRanges || in.size() != 37 + n * 16u) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* p = in.data() + 37 + i * 16;
    r.ranges.push_back({get_u64(p), get_u64(p + 8)});
  }
  return r;
}

// Fills `out` with up to about kBatch bytes of the answer, checking every group of the
// source against the outboard on the way.
Expected<void> encode(TreeWalk& walk, BlobReader& reader, std::vector<std::uint8_t>& out, bool& done) {
  // Tested before an item is added, so the buffer passes kBatch by less than one group, which the
  // caller's reserve covers. A return with `done` unset resumes the walk on the next call.
  while (out.size() < kBatch) {
    auto item = walk.next();
    if (!item) {
      done = true;
      return {};
    }
    if (!item->is_group) {
      auto pair = reader.parent(item->outboard_index);
      if (!pair) return std::move(pair).take_error();
      if (parent_cv((*pair)[0], (*pair)[1], item->root) != item->expected) return fail("stored blob is damaged");
      out.insert(out.end(), (*pair)[0].begin(), (*pair)[0].end());
      out.insert(out.end(), (*pair)[1].begin(), (*pair)[1].end());
      walk.set_children((*pair)[0], (*pair)[1]);
      continue;
    }
    std::size_t len = walk.group_len(item->group);
    std::size_t at = out.size();
    out.resize(at + len);
    if (auto r = reader.read(item->group * kGroupLen, out.data() + at, len); !r) return r;
    if (group_cv({out.data() + at, len}, item->group, item->root) != item->expected)
      return fail("the shared file changed since it was shared");
  }
  return {};
}

// Incoming bytes of an answer.
struct Inbox {
  ByteStream& stream;
  const std::atomic<bool>& stop;
  std::vector<std::uint8_t> in;
  std::size_t filled = 0;
  bool ended = false;

  // Success does not promise `at_least` bytes: if the peer ends first, `ended` is set and the
  // caller must check `filled`. `at_least` must stay below the buffer's size, or an empty read
  // would pass for the end.
  asio::awaitable<Expected<void>> read_more(std::size_t at_least) {
    while (filled < at_least && !ended) {
      if (stop) co_return fail("transfer cancelled");
      auto n = co_await stream.read_some(std::as_writable_bytes(std::span(in.data() + filled, in.size() - filled)));
      if (!n) co_return std::move(n).take_error();
      if (*n == 0) ended = true;
      filled += *n;
    }
    co_return Expected<void>{};
  }
};

}  // namespace

asio::awaitable<void> serve_blob_request(ByteStream& stream, BlobStore& store, asio::thread_pool& pool) {
  std::vector<std::uint8_t> request;
  std::vector<std::byte> buffer(4096);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return;
    if (*n == 0) break;
    auto* p = reinterpret_cast<const std::uint8_t*>(buffer.data());
    request.insert(request.end(), p, p + *n);
    // The longest valid request is 37 + 1024 * 16 = 16421 bytes. Cutting off while bytes arrive
    // bounds the memory a peer can take up.
    if (request.size() > 37 + kMaxRanges * 16) {
      stream.reset();
      co_return;
    }
  }
  auto parsed = parse_request(request);
  if (!parsed) {
    stream.reset();
    co_return;
  }
  std::unique_ptr<BlobReader> reader;
  try {
    auto r = co_await run_blocking(pool, [&] { return store.reader(parsed->hash); });
    if (r) reader = std::move(*r);
  } catch (...) {
  }
  std::vector<std::uint8_t> out;
  if (!reader) {
    out.push_back(kNotFound);
    if (co_await stream.write(bytes(out))) (void)co_await stream.finish();
    co_return;
  }
  out.push_back(kFound);
  put_u64(out, reader->size());
  TreeWalk walk(reader->size(), parsed->hash, parsed->ranges);
  bool done = false;
  out.reserve(kBatch + kGroupLen);
  while (!done) {
    // Preset to a failure, so an exception in the pool task takes the same path as a failed check.
    Expected<void> r = fail("background task failed");
    try {
      r = co_await run_blocking(pool, [&] { return encode(walk, *reader, out, done); });
    } catch (...) {
    }
    if (!r) {
      // Never hand out bytes that do not verify: cut the stream instead.
      stream.reset();
      co_return;
    }
    if (!co_await stream.write(bytes(out))) co_return;
    out.clear();
  }
  (void)co_await stream.finish();
}

asio::awaitable<Expected<void>> fetch_blob(ByteStream& stream, PartialBlob& partial, asio::thread_pool& pool,
                                           const std::function<void(const FetchProgress&)>& on_progress,
                                           const std::atomic<bool>& stop) {
  // Ask for what is missing, and always for the last group: it proves the announced size.
  auto ranges = partial.missing();
  if (partial.size()) {
    std::uint64_t last = group_count(*partial.size()) - 1;
    ranges.push_back({last, last + 1});
    ranges = normalise_ranges(std::move(ranges), last + 1);
  }
  // With too many gaps, one open range from the first gap on is asked for. Held groups behind it
  // are sent again, but the request stays within what the provider accepts.
  if (ranges.size() > kMaxRanges) ranges = {{ranges.front().start, UINT64_MAX}};
  std::vector<std::uint8_t> request;
  request.push_back(kVersion);
  request.insert(request.end(), partial.hash().begin(), partial.hash().end());
  for (int i = 0; i < 4; ++i) request.push_back(static_cast<std::uint8_t>(ranges.size() >> (8 * i)));
  for (auto& r : ranges) {
    put_u64(request, r.start);
    put_u64(request, r.end);
  }
  if (auto w = co_await stream.write(bytes(request)); !w) co_return w;
  // The provider reads to the end of the request before it answers; without this both sides would
  // wait for each other.
  if (auto f = co_await stream.finish(); !f) co_return f;

  // Incoming bytes accumulate here; whole items are decoded on the blocking pool.
  Inbox inbox{stream, stop, std::vector<std::uint8_t>(kBatch + kGroupLen + 64)};
  auto& in = inbox.in;
  auto& filled = inbox.filled;
  auto& ended = inbox.ended;
  auto read_more = [&](std::size_t at_least) { return inbox.read_more(at_least); };

  if (auto r = co_await read_more(9); !r) co_return r;
  // A not-found answer is a single byte, so the status is judged before the nine bytes of a full
  // header are required.
  if (filled < 1) co_return fail("the other node closed the connection");
  if (in[0] == kNotFound) co_return fail("the other node does not have this file");
  if (in[0] != kFound || filled < 9) co_return fail("the other node answered with an invalid response");
  std::uint64_t size = get_u64(in.data() + 1);
  if (size > kMaxSize) co_return fail("the other node answered with an invalid response");
  std::memmove(in.data(), in.data() + 9, filled - 9);
  filled -= 9;

  // A size other than the recorded one drops the held groups, while the ranges already sent stay
  // as they are. all_held() at the end catches groups that were then not asked for.
  auto sized = co_await run_blocking(pool, [&] { return partial.set_size(size); });
  if (!sized) co_return sized;
  on_progress({FetchProgress::found, size});

  TreeWalk walk(size, partial.hash(), ranges);
  std::optional<TreeWalk::Item> item = walk.next();
  std::uint64_t verified_to = 0, since_save = 0;
  bool mismatch = false;
  while (item) {
    // Up to kBatch is gathered to keep the trips to the pool few. When a read fails, the verified
    // groups are saved and the read's own error is returned.
    if (auto r = co_await read_more(kBatch); !r) {
      (void)co_await run_blocking(pool, [&] { return partial.save(); });
      co_return r;
    }
    // Decode every whole item in the buffer.
    auto decoded = co_await run_blocking(pool, [&]() -> Expected<std::size_t> {
      std::size_t used = 0;
      std::uint64_t batch_first = 0, batch_count = 0;
      std::size_t batch_at = 0, batch_len = 0;
      // Writes the run of groups collected so far. The run points into `in`, so it must be flushed
      // before the buffer is shifted.
      auto flush = [&]() -> Expected<void> {
        if (batch_count == 0) return {};
        auto r = partial.write_groups(batch_first, batch_count, in.data() + batch_at, batch_len);
        since_save += batch_len;
        batch_count = 0;
        batch_len = 0;
        return r;
      };
      while (item) {
        if (!item->is_group) {
          if (filled - used < kParentLen) break;
          Cv l, r;
          std::memcpy(l.data(), in.data() + used, 32);
          std::memcpy(r.data(), in.data() + used + 32, 32);
          if (parent_cv(l, r, item->root) != item->expected) {
            mismatch = true;
            break;
          }
          if (auto w = partial.write_parent(item->outboard_index, l, r); !w) return std::move(w).take_error();
          walk.set_children(l, r);
          used += kParentLen;
        } else {
          std::size_t len = walk.group_len(item->group);
          if (filled - used < len) break;
          if (group_cv({in.data() + used, len}, item->group, item->root) != item->expected) {
            mismatch = true;
            break;
          }
          // A group joins the run when it follows on in both the blob and the buffer. With group 4
          // at offset 64, group 5 at 64 + 16384 = 16448 joins; a parent pair in between would
          // start a new write.
          if (batch_count > 0 && batch_first + batch_count == item->group && batch_at + batch_len == used) {
            ++batch_count;
            batch_len += len;
          } else {
            if (auto f = flush(); !f) return std::move(f).take_error();
            batch_first = item->group;
            batch_count = 1;
            batch_at = used;
            batch_len = len;
          }
          // An offset, not a total: after group 3 it is 65536, even if groups 0 to 2 were held
          // before and not sent.
          verified_to = item->group * kGroupLen + len;
          used += len;
        }
        item = walk.next();
      }
      // Also reached after a mismatch, so groups verified before the bad item are still written.
      if (auto f = flush(); !f) return std::move(f).take_error();
      if (since_save >= kSaveEvery) {
        since_save = 0;
        if (auto s = partial.save(); !s) return std::move(s).take_error();
      }
      return used;
    });
    if (!decoded) co_return std::move(decoded).take_error();
    if (mismatch) {
      // Cut off: nothing unverified was written, what was verified stays for a retry.
      stream.reset();
      (void)co_await run_blocking(pool, [&] { return partial.save(); });
      co_return fail(kProviderMismatch);
    }
    std::memmove(in.data(), in.data() + *decoded, filled - *decoded);
    filled -= *decoded;
    on_progress({FetchProgress::progress, verified_to});
    if (item && ended && filled < (item->is_group ? walk.group_len(item->group) : kParentLen)) {
      (void)co_await run_blocking(pool, [&] { return partial.save(); });
      co_return fail("the other node ended the transfer early");
    }
  }
  auto finished = co_await run_blocking(pool, [&]() -> Expected<void> {
    // Saved before the check, so a blob with gaps keeps its progress for the next attempt.
    // finish() does not look for gaps itself and has to come after all_held().
    if (auto s = partial.save(); !s) return s;
    if (!partial.all_held()) return fail("the other node ended the transfer early");
    return partial.finish();
  });
  co_return finished;
}

}  // namespace djt::p2p
