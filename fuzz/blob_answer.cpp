// Fuzz target: the downloader's side of the blob protocol. The input is a provider's answer
// to a fresh download of the provider's blob. Any answer completes the download or fails it
// with an error; a download that completes holds exactly the provider's bytes, and one that
// fails leaves no complete blob behind.
#include "fuzz/blob_fixture.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using namespace djt;

const std::filesystem::path& receiver_dir() {
  static const struct Scratch {
    std::filesystem::path dir = fuzz::scratch("receiver");
    ~Scratch() { std::filesystem::remove_all(dir); }
  } s;
  return s.dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::provider();
  (void)receiver_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& p = fuzz::provider();
  const auto dir = receiver_dir() / "store";
  std::filesystem::remove_all(dir);
  auto store = p2p::BlobStore::open(dir, dir / "blobs.db");
  if (!store) std::abort();
  auto partial = (*store)->partial(p.blob.hash);
  if (!partial) std::abort();
  fuzz::MemoryStream stream({data, data + size});
  std::atomic<bool> stop{false};
  auto r = fuzz::run_here(p2p::fetch_blob(stream, **partial, fuzz::pool(), [](const p2p::FetchProgress&) {}, stop));
  partial->reset();
  if (!r) {
    if ((*store)->complete_size(p.blob.hash)) std::abort();
    return 0;
  }
  auto reader = (*store)->reader(p.blob.hash);
  if (!reader || (*reader)->size() != p.blob.size) std::abort();
  std::vector<std::uint8_t> got(p.blob.size);
  if (!(*reader)->read(0, got.data(), got.size()) || got != p.content) std::abort();
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  const auto whole = serve(request_for(provider().blob.hash, {{0, UINT64_MAX}}));
  auto flipped = whole;
  flipped[flipped.size() / 2] ^= 0x10;
  auto short_size = whole;
  short_size[1] ^= 0x01;
  return {whole, flipped, short_size, {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 3)},
          {1}, {0, 5, 0, 0, 0, 0, 0, 0, 0}};
}
}  // namespace djt::fuzz
