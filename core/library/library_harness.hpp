#pragma once
// The library's command handlers run as the program runs them, with the data folder in a
// temporary tree, and the events they send recorded.
#include <filesystem>
#include <string>
#include <vector>

#include "library/commands.hpp"
#include "platform/testing/command_harness.hpp"
#include "platform/testing/temp_tree.hpp"

namespace djt::library::testing {

using djt::testing::RecordedEvent;
using djt::testing::TempTree;

class LibraryHarness {
 public:
  LibraryHarness() : harness_(folders(data_.root())) { register_library_commands(harness_); }

  std::filesystem::path data() const { return data_.root() / "data"; }
  const std::filesystem::path& root() const { return data_.root(); }
  AppContext& context() { return harness_.context(); }

  CommandResult call(const std::string& name, Json args) { return harness_.call(name, std::move(args)); }

  // Configures the authorised roots (canonical paths, as the path command stores them).
  void authorize(std::vector<std::filesystem::path> roots) {
    for (auto& root : roots) root = std::filesystem::canonical(root);
    harness_.paths.replace_authorized_roots(std::move(roots));
  }

  std::vector<RecordedEvent> take_events() { return harness_.take_events(); }

 private:
  static Folders folders(const std::filesystem::path& root) {
    Folders f;
    f.home = root / "home";
    f.data = root / "data";
    f.config = root / "config";
    f.cache = root / "cache";
    return f;
  }

  TempTree data_;
  djt::testing::CommandHarness harness_;
};

}  // namespace djt::library::testing
