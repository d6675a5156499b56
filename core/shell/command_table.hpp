#pragma once
// The command table: every command's name, kind and argument rules, and its handler.
// Arguments are decoded by key before any handler runs.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/commands.hpp"

namespace djt::shell {

enum class CommandKind { sync, async };

enum class ArgType {
  string,
  boolean,
  u32,
  u64,
  string_list,
  record,       // a JSON object, decoded by the owning subsystem
  record_list,  // a JSON array of objects, decoded by the owning subsystem
};

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional = false;  // may be null or left out
};

struct CommandSpec {
  std::string name;
  CommandKind kind;
  std::vector<ArgSpec> args;
};

// The 25 commands of the bridge contract, in table order.
[[nodiscard]] const std::vector<CommandSpec>& command_specs();

// Checks `args` against the rules; the error names the command and the key.
[[nodiscard]] Expected<void> check_arguments(const CommandSpec& spec, const Json& args);

class CommandTable final : public HandlerRegistry {
 public:
  struct Entry {
    const CommandSpec* spec;
    SyncHandler sync_handler;
    AsyncHandler async_handler;
  };

  // Every command of the contract, each without a handler until a subsystem registers one.
  CommandTable();

  void sync(const std::string& name, SyncHandler handler) override;
  void async(const std::string& name, AsyncHandler handler) override;

  [[nodiscard]] const Entry* find(const std::string& name) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

  // Throws std::logic_error naming the first command left without a handler, so a table
  // missing one never starts.
  void require_every_handler() const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// The table with every subsystem's handlers registered; throws if any command has none.
[[nodiscard]] CommandTable build_command_table();

}  // namespace djt::shell
