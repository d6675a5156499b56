/*
 * Walks the parts of a hash tree that touch the wanted group ranges, with an explicit stack. The
 * constructor pushes the root and next() pops one node at a time. After a parent, the caller hands
 * its checked pair to set_children(), which pushes the wanted children.
 */
#include "p2p/tree_walk.hpp"

#include <algorithm>

namespace djt::p2p {

std::vector<GroupRange> normalise_ranges(std::vector<GroupRange> ranges, std::uint64_t groups) {
  for (auto& r : ranges) {
    r.start = std::min(r.start, groups);
    r.end = std::min(r.end, groups);
  }
  std::erase_if(ranges, [](const GroupRange& r) { return r.start >= r.end; });
  std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.start < b.start; });
  std::vector<GroupRange> out;
  for (auto& r : ranges) {
    // Touching ranges join as well: [0,2) and [2,5) become [0,5). The max keeps the longer end
    // when one range lies inside another.
    if (!out.empty() && r.start <= out.back().end)
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  return out;
}

TreeWalk::TreeWalk(std::uint64_t size, const Cv& root_hash, std::vector<GroupRange> ranges)
    : size_(size), ranges_(normalise_ranges(std::move(ranges), group_count(size))) {
  std::uint64_t groups = group_count(size);
  if (wanted(0, groups)) stack_.push_back(Node{0, groups, 0, true, root_hash});
}

std::size_t TreeWalk::group_len(std::uint64_t index) const noexcept {
  std::uint64_t start = index * kGroupLen;
  if (start >= size_) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kGroupLen, size_ - start));
}

// Relies on normalised ranges: they are disjoint and sorted, so their ends rise too and can be
// searched.
bool TreeWalk::wanted(std::uint64_t start, std::uint64_t end) const {
  // The first range ending after `start` decides.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                             [](std::uint64_t v, const GroupRange& r) { return v < r.end; });
  return it != ranges_.end() && it->start < end;
}

std::optional<TreeWalk::Item> TreeWalk::next() {
  // A parent left without set_children() is forgotten here, and its subtree is skipped.
  pending_.reset();
  if (stack_.empty()) return std::nullopt;
  Node node = stack_.back();
  stack_.pop_back();
  if (node.groups == 1) return Item{true, node.start, 0, node.root, node.expected};
  pending_ = node;
  return Item{false, 0, node.offset + node.groups - 2, node.root, node.expected};
}

void TreeWalk::set_children(const Cv& left, const Cv& right) {
  if (!pending_) return;
  Node node = *pending_;
  pending_.reset();
  // With 8 groups at offset 0 and l = 4, the left pairs are 0 to 2, the right ones start at 3, and
  // the parent itself is 6.
  std::uint64_t l = left_groups(node.groups);
  // Right first onto the stack, so that the left comes out first.
  if (wanted(node.start + l, node.start + node.groups))
    stack_.push_back(Node{node.start + l, node.groups - l, node.offset + l - 1, false, right});
  if (wanted(node.start, node.start + l)) stack_.push_back(Node{node.start, l, node.offset, false, left});
}

}  // namespace djt::p2p
