/*
 * Checks the login item from escaping up to a real launch. Each test that touches the disk makes
 * its own temporary home and passes its folders to the functions, so the account's real entry and
 * preference stay out of play. The pure text functions are compared with literal results, while
 * awkward paths are proved by letting GLib parse the entry and start a small script that reports
 * how it was called. The rest sets up files, calls one function and reads the files back.
 */
#include "platform/login_item.hpp"
#include "platform/utf8.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace djt;
namespace fs = std::filesystem;

namespace {

// A home of its own for one test, deleted with everything in it at the end. The configuration
// folder sits one level below .config because the entry's folder is derived from its parent; that
// way the entry also lands inside the root.
struct TempHome {
  fs::path root;
  djt::Folders folders;
  TempHome() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/djt-login-XXXXXX";
    root = mkdtemp(pattern);
    folders.home = root;
    folders.config = root / ".config" / "com.djtarsel.desktop";
    folders.data = root / ".local/share/com.djtarsel.desktop";
    folders.cache = root / ".cache/com.djtarsel.desktop";
  }
  ~TempHome() { fs::remove_all(root); }
  fs::path preference() const { return folders.config / "autostart.preference"; }
};

// A missing file reads as an empty string. The launch test relies on that while it waits for its
// marker.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders too, so a test can place a file in a fresh home without preparing
// anything.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Undoes xml_escape in reverse order, with the ampersand last. Taken first, "&amp;lt;" would turn
// into "&lt;" and then "<", though the text that was escaped was "&lt;".
std::string xml_unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&apos;", "'"}, {"&quot;", "\""}, {"&gt;", ">"}, {"&lt;", "<"}, {"&amp;", "&"}})
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, std::strlen(from), to);
  return s;
}

}  // namespace

// One replacement stands for a whole broken prefix that could still have become a character: E2 82
// gives one. A byte that can't continue what precedes it is counted separately. C0 can't start
// anything, ED takes no A0 after it and F4 no 90, so those cases give one replacement for each
// byte: two, three and four.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* reason;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii unchanged", "/usr/bin/dj", "/usr/bin/dj"},
      {"valid multibyte unchanged", "/Música/é€😀", "/Música/é€😀"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"Latin-1 byte from an old file system", "caf\xE9.mp3", "caf\xEF\xBF\xBD.mp3"},
      {"truncated three-byte sequence is one replacement", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
      {"overlong encoding", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate half", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at the end", "x\xF0\x9F", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.reason;
}

TEST(LaunchAgent, IsTheSevenLineListWithTheEscapedPath) {
  const fs::path exe = "/Applications/R&B <Tools> \"DJ\" Tarsel's.app/Contents/MacOS/dj-tarsel";
  const auto text = launch_agent_plist(exe);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>Label</key><string>com.djtarsel.desktop</string>\n"
            "<key>ProgramArguments</key><array><string>/Applications/R&amp;B &lt;Tools&gt; &quot;DJ&quot; "
            "Tarsel&apos;s.app/Contents/MacOS/dj-tarsel</string><string>--autostart</string></array>\n"
            "<key>RunAtLoad</key><true/><key>ProcessType</key><string>Interactive</string>\n"
            "</dict></plist>");
  // The escaped path reads back as the same path.
  const auto open = text.find("<array><string>") + 15;
  // The offset of 15 is the length of "<array><string>", so the slice starts at the path's first
  // character and ends before its closing tag.
  EXPECT_EQ(xml_unescape(text.substr(open, text.find("</string>", open) - open)), exe.native());
  EXPECT_EQ(xml_escape("<&>"), "&lt;&amp;&gt;");  // "&" first, so no entity is escaped twice
  EXPECT_EQ(macos_launch_agent_path("/Users/dj"), "/Users/dj/Library/LaunchAgents/com.djtarsel.desktop.plist");
}

// The entry must launch the very same file whatever its path holds: GLib reads it the way
// desktop sessions do.
TEST(AutostartEntry, LaunchesTheSameFileForAwkwardPaths) {
  // The awkward name goes to the folder, and the file name has a space as well, so quoting is
  // needed in each case. The script writes its own path and its arguments to the marker, which
  // shows both that the right file ran and that it got nothing besides "--autostart".
  TempHome home;
  const char* names[] = {"with space", "quote\"d", "amp&er", "apo'strophe", "per%cent%U", "dollar$HOME",
                         "back\\slash", "tick`id`", "semi;colon", "new\nline"};
  for (const char* name : names) {
    const auto dir = home.root / name;
    // Kept outside the awkward folder, since the script names it between single quotes and the
    // folder with an apostrophe would end them early.
    const auto marker = home.root / "launched";
    // Without this, the wait below could be satisfied by what the previous name's script left
    // behind.
    fs::remove(marker);
    const auto exe = dir / "dj tarsel";
    write(exe, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" + marker.string() + "'\n");
    // The script has to be executable: GLib looks for the program when it loads the entry and
    // gives no info object if it can't find one.
    fs::permissions(exe, fs::perms::owner_all);

    const auto text = autostart_entry_text(exe);
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(keys, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr)) << name;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keys);
    g_key_file_unref(keys);
    ASSERT_NE(info, nullptr) << name;
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << name << ": " << (error ? error->message : "");
    g_object_unref(info);
    // Launching returns before the script has run, so the marker is polled, up to 200 times 10 ms,
    // or 2 s. It waits for content and not for the file, because the shell creates the file empty
    // before printf fills it.
    for (int i = 0; i < 200 && read(marker).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read(marker), exe.string() + "|--autostart") << name;
  }
}

