/*
 * Holds the fixed list of commands, checks JSON arguments against it and maps names to handlers.
 * The table's constructor makes one empty entry for each listed name; subsystems can then only
 * fill those entries, with a handler of the matching kind. Once registration is over,
 * require_every_handler confirms that no entry is still empty. Looking up a command does not check
 * its arguments: check_arguments is a separate step, which takes the spec that the found entry
 * points to.
 */
#include "shell/command_table.hpp"

#include <limits>
#include <stdexcept>

namespace djt::shell {
namespace {

using enum ArgType;
constexpr auto S = CommandKind::sync;
constexpr auto A = CommandKind::async;

const char* type_text(ArgType type) {
  switch (type) {
    case string: return "a string";
    case boolean: return "a boolean";
    case u32: return "an unsigned 32-bit integer";
    case u64: return "an unsigned 64-bit integer";
    case string_list: return "a list of strings";
    case record: return "an object";
    case record_list: return "a list of objects";
  }
  return "a value";
}

// The unsigned test comes first because is_number_integer is also true for unsigned values, and
// reading a large one as int64 would turn it negative. The second branch serves values stored as
// signed: -1 is refused, 3 is compared with `max`. For u32, 4294967295 fits and 4294967296 does
// not.
bool unsigned_fits(const Json& value, std::uint64_t max) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= max;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
  return false;  // floats (even 3.0) and everything else
}

bool matches(const Json& value, ArgType type) {
  switch (type) {
    case string: return value.is_string();
    case boolean: return value.is_boolean();
    case u32: return unsigned_fits(value, std::numeric_limits<std::uint32_t>::max());
    case u64: return unsigned_fits(value, std::numeric_limits<std::uint64_t>::max());
    // An empty array passes, since the loop finds nothing to refuse; one item of another type
    // refuses the whole list.
    case string_list:
      if (!value.is_array()) return false;
      for (const auto& item : value) if (!item.is_string()) return false;
      return true;
    case record: return value.is_object();
    case record_list:
      if (!value.is_array()) return false;
      for (const auto& item : value) if (!item.is_object()) return false;
      return true;
  }
  return false;
}

}  // namespace

// Built once, on first use, and constant from then on, so table entries can keep pointers to its
// elements.
const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> specs = {
      {"get_runtime_platform", S, {}},
      {"get_cloud_settings", S, {}},
      {"set_transfer_badge", S, {{"count", u32}}},
      {"set_autostart_enabled", S, {{"enabled", boolean}}},
      {"configure_background_presence", A,
       {{"supabaseUrl", string}, {"publishableKey", string}, {"accessToken", string}, {"refreshToken", string},
        {"expiresAt", u64}, {"endpointId", string}, {"sessionId", string}}},
      {"stop_background_presence", A, {{"sessionId", string}}},
      {"get_background_service_status", A, {}},
      {"install_app_update", A, {{"release", record}}},
      {"fetch_chart_sources", A, {}},
      {"lookup_recording", A, {{"query", string}}},
      {"p2p_start", A, {}},
      {"p2p_share_file", A, {{"path", string}}},
      {"p2p_download_file", A, {{"transferId", string}, {"ticket", string}, {"fileName", string}}},
      {"p2p_cancel_download", A, {{"transferId", string}}},
      {"p2p_configure_paths", A, {{"authorizedRoots", string_list}, {"downloadRoot", string, true}}},
      {"p2p_validate_audio_path", A, {{"path", string}}},
      {"p2p_count_media_files", A, {{"root", string}}},
      {"p2p_read_media_metadata_batch", A, {{"paths", string_list}}},
      {"p2p_scan_folder", A, {{"root", string}}},
      {"p2p_scan_folder_stream", A, {{"root", string}, {"scanId", string}}},
      {"p2p_scan_folder_delta", A, {{"root", string}, {"scanId", string}, {"userId", string}, {"folderId", string}}},
      {"p2p_indexing_profile", S, {}},
      {"p2p_store_local_catalog", A, {{"userId", string}, {"entries", record_list}}},
      {"p2p_store_local_folder_stats", A, {{"userId", string}, {"stats", record}}},
      // `part` and `page` (optional) carry a large manifest across in pieces.
      {"p2p_save_library_manifest", A, {{"userId", string}, {"entries", record_list}, {"part", record, true}}},
      {"p2p_load_library_manifest", A, {{"userId", string}, {"page", record, true}}},
  };
  return specs;
}

Expected<void> check_arguments(const CommandSpec& spec, const Json& args) {
  if (!args.is_object()) return fail("invalid args for command " + spec.name + ": expected an object of named arguments");
  // Walks the rules and not the given keys, so unknown keys pass unnoticed and the first failing
  // rule in spec order gives the error.
  for (const auto& arg : spec.args) {
    const auto it = args.find(arg.key);
    // Null counts as absent, so a handler with an optional argument must expect both forms.
    if (it == args.end() || it->is_null()) {
      if (arg.optional) continue;
      return fail("invalid args `" + arg.key + "` for command `" + spec.name + "`: missing required key " + arg.key);
    }
    // The message gives the expected type but not the value received, which for some commands is a
    // token.
    if (!matches(*it, arg.type))
      return fail("invalid args `" + arg.key + "` for command `" + spec.name + "`: expected " + type_text(arg.type));
  }
  return {};
}

CommandTable::CommandTable() {
  for (const auto& spec : command_specs()) entries_.emplace(spec.name, Entry{&spec, {}, {}});
}

void CommandTable::require_every_handler() const {
  // The map is ordered by name, so the error names the first gap alphabetically. Either handler is
  // enough here, because sync() and async() refuse a command of the other kind.
  for (const auto& [name, entry] : entries_) {
    if (!entry.sync_handler && !entry.async_handler) throw std::logic_error("no handler for command: " + name);
  }
}

// Throws for an unknown name or an async command, since either is a mistake in the program and not
// in a caller's input. Registering a name again replaces the earlier handler.
void CommandTable::sync(const std::string& name, SyncHandler handler) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.spec->kind != S) throw std::logic_error("not a sync command: " + name);
  it->second.sync_handler = std::move(handler);
}

void CommandTable::async(const std::string& name, AsyncHandler handler) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.spec->kind != A) throw std::logic_error("not an async command: " + name);
  it->second.async_handler = std::move(handler);
}

// Null for an unknown name, so test the result before use. The pointer refers into the table and
// must not outlive it.
const CommandTable::Entry* CommandTable::find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace djt::shell
