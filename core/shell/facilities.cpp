/*
 * Carries out the shell's own operations for the bridge: dialogs, media URLs, file reads and
 * folder watches. Facilities::run picks the branch by name; dialogs go to the loop thread, disk
 * work goes to the blocking pool, and the result comes back through finish. Files picked in a
 * dialog are added to the file scope, which read_file and watch consult later. The table of
 * watches is shared between threads under mutex_, and watches are stopped with that lock released.
 * Queued tasks hold a pointer to this object, so it has to outlive them.
 */
#include "shell/facilities.hpp"

#include <boost/asio/post.hpp>

#include "djt/settings.hpp"
#include "shell/asset_file.hpp"
#include "shell/folder_list.hpp"
#include "shell/folder_watch.hpp"

namespace djt::shell {
namespace fs = std::filesystem;
namespace {

// A missing key and a value of the wrong type both give an empty string, so callers that need the
// argument test for empty.
std::string string_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_arg(const Json& args, const char* key, bool fallback) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Flags and texts of the wrong type quietly fall back to defaults, but a malformed filter refuses
// the whole request. A null filters counts as absent.
Expected<OpenDialogOptions> open_options(const Json& args) {
  OpenDialogOptions options;
  options.directory = bool_arg(args, "directory", false);
  options.multiple = bool_arg(args, "multiple", false);
  options.title = string_arg(args, "title");
  options.default_path = string_arg(args, "defaultPath");
  if (const auto it = args.find("filters"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return fail("plugin:dialog|open: filters must be a list");
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array())
        return fail("plugin:dialog|open: a filter needs name and extensions");
      FileFilter filter{f.value("name", std::string()), {}};
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return fail("plugin:dialog|open: extensions must be strings");
        filter.extensions.push_back(e.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

// Nothing picked gives null. With multiple set, even a single path comes back as a list; otherwise
// it is a plain string.
Json chosen_result(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (multiple) return Json(paths);
  return Json(paths.front());
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit letters: "Man" is 0x4D616E, which
// splits into 19, 22, 5 and 46 and gives "TWFu". The reserved size rounds up to whole groups, so 4
// bytes reserve 8 characters.
std::string base64_encode(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xFF would otherwise extend to
    // a negative value and index outside the table.
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint8_t(bytes[i + 2]);
    out += table[n >> 18], out += table[(n >> 12) & 63], out += table[(n >> 6) & 63], out += table[n & 63];
  }
  // One or two bytes are left over. Missing bits count as zero and "=" fills the group: "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += table[n >> 18], out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Facilities::Facilities(AppContext& ctx, DialogHost* dialogs) : ctx_(ctx), dialogs_(dialogs) {}

Facilities::~Facilities() {
  std::map<std::uint64_t, Watch> watches;
  {
    std::lock_guard lock(mutex_);
    // The watches are moved out under the lock and destroyed when the function ends, after its
    // release, since stopping one waits for its running callback.
    watches.swap(watches_);
  }
}

void Facilities::remember_chosen(const std::vector<std::string>& paths, bool directory) {
  // A picked file may be read through the file facility (a profile photo); a picked folder
  // opens nothing until the path policy authorises it.
  if (directory) return;
  for (const auto& path : paths) {
    std::error_code ec;
    // Resolves links, so the real target is what gets allowed. A path that does not exist is
    // skipped without an error.
    const auto canonical = fs::canonical(path, ec);
    if (!ec) ctx_.fs_scope.allow_file(canonical);
  }
}

// The name has to start with facility_prefix, which the dispatcher checks, as its length is cut
// off unseen. Each branch ends in a return, so reaching the end means the command is unknown.
// Finish may run on the calling thread, the loop thread or the blocking pool.
void Facilities::run(const std::string& name, const Json& args, std::uintptr_t session, const PostToLoop& post_to_loop,
                     Finish finish) {
  const auto command = name.substr(std::string_view(facility_prefix).size());
  if (command == "app|version") return finish(Json(settings::version));

  if (command == "dialog|open" || command == "dialog|confirm") {
    if (dialogs_ == nullptr)
      return finish(fail(name + ": no native dialogs in this mode; the page answers them itself"));
    if (command == "dialog|open") {
      auto options = open_options(args);
      if (!options) return finish(std::move(options).take_error());
      post_to_loop([this, options = std::move(*options), finish]() mutable {
        // Copied out so that the callback does not depend on options still being alive when the
        // member answers.
        const bool directory = options.directory, multiple = options.multiple;
        dialogs_->open(options, [this, directory, multiple, finish](std::vector<std::string> paths) {
          // Comes before finish, so a picked file is already readable when the page learns its
          // path.
          remember_chosen(paths, directory);
          finish(chosen_result(paths, multiple));
        });
      });
      return;
    }
    const auto message = args.find("message");
    if (message == args.end() || !message->is_string()) return finish(fail(name + ": missing argument message"));
    ConfirmOptions options{message->get<std::string>(), string_arg(args, "title")};
    if (options.title.empty()) options.title = settings::product_name;
    post_to_loop([this, options = std::move(options), finish]() mutable {
      dialogs_->confirm(options, [finish](bool yes) { finish(Json(yes)); });
    });
    return;
  }

  if (command == "dialog|accept") {
    // The page's own chooser (modes without native dialogs) reports what the member picked.
    if (dialogs_ != nullptr) return finish(fail(name + ": the native chooser answers in this mode"));
    const auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array()) return finish(fail(name + ": missing argument paths"));
    std::vector<std::string> list;
    for (const auto& p : *paths)
      if (p.is_string()) list.push_back(p.get<std::string>());
    // Resolving paths touches the disk, so this stays off the calling thread. Entries that were
    // not strings have been dropped above.
    boost::asio::post(ctx_.runtime.blocking(), [this, list, directory = bool_arg(args, "directory", false), finish] {
      remember_chosen(list, directory);
      finish(Json(nullptr));
    });
    return;
  }

  if (command == "dialog|list_folders") {
    // The page's folder chooser walks the member's folders with this; nothing is created.
    boost::asio::post(ctx_.runtime.blocking(), [this, path = string_arg(args, "path"), finish] {
      // An exception leaving a posted task would leave the request without an answer, so it is
      // turned into an error result.
      try {
        auto listed = list_folders(path, ctx_.folders.home);
        if (!listed) return finish(std::move(listed).take_error());
        finish(std::move(*listed));
      } catch (const std::exception& e) {
        finish(fail(e.what()));
      }
    });
    return;
  }

  if (command == "asset|media_url") {
    if (!media_url_) return finish(fail(name + ": this mode plays local-file URLs as they are"));
    const fs::path path = string_arg(args, "path");
    // A missing path arrives here as an empty string and is refused by the same test.
    if (!path.is_absolute()) return finish(fail(name + ": path must be absolute"));
    return finish(Json(media_url_(path)));
  }

  if (command == "fs|read_file") {
    boost::asio::post(ctx_.runtime.blocking(), [this, args, finish] {
      try {
        finish(read_file(args));
      } catch (const std::exception& e) {
        finish(fail(e.what()));
      }
    });
    return;
  }
  if (command == "fs|watch" || command == "fs|unwatch") {
    const bool start = command == "fs|watch";
    // args is copied into the task because the caller's object may be gone by the time it runs.
    boost::asio::post(ctx_.runtime.blocking(), [this, args, session, start, finish] {
      try {
        finish(start ? watch(args, session) : unwatch(args, session));
      } catch (const std::exception& e) {
        finish(fail(e.what()));
      }
    });
    return;
  }
  finish(fail("unknown command: " + name));
}

CommandResult Facilities::read_file(const Json& args) {
  const auto path = string_arg(args, "path");
  if (path.empty()) return fail("plugin:fs|read_file: missing argument path");
  // Opened the way local-file URLs are: a named pipe or a device never blocks the read.
  auto file = open_asset(ctx_.fs_scope, path);
  if (!file) return std::move(file).take_error();
  // Checked before reading, because the whole file is held in memory and base64 then adds about a
  // third.
  if (file->size > max_read_bytes) return fail("file too large to read through the bridge: " + path);
  std::string bytes;
  while (bytes.size() < file->size) {
    // A read may return less than asked, so each round continues at the offset reached: after 4 of
    // 10 bytes it asks for 6 from offset 4. Bytes appended after opening are not asked for.
    auto piece = file->read(bytes.size(), static_cast<std::size_t>(file->size - bytes.size()));
    if (!piece) return std::move(piece).take_error();
    if (piece->empty()) break;  // the file shrank meanwhile
    bytes += *piece;
  }
  return Json(base64_encode(bytes));
}

CommandResult Facilities::watch(const Json& args, std::uintptr_t session) {
  const auto paths = args.find("paths");
  if (paths == args.end() || !paths->is_array() || paths->empty())
    return fail("plugin:fs|watch: paths must be a non-empty list");
  // All paths are resolved before anything starts, so a single refused path fails the request
  // without leaving a partial watch.
  std::vector<fs::path> roots;
  for (const auto& p : *paths) {
    if (!p.is_string()) return fail("plugin:fs|watch: paths must be strings");
    auto resolved = ctx_.fs_scope.resolve(p.get<std::string>());
    if (!resolved) return std::move(resolved).take_error();
    roots.push_back(*resolved);
  }
  std::uint32_t delay = 0;
  if (const auto it = args.find("delayMs"); it != args.end() && !it->is_null()) {
    // An unsigned value too big for int64_t turns negative in the conversion and is refused as
    // well. The upper limit also makes the later cast to 32 bits lossless.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 3'600'000)
      return fail("plugin:fs|watch: delayMs must be a whole number of milliseconds up to one hour");
    delay = it->get<std::uint32_t>();
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // The id is taken before the start because the callback carries it and may fire before the
    // watch is stored. A failed start uses up its number.
    id = next_watch_++;
  }
  // The callback holds the event sink and takes no lock of this object, so waiting for it to end
  // cannot deadlock on mutex_.
  auto& events = ctx_.events;
  auto started = FolderWatch::start(roots, bool_arg(args, "recursive", true), std::chrono::milliseconds(delay),
                                    [&events, id](std::vector<std::string> changed) {
                                      events.emit(watch_event, Json{{"id", id}, {"paths", std::move(changed)}});
                                    });
  if (!started) return std::move(started).take_error();
  std::lock_guard lock(mutex_);
  watches_.emplace(id, Watch{session, std::move(*started)});
  return Json(id);
}

// An unknown id, or one belonging to another session, is left alone and still answers null, so
// repeating an unwatch does no harm.
CommandResult Facilities::unwatch(const Json& args, std::uintptr_t session) {
  const auto it = args.find("id");
  if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0)
    return fail("plugin:fs|unwatch: missing argument id");
  // Declared outside the locked block, so the watch moved into it is destroyed after the lock is
  // released.
  std::unique_ptr<FolderWatch> stopping;
  {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(it->get<std::uint64_t>());
    if (found != watches_.end() && found->second.session == session) {
      stopping = std::move(found->second.watch);
      watches_.erase(found);
    }
  }
  return Json(nullptr);  // stopped outside the lock: joining waits for a running callback
}

// Stops the watches that one page started and leaves those of other sessions running; a session
// without watches is fine.
void Facilities::end_session(std::uintptr_t session) {
  std::vector<std::unique_ptr<FolderWatch>> stopping;
  std::lock_guard lock(mutex_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.session == session) {
      // Moved out before the erase, which would otherwise destroy the watch, and wait for its
      // callback, while the lock is held.
      stopping.push_back(std::move(it->second.watch));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  // `stopping` is destroyed after the lock is released (declared first).
}

}  // namespace djt::shell
