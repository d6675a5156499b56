/*
 * Drives the bridge from the outside: request lines go into run_console on a real Application, and
 * the lines it prints are checked as answers or events. Some tests first replace a handler in the
 * command table, which has to happen before the console runs. The badge test skips the console and
 * records calls on a fake window instead. Between them they pin down answer order, exact integers
 * and the treatment of bad ids.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>
#include <set>
#include <sstream>

#include "shell/application.hpp"
#include "shell/console.hpp"
#include "shell/shell_commands.hpp"

using djt::Json;
using namespace djt::shell;

namespace {

// All four folders are one directory under the system's temporary path, shared by the tests here,
// so no test may count on finding it empty.
djt::Folders temp_folders() {
  djt::Folders f;
  f.home = f.data = f.config = f.cache = std::filesystem::temp_directory_path() / "djt-dispatcher-test";
  return f;
}

// Parses each output line as JSON of its own, so stray text in the output throws and fails the
// test. Answers are returned in the order printed, which need not be the order asked.
std::vector<Json> run_lines(Application& app, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_EQ(run_console(app, in, out), 0);
  std::vector<Json> lines;
  std::istringstream read(out.str());
  for (std::string line; std::getline(read, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Writes down each call as text, with "none" for a cleared value, so that one list comparison
// checks both the values and their order.
struct FakeWindow : djt::WindowHost {
  std::vector<std::string> calls;
  bool has_main_window() const override { return true; }
  bool has_tray_icon() const override { return true; }
  djt::Expected<void> set_badge(std::optional<std::uint32_t> c) override {
    calls.push_back("badge " + (c ? std::to_string(*c) : std::string("none")));
    return {};
  }
  djt::Expected<void> set_tray_title(std::optional<std::string> t) override {
    calls.push_back("title " + t.value_or("none"));
    return {};
  }
  djt::Expected<void> set_tray_tooltip(const std::string& t) override {
    calls.push_back("tooltip " + t);
    return {};
  }
  void request_quit() override {}
};

}  // namespace

TEST(Console, AnswersEveryRequestAndRefusesMalformedLines) {
  Application app(temp_folders());
  const auto lines = run_lines(app,
                               "{\"id\":1,\"cmd\":\"get_runtime_platform\",\"args\":{}}\n"
                               "not json\n"
                               "\n"
                               "{\"id\":\"x\",\"cmd\":\"nope\"}\n"
                               "{\"id\":3,\"cmd\":\"set_transfer_badge\",\"args\":{\"count\":2}}\n"
                               "{\"cmd\":\"get_runtime_platform\"}\n"
                               "{\"id\":4,\"cmd\":\"p2p_cancel_download\",\"args\":{\"transfer_id\":\"t\"}}\n");
  // Seven lines go in and six answers come out: the empty line is skipped without an answer.
  ASSERT_EQ(lines.size(), 6u);
  std::map<std::string, Json> by_id;
  int null_ids = 0;
  for (const auto& line : lines) {
    if (line["id"].is_null()) ++null_ids;
    else by_id[line["id"].dump()] = line;
  }
  EXPECT_EQ(null_ids, 2) << "the malformed line and the request without an id";
  EXPECT_EQ(by_id["1"]["result"], "linux-x86_64");
  EXPECT_EQ(by_id["\"x\""]["error"], "unknown command: nope");
  EXPECT_EQ(by_id["3"]["error"], "main window not found");
  EXPECT_FALSE(by_id["4"]["ok"].get<bool>());
  // The request spells the argument transfer_id; the refusal has to name the expected spelling,
  // transferId.
  EXPECT_NE(by_id["4"]["error"].get<std::string>().find("transferId"), std::string::npos);
}

TEST(Console, WaitsForOutstandingRequestsAtEndOfInputAndAnswersOutOfOrder) {
  Application app(temp_folders());
  // A slow handler put in place of the real one, to see out-of-order answers.
  auto& table = const_cast<CommandTable&>(app.commands());
  // Replaces the handler for this name. The 300 ms wait suspends the coroutine rather than
  // blocking a thread, so request 2 can be answered meanwhile.
  table.async("lookup_recording", [](djt::AppContext& ctx, Json args) -> boost::asio::awaitable<djt::CommandResult> {
    boost::asio::steady_timer timer(ctx.runtime.workers(), std::chrono::milliseconds(300));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Json(args["query"]);
  });
  const auto lines = run_lines(app,
                               "{\"id\":1,\"cmd\":\"lookup_recording\",\"args\":{\"query\":\"slow\"}}\n"
                               "{\"id\":2,\"cmd\":\"get_runtime_platform\"}\n");
  ASSERT_EQ(lines.size(), 2u);
  // Request 2 overtakes request 1, and the slow answer still appears although the input ended long
  // before its timer fired.
  EXPECT_EQ(lines[0]["id"], 2);
  EXPECT_EQ(lines[1]["id"], 1);
  EXPECT_EQ(lines[1]["result"], "slow");
}

TEST(Console, EventsReachTheOutputBeforeTheAnswer) {
  Application app(temp_folders());
  auto& table = const_cast<CommandTable&>(app.commands());
  table.async("lookup_recording", [](djt::AppContext& ctx, Json) -> boost::asio::awaitable<djt::CommandResult> {
    // Emitted before the handler returns, so the event line has to be printed ahead of the answer
    // line.
    ctx.events.emit("djt-test-event", Json{{"n", 1}});
    co_return Json(nullptr);
  });
  const auto lines = run_lines(app, "{\"id\":1,\"cmd\":\"lookup_recording\",\"args\":{\"query\":\"q\"}}\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Json::parse(R"({"event":"djt-test-event","payload":{"n":1}})"));
  EXPECT_EQ(lines[1]["result"], nullptr);
}

TEST(TransferBadge, CountAndRestingState) {
  FakeWindow window;
  ASSERT_TRUE(set_transfer_badge(window, 3).ok());
  // A count of zero clears badge and title and brings back the resting tooltip, rather than
  // showing a 0.
  ASSERT_TRUE(set_transfer_badge(window, 0).ok());
  const std::vector<std::string> expected = {
      "badge 3", "title 3", "tooltip DJ Tarsels activo · 3 descarga(s) terminada(s)",
      "badge none", "title none", "tooltip DJ Tarsels activo en segundo plano"};
  EXPECT_EQ(window.calls, expected);
}

TEST(Console, BigIntegersPassThroughTheBridgeExactly) {
  Application app(temp_folders());
  auto& table = const_cast<CommandTable&>(app.commands());
  table.async("p2p_load_library_manifest", [](djt::AppContext&, Json args) -> boost::asio::awaitable<djt::CommandResult> {
    // Takes one from the largest 128-bit value, so the last digits go from 455 to 454. Any detour
    // through a double would lose them, and a failed conversion would wrap 0 - 1 round to 455 and
    // fail too.
    co_return Json::array({args["userId"], djt::json_u128(djt::json_to_u128(args["n"]).value_or(0) - 1)});
  });
  std::istringstream in(
      "{\"id\":1,\"cmd\":\"p2p_load_library_manifest\",\"args\":{\"userId\":\"u\",\"n\":340282366920938463463374607431768211455}}\n");
  std::ostringstream out;
  ASSERT_EQ(run_console(app, in, out), 0);
  // Compares the raw text, because parsing the answer first could hide a changed digit.
  EXPECT_EQ(out.str(), "{\"id\":1,\"ok\":true,\"result\":[\"u\",340282366920938463463374607431768211454]}\n");
}

TEST(Console, RequestIdsComeBackExactlyOrAreRefusedByName) {
  Application app(temp_folders());
  struct Case {
    const char* id;
    const char* answered_id;  // null: refused
  };
  // Covers the edges of the built-in types: the smallest signed 64-bit integer and the one below
  // it, then 2^64, the first value too big for an unsigned one.
  const Case cases[] = {
      {"7", "7"},
      {"\"req-7\"", "\"req-7\""},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"18446744073709551616", "18446744073709551616"},
      {"123456789012345678901234567890123456789012345", "123456789012345678901234567890123456789012345"},
      {"1.5", nullptr},
      {"1e400", nullptr},  // beyond a double: the parser itself refuses the line
  };
  for (const auto& c : cases) {
    std::istringstream in(std::string("{\"id\":") + c.id + ",\"cmd\":\"get_runtime_platform\"}\n");
    std::ostringstream out;
    ASSERT_EQ(run_console(app, in, out), 0);
    // Uses the project's own parser, which keeps the long ids digit for digit.
    const auto answer = djt::parse_json(out.str());
    if (c.answered_id) {
      EXPECT_EQ(djt::dump_json(answer["id"]), c.answered_id) << c.id;
      EXPECT_EQ(answer["result"], "linux-x86_64") << c.id;
    } else {
      EXPECT_TRUE(answer["id"].is_null()) << c.id;
      EXPECT_EQ(answer["ok"], false) << c.id;
      // The message is checked for 1.5 alone: 1e400 already fails in parsing, so its refusal
      // cannot quote the id.
      if (std::string_view(c.id) == "1.5") {
        EXPECT_EQ(answer["error"], "invalid request: id 1.5 cannot be kept exactly; use an integer or a string");
      }
    }
  }
}
