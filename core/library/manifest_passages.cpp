/*
 * Keeps partly transferred manifest lists in memory behind one mutex: snapshots that a load
 * empties page by page, and saves that fill up piece by piece. Both maps share one capacity, and
 * room is made only when a passage starts. A continuation must name the exact position where the
 * previous one ended; a mismatch or a long pause erases the passage, so the caller has to begin
 * again at 0.
 */
#include "library/manifest_passages.hpp"

#include <algorithm>
#include <iterator>

namespace djt::library {

void ManifestPassages::make_room(Clock::time_point now) {
  for (auto* map : {&snapshots_, &saves_}) {
    std::erase_if(*map, [&](const auto& item) { return now - item.second.used > kIdleLimit; });
  }
  // The loop stops one below the limit, leaving a slot for the passage about to be inserted: with
  // 8 held, one goes.
  while (snapshots_.size() + saves_.size() >= kMaxPassages) {
    auto oldest = [](auto& map) {
      return std::min_element(map.begin(), map.end(),
                              [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    };
    auto snapshot = oldest(snapshots_);
    auto save = oldest(saves_);
    // At least one map has entries here, so when saves_ is empty the snapshot iterator is valid to
    // erase. On equal times the snapshot goes.
    if (save == saves_.end() || (snapshot != snapshots_.end() && snapshot->second.used <= save->second.used))
      snapshots_.erase(snapshot);
    else
      saves_.erase(save);
  }
}

void ManifestPassages::keep_snapshot(const std::string& key, std::vector<LibraryManifestEntry> entries,
                                     Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Erased before making room, so restarting a load under its own key does not push out another
  // passage.
  snapshots_.erase(key);
  make_room(now);
  snapshots_[key] = Passage{std::move(entries), 0, now};
}

std::optional<std::vector<LibraryManifestEntry>> ManifestPassages::page(const std::string& key, std::size_t offset,
                                                                        std::size_t limit, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(key);
  // Pages come in order (each page's entries are moved out as it is sent).
  if (it == snapshots_.end() || it->second.next != offset || now - it->second.used > kIdleLimit) {
    if (it != snapshots_.end()) snapshots_.erase(it);
    return std::nullopt;
  }
  auto& all = it->second.entries;
  const std::size_t begin = std::min(offset, all.size());
  // Taking the smaller of limit and what is left avoids computing offset + limit, which could
  // overflow. With 12 entries, offset 10 and limit 5, end is 12; two is short of five, so the
  // snapshot goes.
  const std::size_t end = begin + std::min(limit, all.size() - begin);
  std::vector<LibraryManifestEntry> slice(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(begin)),
                                          std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  // A short page is the last; a full one ending at the end leaves an empty page to ask for.
  if (end - begin < limit)
    snapshots_.erase(it);
  else {
    it->second.used = now;
    it->second.next = end;
  }
  return slice;
}

ManifestPassages::PieceOutcome ManifestPassages::add_piece(const std::string& key, std::size_t index,
                                                           std::vector<LibraryManifestEntry>&& entries,
                                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (index == 0) {
    saves_.erase(key);
    make_room(now);
    saves_[key] = Passage{{}, 0, now};
  }
  auto it = saves_.find(key);
  if (it == saves_.end() || it->second.next != index || now - it->second.used > kIdleLimit) {
    if (it != saves_.end()) saves_.erase(it);
    return PieceOutcome::out_of_order;
  }
  auto& passage = it->second;
  // The gathered list never exceeds the limit, so this subtraction cannot wrap.
  if (entries.size() > kMaxManifestEntries - passage.entries.size()) {
    saves_.erase(it);
    return PieceOutcome::too_many;
  }
  passage.entries.insert(passage.entries.end(), std::make_move_iterator(entries.begin()),
                         std::make_move_iterator(entries.end()));
  passage.next += 1;
  passage.used = now;
  return PieceOutcome::kept;
}

std::vector<LibraryManifestEntry> ManifestPassages::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = saves_.find(key);
  if (it == saves_.end()) return {};
  auto entries = std::move(it->second.entries);
  saves_.erase(it);
  return entries;
}

void ManifestPassages::drop(const std::string& key) {
  std::lock_guard lock(mutex_);
  snapshots_.erase(key);
  saves_.erase(key);
}

std::size_t ManifestPassages::size() const {
  std::lock_guard lock(mutex_);
  return snapshots_.size() + saves_.size();
}

}  // namespace djt::library
