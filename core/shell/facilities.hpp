#pragma once
// The shell's own operations for the page, beside the command table: the application
// version, the choosers and the confirmation dialog, reading a file's bytes, the folder
// watch and (in the window) the media address of a local file. They travel as ordinary bridge requests whose names start with "plugin:".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/commands.hpp"

namespace djt::shell {

class FolderWatch;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;
};

struct ConfirmOptions {
  std::string message;
  std::string title;
};

// Native dialogs, implemented by the desktop mode. Called on the event-loop thread; each
// `done` is called exactly once, on that thread.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // The chosen paths; empty when the member cancelled.
  virtual void open(const OpenDialogOptions& options, std::function<void(std::vector<std::string>)> done) = 0;
  virtual void confirm(const ConfirmOptions& options, std::function<void(bool)> done) = 0;
};

inline constexpr const char* facility_prefix = "plugin:";
inline constexpr const char* watch_event = "djt-fs-watch";
// Largest file read through the bridge (it travels as base64 text inside one message).
inline constexpr std::uint64_t max_read_bytes = 64ull << 20;

class Facilities {
 public:
  using PostToLoop = std::function<void(std::function<void()>)>;
  using Finish = std::function<void(CommandResult)>;

  // `dialogs` null: no native dialogs (the page answers them itself).
  Facilities(AppContext& ctx, DialogHost* dialogs);
  ~Facilities();

  // Runs one facility request; `finish` is called exactly once, from any thread.
  // `session` names the page that asked, so its watches end with it.
  void run(const std::string& name, const Json& args, std::uintptr_t session, const PostToLoop& post_to_loop,
           Finish finish);

  // Stops the watches a page started (the page went away or reloaded).
  void end_session(std::uintptr_t session);

  // Where the media element finds a local file, for "plugin:asset|media_url"; set once, before
  // the page loads, by a mode whose page cannot play its local-file URLs. Unset: refused.
  using MediaUrl = std::function<std::string(const std::filesystem::path&)>;
  void set_media_url(MediaUrl media_url) { media_url_ = std::move(media_url); }

 private:
  CommandResult read_file(const Json& args);
  CommandResult watch(const Json& args, std::uintptr_t session);
  CommandResult unwatch(const Json& args, std::uintptr_t session);
  void remember_chosen(const std::vector<std::string>& paths, bool directory);

  AppContext& ctx_;
  DialogHost* dialogs_;
  MediaUrl media_url_;
  std::mutex mutex_;
  std::uint64_t next_watch_ = 1;
  struct Watch {
    std::uintptr_t session;
    std::unique_ptr<FolderWatch> watch;
  };
  std::map<std::uint64_t, Watch> watches_;
};

// Standard base64 with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace djt::shell
