#pragma once
// Manifests crossing the bridge in pieces, so that no single message (nor the page's work on
// it) grows with the library: a load's snapshot handed out a page at a time, and a save's
// entries gathered piece by piece until its last piece writes them as one list.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/manifest.hpp"

namespace djt::library {

class ManifestPassages {
 public:
  using Clock = std::chrono::steady_clock;
  // Passages held at once (one per running load or save is the usual case); starting one more
  // drops the one left alone longest.
  static constexpr std::size_t kMaxPassages = 8;
  // A passage the page stopped asking for (closed, reloaded) is dropped after this.
  static constexpr std::chrono::seconds kIdleLimit{300};

  // Load snapshots, keyed by member and the page's load id.
  void keep_snapshot(const std::string& key, std::vector<LibraryManifestEntry> entries, Clock::time_point now);
  // Entries [offset, offset + limit) of the snapshot, or nullopt when there is none (never
  // started, finished or dropped) or `offset` is not where the previous page ended. The
  // snapshot is dropped with its first page shorter than `limit`.
  [[nodiscard]] std::optional<std::vector<LibraryManifestEntry>> page(const std::string& key, std::size_t offset,
                                                                      std::size_t limit, Clock::time_point now);

  // Save pieces, keyed by member and the page's save id. `index` counts the pieces from 0 (0
  // starts the save afresh); a piece out of sequence, or one taking the list past the
  // manifest's entry limit, drops the save.
  enum class PieceOutcome { kept, out_of_order, too_many };
  [[nodiscard]] PieceOutcome add_piece(const std::string& key, std::size_t index,
                                       std::vector<LibraryManifestEntry>&& entries, Clock::time_point now);
  // The gathered list of a save, taken out of the passages.
  [[nodiscard]] std::vector<LibraryManifestEntry> take(const std::string& key);
  void drop(const std::string& key);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Passage {
    std::vector<LibraryManifestEntry> entries;
    std::size_t next = 0;  // a snapshot's next offset; a save's next piece index
    Clock::time_point used;
  };
  void make_room(Clock::time_point now);  // caller holds mutex_

  mutable std::mutex mutex_;
  std::map<std::string, Passage> snapshots_;
  std::map<std::string, Passage> saves_;
};

}  // namespace djt::library
