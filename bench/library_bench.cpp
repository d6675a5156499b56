// Figures for the walk and the tag reader, printed for side-by-side comparison with
// reference tools (see bench/library):
//   djt_library_bench count ROOT   media files below ROOT (no early stop), and seconds
//   djt_library_bench tags ROOT    tags of every media file below ROOT: files, seconds, files/s
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "library/folder_walk.hpp"
#include "library/tag_reader.hpp"

using namespace djt::library;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s count|tags ROOT\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t files = 0, tagged = 0;
  if (std::strcmp(argv[1], "count") == 0) {
    files = count_media_files_below(argv[2], std::numeric_limits<std::uint64_t>::max() - 1);
  } else {
    FolderWalk walk{std::filesystem::path(argv[2])};
    while (const auto* entry = walk.next()) {
      if (!entry->is_media_file()) continue;
      ++files;
      if (read_media_metadata(entry->fs_path()).title) ++tagged;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu files, %llu with a title, %.3f s, %.0f files/s\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(tagged), seconds, seconds > 0 ? files / seconds : 0.0);
  return 0;
}
