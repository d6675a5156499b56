// Library figures, each beside its reference in the same run:
//   incremental re-scan of an unchanged library of 100,000 media files vs `find -printf`;
//   manifest save and load of 1,000,000 entries (time, peak memory vs file size);
//   storing 100,000 catalogue entries in one call.
// Usage: djt_library_scan_store_bench [files=100000] [manifest_entries=1000000] [catalog_entries=100000]
// Trees and files are generated under the system's temporary folder and removed afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "library/folder_walk.hpp"
#include "library/library_harness.hpp"
#include "library/manifest.hpp"
#include "library/scan.hpp"

namespace fs = std::filesystem;
using namespace djt;
using namespace djt::library;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy. Three values give index 1, the middle one; an even count gives the upper of
// the two middle values. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Finds the line that begins with `field`, colon included, and reads the number after it: "VmRSS:
// 1234 kB" gives 1234, as stol skips the blanks and stops at the unit. Gives -1 when no line
// matches.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Resets the peak resident size so that the next reading covers only what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `work` in a child process and returns its peak resident growth in MiB and its time.
template <class Work>
std::pair<double, double> measured_in_child(Work work) {
  // The pipe carries two doubles back from the child: memory growth in MiB, then seconds. A child
  // per measurement keeps the memory one job allocates out of the next job's figures.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, -1};
  const pid_t child = ::fork();
  // The child leaves through _exit, so destructors and exit handlers inherited from the parent do
  // not run in it, and output the parent had buffered before the fork is not printed twice.
  if (child == 0) {
    ::close(pipe_fds[0]);
    double figures[2];
    // The input is built before the baseline is read, so neither its memory nor its time counts as
    // the job's.
    auto prepare = work.prepare();
    // The order matters: resident size first, then the peak reset, then the work. With 204800 KiB
    // before and a peak of 460800 KiB, the growth is 250 MiB.
    const long before = status_kib("VmRSS:");
    reset_peak();
    const auto start = Clock::now();
    work.run(prepare);
    figures[1] = seconds_since(start);
    figures[0] = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    (void)!::write(pipe_fds[1], figures, sizeof figures);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // These values stay -1 if the child dies before writing. The parent has closed its own write
  // end, so read then sees the end of the pipe instead of waiting.
  double figures[2] = {-1, -1};
  (void)!::read(pipe_fds[0], figures, sizeof figures);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return {figures[0], figures[1]};
}

// Builds entries from the index alone, so the same count gives the same manifest in each run.
std::vector<LibraryManifestEntry> generated_entries(std::size_t count) {
  std::vector<LibraryManifestEntry> entries(count);
  char buffer[160];
  for (std::size_t i = 0; i < count; ++i) {
    auto& e = entries[i];
    // The index fills the first group and index times 7919 the last, both in hex: 10 gives
    // 0000000a-4b1d-4c2e-9f3a-000000013556. The first group alone keeps the ids distinct.
    std::snprintf(buffer, sizeof buffer, "%08zx-4b1d-4c2e-9f3a-%012zx", i, i * 7919);
    e.track_id = buffer;
    e.folder_id = "5f0c3a8e-2d41-4b7a-8c55-1e9d0b6a7f12";
    // Entry 1000 becomes "Artista 3/Álbum 21/000 - Canción número 1000 (Extended Mix).mp3". The
    // accented letters put multi-byte UTF-8 into the file.
    std::snprintf(buffer, sizeof buffer, "Artista %zu/Álbum %zu/%03zu - Canción número %zu (Extended Mix).mp3", i % 997,
                  i % 89, i % 100, i);
    e.source_relative_path = buffer;
    e.bytes = 3'000'000 + i * 17;
    e.modified_at_ms = 1'690'000'000'000 + i * 1000;
    // Two of three entries carry a genre and every second one is offered, so the manifest mixes
    // filled and unfilled fields.
    if (i % 3) e.genre = "Bachata";
    e.available = true;
    e.offered = i % 2 == 0;
    e.scanner_version = 6;
  }
  return entries;
}

// Makes a tree and a manifest that agrees with it, then times three things per round: `find`, the
// whole scan command, and the manifest read and walk called directly. The gap between the last two
// is what the command adds around the scan.
void bench_rescan(std::size_t file_count) {
  library::testing::LibraryHarness h;
  const auto root = h.root() / "Library";
  std::printf("generating %zu media files...\n", file_count);
  for (std::size_t i = 0; i < file_count; ++i) {
    // A hundred files per album and ten albums per artist: file 12345 lands in "Artist 12/Album
    // 3". The folder changes at multiples of 100, which is why it is created just there.
    const auto dir = root / ("Artist " + std::to_string(i / 1000)) / ("Album " + std::to_string(i / 100 % 10));
    if (i % 100 == 0) fs::create_directories(dir);
    const auto path = dir / ("Track " + std::to_string(i) + ".mp3");
    // ftruncate sets a length without writing data, so large trees are quick to make. File i is
    // 1000 + i bytes long, which gives each file its own size.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::ftruncate(fd, static_cast<off_t>(1000 + i));
      ::close(fd);
    }
  }
  h.authorize({root});
  Json scan = {{"root", root.string()}, {"scanId", "bench"}, {"userId", "member-1"}, {"folderId", "folder-1"}};

  // The manifest lists every file as it is now.
  std::vector<LibraryManifestEntry> manifest;
  // The walk and the relative paths must start from the same resolved root; the direct scan below
  // uses it too, so its paths compare equal to the manifest's.
  const auto canonical = fs::canonical(root);
  FolderWalk walk(canonical);
  while (const WalkEntry* entry = walk.next()) {
    if (!entry->is_media_file()) continue;
    auto record = inventory_file(canonical, entry->fs_path());
    if (!record) continue;
    LibraryManifestEntry e;
    // Numbered by position in the manifest, so the ids stay consecutive when a file is passed
    // over.
    e.track_id = "t-" + std::to_string(manifest.size());
    // The same folder and member names go to the scan command and to the baseline below; change
    // them together.
    e.folder_id = "folder-1";
    e.source_relative_path = record->relative_path;
    e.bytes = record->file.bytes;
    e.modified_at_ms = record->file.modified_at_ms;
    e.available = true;
    manifest.push_back(std::move(e));
  }
  if (auto saved = save_manifest(h.data(), "member-1", manifest); !saved) std::printf("save failed: %s\n", saved.error().c_str());

  // Printing size and modification time makes `find` query the metadata of each file, the two
  // values the manifest entries hold as well. The time includes starting the shell.
  const std::string find = "find '" + canonical.string() + "' -type f -printf '%s %T@\\n' > /dev/null";
  std::vector<double> find_times, scan_times, walk_times, read_times;
  std::string answer;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    if (std::system(find.c_str()) != 0) std::printf("find failed\n");
    find_times.push_back(seconds_since(start));

    start = Clock::now();
    auto result = h.call("p2p_scan_folder_delta", scan);
    scan_times.push_back(seconds_since(start));
    // Done after the clock is read, so turning the answer into text is not timed.
    answer = result.ok() ? dump_json(*result).substr(0, 80) : result.error();

    // Both direct figures share this start: the walk time includes the read time. With 0.10 s for
    // the read and 0.35 s in total, the walk itself took 0.25 s.
    start = Clock::now();
    IncrementalBaseline baseline;
    (void)read_manifest_each(h.data(), "member-1", [&](LibraryManifestEntry&& e) { baseline.add(std::move(e), "folder-1"); });
    read_times.push_back(seconds_since(start));
    // Empty callbacks drop what the scan reports, so this figure holds no cost of delivering
    // events.
    DeltaScanSink sink{[](std::vector<LocalAudioFile>&&) {}, [](std::uint64_t) {}};
    (void)scan_folder_delta(canonical, baseline, sink);
    walk_times.push_back(seconds_since(start));
  }
  // Taken once after the loop, so the counts printed are totals over the three rounds and not per
  // scan.
  const auto events = h.take_events();
  std::size_t batches = 0;
  for (const auto& e : events) batches += e.name == "djt-scan-batch";
  std::printf("\n== incremental re-scan, %zu unchanged media files (median of 3, warm cache)\n", file_count);
  std::printf("  find -type f -printf '%%s %%T@\\n'      %8.3f s\n", median(find_times));
  std::printf("  p2p_scan_folder_delta (command)        %8.3f s  (%.2fx find)\n", median(scan_times),
              median(scan_times) / median(find_times));
  std::printf("  manifest read + baseline + walk        %8.3f s  (%.2fx find)\n", median(walk_times),
              median(walk_times) / median(find_times));
  std::printf("    of which manifest read + baseline    %8.3f s\n", median(read_times));
  std::printf("  answer %s..., batch events %zu, events %zu\n", answer.c_str(), batches, events.size());
}

