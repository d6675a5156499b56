/*
 * Builds the text that starts the program at login and keeps two files on disk: the entry and the
 * member's choice. A path goes through lossy UTF-8 conversion and quoting into the entry text,
 * which is written under a temporary name and renamed into place. The entry file alone decides
 * whether the item counts as on; the preference file is read just by the default applied at start.
 * The launch agent functions return text and a path and write nothing. A caller that wants the
 * item to outlive an update passes its executable through login_item_program first.
 */
#include "platform/login_item.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "djt/settings.hpp"
#include "platform/utf8.hpp"

namespace djt {
namespace fs = std::filesystem;

// The ampersand has to go first because the later replacements insert ampersands of their own:
// with "<" done before it, "<" would become "&lt;" and then "&amp;lt;".
std::string xml_escape(std::string_view text) {
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text. "&amp;" itself holds an "&", so starting again
    // at the same place would never end.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  std::string out(text);
  out = replace_all(std::move(out), "&", "&amp;");
  out = replace_all(std::move(out), "<", "&lt;");
  out = replace_all(std::move(out), ">", "&gt;");
  out = replace_all(std::move(out), "\"", "&quot;");
  out = replace_all(std::move(out), "'", "&apos;");
  return out;
}

// Only the path is escaped; the label goes in as it stands and is the same identifier that
// macos_launch_agent_path uses for the file name.
std::string launch_agent_plist(const fs::path& executable) {
  const auto program = xml_escape(lossy_utf8(executable.native()));
  const std::string label = settings::bundle_identifier;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>Label</key><string>" + label + "</string>\n"
         "<key>ProgramArguments</key><array><string>" + program + "</string><string>--autostart</string></array>\n"
         "<key>RunAtLoad</key><true/><key>ProcessType</key><string>Interactive</string>\n"
         "</dict></plist>";
}

fs::path macos_launch_agent_path(const fs::path& home) {
  return home / "Library" / "LaunchAgents" / (std::string(settings::bundle_identifier) + ".plist");
}

// Two escapings are stacked because two readers undo them, so their order matters. For a$b the
// first pass gives "a\$b" and the second "a\\$b"; a single backslash in the argument ends up as
// four. An empty argument still gives a pair of quotes, so it keeps its place on the line.
std::string desktop_entry_exec_argument(std::string_view argument) {
  // Quoting rule first: inside double quotes, '"', '`', '$' and '\' take a backslash.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then field codes ("%%" is a literal percent) and the string escapes of the key file,
  // which the reader undoes first.
  std::string out;
  // This pass runs over the quoted text, so it also doubles the backslashes the first pass added.
  // The surrounding quotes fall through to the default and stay as they are.
  for (char c : quoted) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// In the shell form the program is passed as $0 and the autostart argument as $@, so the path is
// never parsed as shell text, and exec lets the program take the shell's place. For /p%q the line
// ends in "/p%%q" --autostart.
std::string exec_line(const std::string& program) {
  // Readers check that the first argument names an existing program before expanding
  // "%%", so a path with a percent sign is started through the shell instead.
  if (program.find('%') != std::string::npos)
    return "/bin/sh -c " + desktop_entry_exec_argument("exec \"$0\" \"$@\"") + ' ' +
           desktop_entry_exec_argument(program) + ' ' + autostart_argument;
  return desktop_entry_exec_argument(program) + ' ' + autostart_argument;
}

}  // namespace

std::string autostart_entry_text(const fs::path& executable) {
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << settings::product_name << "\n"
      << "Comment=" << settings::description << "\n"
      << "Exec=" << exec_line(lossy_utf8(executable.native())) << "\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  return out.str();
}

// The autostart folder is a sibling of the program's own configuration folder, hence the parent:
// .config/<identifier> leads to .config/autostart.
fs::path autostart_entry_path(const Folders& folders) {
  return folders.config.parent_path() / "autostart" / (std::string(settings::bundle_identifier) + ".desktop");
}

// An error while looking, such as a folder that can't be searched, reads as off instead of
// throwing.
bool autostart_is_enabled(const Folders& folders) {
  std::error_code ec;
  return fs::exists(autostart_entry_path(folders), ec);
}

namespace {

Expected<void> write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::strerror(errno));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes what is still buffered, so a full disk shows in the check below; left to the
  // destructor, that failure would be lost.
  out.close();
  if (!out) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Expected<void> apply_autostart(const Folders& folders, const fs::path& executable, bool enabled) {
  const auto entry = autostart_entry_path(folders);
  std::error_code ec;
  if (!enabled) {
    fs::remove(entry, ec);  // false without error when missing
    if (ec) return fail(ec.message());
    return {};
  }
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail(ec.message());
  // Written beside and renamed, so a session starting now never reads half an entry.
  auto temporary = entry;
  // Staying in the same folder keeps the rename within one file system, where it replaces an old
  // entry in one step. The added ending also means the name no longer ends in ".desktop", which
  // sessions look for.
  temporary += ".tmp";
  if (auto written = write_file(temporary, autostart_entry_text(executable)); !written) return written;
  fs::rename(temporary, entry, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return fail(ec.message());
  }
  return {};
}

// Asking for the path creates the folder, so even a caller that only wants to read the preference
// needs to be able to write there or gets an error.
Expected<fs::path> autostart_preference_path(const Folders& folders) {
  std::error_code ec;
  fs::create_directories(folders.config, ec);
  if (ec) return fail(ec.message());
  return folders.config / "autostart.preference";
}

// When remembering the choice fails, the error is returned with the entry already changed, so an
// error doesn't mean that nothing happened.
Expected<void> set_autostart_enabled(const Folders& folders, const fs::path& executable, bool enabled) {
  if (auto applied = apply_autostart(folders, executable, enabled); !applied) return applied;
  auto preference = autostart_preference_path(folders);
  if (!preference) return std::move(preference).take_error();
  return write_file(*preference, enabled ? "enabled" : "disabled");
}

// Only the exact word "disabled", with white space around it ignored, keeps the item off; a
// missing, empty or unknown preference turns it on. When it is off the function returns before
// touching the entry, so one that exists anyway stays.
void apply_autostart_default(const Folders& folders, const fs::path& executable) {
  auto preference = autostart_preference_path(folders);
  if (!preference) return;
  std::ifstream in(*preference, std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto first = content.find_first_not_of(" \t\r\n\f\v");
    const auto last = content.find_last_not_of(" \t\r\n\f\v");
    // For two spaces, "disabled", a space and a tab, first is 2 and last is 9, so 8 characters are
    // compared. A file of nothing but white space has no first character and counts as not
    // disabled.
    if (first != std::string::npos && content.substr(first, last - first + 1) == "disabled") return;
  }
  (void)apply_autostart(folders, executable, true);
  (void)write_file(*preference, "enabled");
}

// An empty path means the link couldn't be read.
fs::path current_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

fs::path login_item_program(const Folders& folders, const fs::path& executable) {
  std::error_code ec;
  // Links in the data folder are resolved because /proc/self/exe gives a resolved path; compared
  // unresolved, an installed program under a linked home wouldn't be recognised. The weak form
  // accepts parts that don't exist yet.
  const auto versions = fs::weakly_canonical(folders.data / "app", ec);
  // For <data>/app/0.2.33/bin/dj-tarsel the parents are bin, then 0.2.33, then app, which must
  // equal the versions folder. The version's own name isn't checked.
  if (ec || executable.filename() != settings::package_name || executable.parent_path().filename() != "bin" ||
      executable.parent_path().parent_path().parent_path() != versions)
    return executable;
  const auto launcher = folders.home / ".local" / "bin" / settings::package_name;
  // The check follows links, so a launcher link whose target is gone counts as missing. The
  // fallback below is returned without checking that it exists.
  if (fs::exists(launcher, ec)) return launcher;
  return versions / "current" / "bin" / settings::package_name;
}

}  // namespace djt
