#pragma once
// The verified-streaming order of a blob: the nodes of its BLAKE3 tree over 16 KiB groups
// that touch a set of group ranges, parent before children, left before right. Both ends
// walk the same order: the provider sends each parent pair and group as it comes, the
// receiver checks each against the chaining value its parent proved, starting at the root.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/blake3_tree.hpp"

namespace djt::p2p {

struct GroupRange {
  std::uint64_t start;  // first group
  std::uint64_t end;    // one past the last group
  friend bool operator==(const GroupRange&, const GroupRange&) = default;
};

// Sorted, merged, clamped to the blob's groups; empty ranges dropped.
[[nodiscard]] std::vector<GroupRange> normalise_ranges(std::vector<GroupRange> ranges, std::uint64_t groups);

class TreeWalk {
 public:
  struct Item {
    bool is_group;
    std::uint64_t group;           // is_group: its index
    std::uint64_t outboard_index;  // !is_group: post-order index of the parent pair
    bool root;                     // this node is the root of the whole tree
    Cv expected;                   // what this node must hash to
  };

  TreeWalk(std::uint64_t size, const Cv& root_hash, std::vector<GroupRange> ranges);

  [[nodiscard]] std::optional<Item> next();
  // After a parent item: its proven pair (the caller checked parent_cv(l, r, root)).
  void set_children(const Cv& left, const Cv& right);

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // Bytes of group `index`.
  [[nodiscard]] std::size_t group_len(std::uint64_t index) const noexcept;

 private:
  struct Node {
    std::uint64_t start, groups, offset;
    bool root;
    Cv expected;
  };
  [[nodiscard]] bool wanted(std::uint64_t start, std::uint64_t end) const;

  std::uint64_t size_;
  std::vector<GroupRange> ranges_;
  std::vector<Node> stack_;
  std::optional<Node> pending_;  // the parent whose children wait for set_children
};

// Builds the root and the post-order parent pairs from the groups' CVs in order.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::uint64_t size) : groups_(group_count(size)) {}
  // `emit(left, right)` receives each parent pair in post-order.
  template <class Emit>
  void add(const Cv& cv, Emit&& emit) {
    ++added_;
    stack_.push_back(cv);
    if (added_ == groups_) return;
    for (std::uint64_t n = added_; (n & 1) == 0; n >>= 1) merge(false, emit);
  }
  template <class Emit>
  Cv finish(Emit&& emit) {
    while (stack_.size() > 1) merge(stack_.size() == 2, emit);
    return stack_.front();
  }
  [[nodiscard]] std::uint64_t groups() const noexcept { return groups_; }

 private:
  template <class Emit>
  void merge(bool root, Emit& emit) {
    Cv right = stack_.back();
    stack_.pop_back();
    Cv left = stack_.back();
    emit(left, right);
    stack_.back() = parent_cv(left, right, root);
  }
  std::uint64_t groups_;
  std::uint64_t added_ = 0;
  std::vector<Cv> stack_;
};

}  // namespace djt::p2p