// Measures four jobs, each in its own child. Children share the folder on disk but not memory, so
// Save must run first: the file it writes is what the other three read.
void bench_manifest(std::size_t count) {
  djt::testing::TempTree data;
  // The shape measured_in_child expects: prepare() makes the input outside the measurement, and
  // run() is the part measured. The reference members point at objects in this function, which
  // outlive the children.
  struct Save {
    std::size_t count;
    const fs::path& dir;
    // Called in the child, so the parent never holds the entries and the later children do not
    // inherit them.
    std::vector<LibraryManifestEntry> prepare() const { return generated_entries(count); }
    void run(const std::vector<LibraryManifestEntry>& entries) const {
      if (auto saved = save_manifest(dir, "member-1", entries); !saved) std::printf("save failed: %s\n", saved.error().c_str());
    }
  };
  struct Load {
    const fs::path& dir;
    int prepare() const { return 0; }
    void run(int) const {
      auto loaded = read_manifest(dir, "member-1");
      if (!loaded) std::printf("load failed: %s\n", loaded.error().c_str());
    }
  };
  struct LoadAsAnswer {  // the command's whole answer, down to the text of the bridge message
    const fs::path& dir;
    int prepare() const { return 0; }
    void run(int) const {
      auto loaded = read_manifest(dir, "member-1");
      Json message = {{"id", 1}, {"ok", true}, {"result", nullptr}};
      message["result"] = manifest_list_json(*loaded, fs::file_size(dir / "library-manifests" / "member-1.json"));
      *loaded = {};
      // The entries have been released by now, so the peak while the text is built holds the
      // message tree and the text, but not the entries as well.
      const auto text = dump_json(message);
      if (text.size() < 2) std::printf("empty answer\n");
    }
  };
  struct TreeParse {  // reference: the core's general JSON reader building a tree
    const fs::path& file;
    // The file's text is loaded here, outside the measurement. This reference therefore leaves out
    // reading from disk, which the read_manifest figures include.
    std::string prepare() const {
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void run(const std::string& text) const { (void)parse_json(text); }
  };
  const auto file = data.root() / "library-manifests" / "member-1.json";
  const auto save = measured_in_child(Save{count, data.root()});
  const double size_mib = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  const auto load = measured_in_child(Load{data.root()});
  const auto answer = measured_in_child(LoadAsAnswer{data.root()});
  const auto tree = measured_in_child(TreeParse{file});
  std::printf("\n== library manifest, %zu entries, file %.1f MiB\n", count, size_mib);
  std::printf("  save_manifest                 %7.3f s   peak +%7.1f MiB (%.2fx file)\n", save.second, save.first,
              save.first / size_mib);
  std::printf("  read_manifest                 %7.3f s   peak +%7.1f MiB (%.2fx file)\n", load.second, load.first,
              load.first / size_mib);
  std::printf("  read + answer text (command) %7.3f s   peak +%7.1f MiB (%.2fx file)\n", answer.second, answer.first,
              answer.first / size_mib);
  std::printf("  reference: parse_json tree    %7.3f s   peak +%7.1f MiB (%.2fx file)\n", tree.second, tree.first,
              tree.first / size_mib);
}

// Times the same call twice on a new data folder: the first creates the database, the second meets
// entries that are already stored.
void bench_catalog(std::size_t count) {
  library::testing::LibraryHarness h;
  // An explicit array, so that a count of 0 sends [] and not null.
  Json entries = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "Track " + std::to_string(i) + ".mp3";
    // Path and relative path must name the same file: entry 205 has "/Music/Set 5/Track 205.mp3"
    // and "Set 5/Track 205.mp3".
    Json file = {{"path", "/Music/Set " + std::to_string(i % 100) + "/" + name},
                 {"fileName", name},
                 {"bytes", 4'000'000 + i},
                 {"modifiedAtMs", 1'700'000'000'000 + i},
                 {"metadata", {{"title", "Title " + std::to_string(i)}, {"artist", "Artist"}, {"metadataSource", "embedded:id3"}}}};
    entries.push_back({{"folderId", "5f0c3a8e-2d41-4b7a-8c55-1e9d0b6a7f12"},
                       {"sourceRelativePath", "Set " + std::to_string(i % 100) + "/" + name},
                       {"file", file},
                       {"catalogState", "ready"}});
  }
  std::vector<double> times;
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    // The timed span includes building the argument, with a full copy of `entries`.
    auto stored = h.call("p2p_store_local_catalog", {{"userId", "member-1"}, {"entries", entries}});
    times.push_back(seconds_since(start));
    if (!stored) std::printf("store failed: %s\n", stored.error().c_str());
  }
  const auto db = h.data() / "local-index" / "member-1.mdb";
  std::printf("\n== local catalogue store, %zu entries in one call\n", count);
  std::printf("  first call (new file)         %7.3f s\n", times[0]);
  std::printf("  second call (replacing all)   %7.3f s\n", times[1]);
  std::printf("  database file                 %7.1f MiB\n", static_cast<double>(fs::file_size(db)) / (1024.0 * 1024.0));
}

}  // namespace

// Arguments go by position: to set the catalogue size, the two before it must be given as well.
int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const std::size_t manifest_entries = argc > 2 ? std::stoul(argv[2]) : 1'000'000;
  const std::size_t catalog_entries = argc > 3 ? std::stoul(argv[3]) : 100'000;
  std::printf("cores available: %u\n", std::thread::hardware_concurrency());
  bench_rescan(files);
  bench_manifest(manifest_entries);
  bench_catalog(catalog_entries);
  return 0;
}
