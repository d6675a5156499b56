/*
 * Tests registration, where mistakes surface as exceptions, and argument checking, where bad input
 * comes back as an error value. Some tests build the full table with the real subsystem handlers,
 * so those must be linked in; others start from a bare table and register stubs or nothing. The
 * tests look at whether a handler is present and do not run one.
 */
#include "shell/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

using djt::Json;
using namespace djt::shell;

namespace {
// Returns a reference into the static list, so it stays valid after the call. An unknown name
// throws, so a mistyped command in a test case fails the test.
const CommandSpec& spec(const std::string& name) {
  for (const auto& s : command_specs())
    if (s.name == name) return s;
  throw std::runtime_error("no spec " + name);
}
}  // namespace

TEST(CommandTable, RegistersAllTwentySixCommandsWithTheirKinds) {
  const auto table = build_command_table();
  EXPECT_EQ(table.size(), 26u);
  // Written out by hand and not derived from the specs, so changing a command's kind fails here
  // until this set is changed too.
  const std::set<std::string> sync = {"get_runtime_platform", "get_cloud_settings", "set_transfer_badge", "set_autostart_enabled",
                                      "p2p_indexing_profile"};
  for (const auto& s : command_specs()) {
    const auto* entry = table.find(s.name);
    // ASSERT ends the test on a null entry, which the checks below would otherwise dereference.
    ASSERT_NE(entry, nullptr) << s.name;
    EXPECT_EQ(s.kind == CommandKind::sync, sync.contains(s.name)) << s.name;
    EXPECT_TRUE(s.kind == CommandKind::sync ? bool(entry->sync_handler) : bool(entry->async_handler)) << s.name;
  }
  EXPECT_EQ(table.find("p2p_unknown"), nullptr);
}

TEST(CommandTable, RegisteringTheWrongKindOrAnUnknownNameIsAProgrammingError) {
  // A bare table already knows the names, so the first two calls fail on the kind alone and the
  // third on the name. The throw comes before a handler is stored, so empty ones will do.
  CommandTable table;
  EXPECT_THROW(table.sync("p2p_start", {}), std::logic_error);
  EXPECT_THROW(table.async("get_runtime_platform", {}), std::logic_error);
  EXPECT_THROW(table.sync("no_such_command", {}), std::logic_error);
}

TEST(CommandTable, ATableWithACommandLeftWithoutAHandlerDoesNotPass) {
  CommandTable table;
  for (const auto& s : command_specs()) {
    // Leaves exactly one gap, so the message compared below can name only this command.
    if (s.name == "p2p_cancel_download") continue;
    if (s.kind == CommandKind::sync)
      table.sync(s.name, [](djt::AppContext&, const Json&) -> djt::CommandResult { return Json(nullptr); });
    else
      table.async(s.name, [](djt::AppContext&, Json) -> boost::asio::awaitable<djt::CommandResult> { co_return Json(nullptr); });
  }
  try {
    table.require_every_handler();
    FAIL() << "a table with a missing handler passed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "no handler for command: p2p_cancel_download");
  }
  // build_command_table() makes the same check before it returns, so a gap in the real
  // registration would throw there already.
  EXPECT_NO_THROW(build_command_table().require_every_handler());
}

TEST(CheckArguments, FollowsTheContract) {
  // Each row is one call judged by its outcome. The numeric rows sit at the limits: 4294967295 is
  // the largest count accepted and 4294967296 the first refused, while 18446744073709551615 is the
  // largest 64-bit value and must survive parsing as an unsigned number.
  struct Case {
    const char* reason;
    const char* command;
    const char* args;
    const char* error_part;  // nullptr: accepted
  } cases[] = {
      {"no arguments needed", "get_runtime_platform", "{}", nullptr},
      {"extra keys are ignored", "get_runtime_platform", R"({"x":1})", nullptr},
      {"count in range", "set_transfer_badge", R"({"count":4294967295})", nullptr},
      {"count zero", "set_transfer_badge", R"({"count":0})", nullptr},
      {"count beyond 32 bits", "set_transfer_badge", R"({"count":4294967296})", "count"},
      {"negative count", "set_transfer_badge", R"({"count":-1})", "count"},
      {"fractional count", "set_transfer_badge", R"({"count":1.5})", "count"},
      {"count as text", "set_transfer_badge", R"({"count":"3"})", "count"},
      {"missing count", "set_transfer_badge", "{}", "count"},
      {"null required", "set_transfer_badge", R"({"count":null})", "count"},
      {"snake_case key is a missing key", "p2p_cancel_download", R"({"transfer_id":"t1"})", "transferId"},
      {"camelCase key", "p2p_cancel_download", R"({"transferId":"t1"})", nullptr},
      {"optional left out", "p2p_configure_paths", R"({"authorizedRoots":[]})", nullptr},
      {"optional null", "p2p_configure_paths", R"({"authorizedRoots":["/a"],"downloadRoot":null})", nullptr},
      {"optional mistyped", "p2p_configure_paths", R"({"authorizedRoots":[],"downloadRoot":5})", "downloadRoot"},
      {"list of non-strings", "p2p_configure_paths", R"({"authorizedRoots":["/a",1]})", "authorizedRoots"},
      {"expiresAt at the 64-bit edge", "configure_background_presence",
       R"({"supabaseUrl":"u","publishableKey":"k","accessToken":"a","refreshToken":"r","expiresAt":18446744073709551615,"endpointId":"e","sessionId":"s"})",
       nullptr},
      {"expiresAt negative", "configure_background_presence",
       R"({"supabaseUrl":"u","publishableKey":"k","accessToken":"a","refreshToken":"r","expiresAt":-5,"endpointId":"e","sessionId":"s"})",
       "expiresAt"},
      {"record passes through", "install_app_update", R"({"release":{"anything":1}})", nullptr},
      {"record must be an object", "install_app_update", R"({"release":[1]})", "release"},
      {"record list must hold objects", "p2p_store_local_catalog", R"({"userId":"u","entries":[1]})", "entries"},
      {"boolean", "set_autostart_enabled", R"({"enabled":1})", "enabled"},
      {"args must be an object", "p2p_start", "[]", "p2p_start"},
  };
  for (const auto& c : cases) {
    const auto& s = spec(c.command);
    const auto result = check_arguments(s, Json::parse(c.args));
    if (c.error_part == nullptr) {
      EXPECT_TRUE(result.ok()) << c.reason << ": " << (result.ok() ? "" : result.error());
    } else {
      // Must hold before error() is read below. A case that is wrongly accepted therefore ends the
      // test, and the rows after it do not run.
      ASSERT_FALSE(result.ok()) << c.reason;
      EXPECT_NE(result.error().find(c.command), std::string::npos) << c.reason << ": " << result.error();
      // When the arguments are not an object there is no key to blame, so that row looks for the
      // command's name again.
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.reason << ": " << result.error();
    }
  }
}