TEST(AutostartEntry, NamesTheProgramAndStartsHidden) {
  const auto text = autostart_entry_text("/opt/dj/dj-tarsel");
  // Searching for the lines as one string also fixes their order and that nothing stands between
  // them.
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=DJ Tarsels\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/dj/dj-tarsel\" --autostart\n"), std::string::npos);
  TempHome home;
  EXPECT_EQ(autostart_entry_path(home.folders), home.root / ".config/autostart/com.djtarsel.desktop.desktop");
}

// The preference is compared byte for byte afterwards, so the rows with a line feed or spaces
// around "disabled" also show that the file isn't rewritten when the item stays off.
TEST(AutostartDefault, FollowsThePreferenceFile) {
  struct Case {
    const char* reason;
    const char* preference;  // nullptr: no file
    bool entry_before;
    bool enabled_after;
    const char* preference_after;
  } cases[] = {
      {"fresh installation turns it on", nullptr, false, true, "enabled"},
      {"enabled is re-written", "enabled", false, true, "enabled"},
      {"disabled stays off", "disabled", false, false, "disabled"},
      {"disabled with a line feed stays off", "disabled\n", false, false, "disabled\n"},
      {"disabled among spaces stays off", "  disabled \t", false, false, "  disabled \t"},
      {"capitalised word is not the word", "Disabled", false, true, "enabled"},
      {"any other content turns it on", "maybe", false, true, "enabled"},
      {"disabled leaves an existing entry alone", "disabled", true, true, "disabled"},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.preference) write(home.preference(), c.preference);
    // Any content will do, as the entry counts by existing; "old" could not be mistaken for a
    // generated one.
    if (c.entry_before) write(autostart_entry_path(home.folders), "old");
    apply_autostart_default(home.folders, "/opt/dj/dj-tarsel");
    EXPECT_EQ(autostart_is_enabled(home.folders), c.enabled_after) << c.reason;
    EXPECT_EQ(read(home.preference()), c.preference_after) << c.reason;
    // The row that starts with an entry is left out here: its preference is "disabled", so the
    // entry still holds "old" and not the generated text.
    if (c.enabled_after && !c.entry_before) {
      EXPECT_EQ(read(autostart_entry_path(home.folders)), autostart_entry_text("/opt/dj/dj-tarsel")) << c.reason;
    }
  }
}

// Starts from a home with no folders at all, so the first call also shows that the preference's
// folder is created on the way.
TEST(SetAutostartEnabled, WritesTheEntryThenThePreference) {
  TempHome home;
  // Off while already off succeeds and remembers the choice.
  ASSERT_TRUE(set_autostart_enabled(home.folders, "/opt/dj/dj-tarsel", false).ok());
  EXPECT_EQ(read(home.preference()), "disabled");
  EXPECT_FALSE(autostart_is_enabled(home.folders));

  ASSERT_TRUE(set_autostart_enabled(home.folders, "/opt/dj/dj-tarsel", true).ok());
  EXPECT_EQ(read(home.preference()), "enabled");
  EXPECT_TRUE(autostart_is_enabled(home.folders));

  // The status follows the entry file, not the preference.
  write(home.preference(), "disabled");
  // The preference now says "disabled" while the entry from the call above is still there; the
  // block below tries the opposite mismatch.
  EXPECT_TRUE(autostart_is_enabled(home.folders));
  fs::remove(autostart_entry_path(home.folders));
  write(home.preference(), "enabled");
  EXPECT_FALSE(autostart_is_enabled(home.folders));
}

TEST(SetAutostartEnabled, AFailedEntryWriteKeepsTheOldPreference) {
  TempHome home;
  write(home.preference(), "disabled");
  // A plain file in the place of the entry's folder makes applying fail, which has to happen
  // before the preference is reached. Removing write permission instead wouldn't stop a test run
  // as root.
  write(home.root / ".config/autostart", "a file where the folder should be");
  const auto result = set_autostart_enabled(home.folders, "/opt/dj/dj-tarsel", true);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(read(home.preference()), "disabled");
}

// The table runs while the home has no launcher, so its order against the write that follows
// matters: the same installed path gives app/current before it and the launcher after it. Nothing
// is created under app/current, which shows that the fallback is named without being looked up.
TEST(LoginItemProgram, AnInstalledVersionNamesTheLauncherSoUpdatesKeepIt) {
  TempHome home;
  const auto installed = home.folders.data / "app/0.2.33/bin/dj-tarsel";
  const auto current = home.folders.data / "app/current/bin/dj-tarsel";
  const auto launcher = home.root / ".local/bin/dj-tarsel";
  write(installed, "program");
  struct Case {
    const char* name;
    fs::path executable;
    fs::path expected;
  } cases[] = {
      {"a build folder's program names itself", home.root / "build/core/shell/dj-tarsel", home.root / "build/core/shell/dj-tarsel"},
      {"an installed version without a launcher", installed, current},
      {"another program in a version folder", home.folders.data / "app/0.2.33/bin/other",
       home.folders.data / "app/0.2.33/bin/other"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_item_program(home.folders, c.executable), c.expected) << c.name;
  write(launcher, "#!/bin/sh\n");
  EXPECT_EQ(login_item_program(home.folders, installed), launcher);
  ASSERT_TRUE(set_autostart_enabled(home.folders, login_item_program(home.folders, installed), true).ok());
  // Follows the result into the entry itself: the Exec line must name the launcher and not the
  // version folder, which a later update may leave behind.
  EXPECT_NE(read(autostart_entry_path(home.folders)).find("Exec=\"" + launcher.string() + "\" --autostart"),
            std::string::npos);
}
