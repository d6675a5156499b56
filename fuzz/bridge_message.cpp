// Fuzz target: the bridge's message handling. The input is one message as a page or a
// console line sends it. It goes through the dispatcher with the real command table's
// argument rules (handlers that answer their own arguments stand in for the subsystems) and
// the shell's facilities over empty scopes. Every message gets exactly one answer, itself
// valid JSON, carrying a kept request id exactly as it came.
#include <chrono>
#include <cstdlib>
#include <future>

#include "library/path_policy.hpp"
#include "online/presence_state.hpp"
#include "fuzz/fuzz_target.hpp"
#include "p2p/p2p_state.hpp"
#include "platform/json_input.hpp"
#include "shell/dispatcher.hpp"

namespace {

using namespace djt;
using namespace djt::shell;

struct NoWindow : WindowHost {
  bool has_main_window() const override { return false; }
  bool has_tray_icon() const override { return false; }
  Expected<void> set_badge(std::optional<std::uint32_t>) override { return fail("main window not found"); }
  Expected<void> set_tray_title(std::optional<std::string>) override { return {}; }
  Expected<void> set_tray_tooltip(const std::string&) override { return {}; }
  void request_quit() override {}
};

struct Bridge {
  Runtime runtime{1, 1};
  EventEmitter events;
  AccessScope asset_scope, fs_scope;
  NoWindow window;
  library::PathPolicy paths;
  p2p::P2pState p2p;
  online::BackgroundPresenceState presence;
  AppContext ctx{runtime, events, Folders{}, asset_scope, fs_scope, window, paths, p2p, presence};
  CommandTable table;
  Facilities facilities{ctx, nullptr};
  Dispatcher dispatcher{ctx, table, [](std::function<void()> job) { job(); }, &facilities};

  Bridge() {
    for (const auto& spec : command_specs()) {
      if (spec.kind == CommandKind::sync)
        table.sync(spec.name, [](AppContext&, const Json& args) -> CommandResult { return args; });
      else
        table.async(spec.name, [](AppContext&, Json args) -> boost::asio::awaitable<CommandResult> { co_return args; });
    }
  }
};

Bridge& bridge() {
  static Bridge* b = new Bridge();  // never destroyed: the runtime's threads outlive the run
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)bridge();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answered = std::make_shared<std::promise<Json>>();
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto result = answered->get_future();
  bridge().dispatcher.dispatch_text(text, [answered, replies](Json answer) {
    if (replies->fetch_add(1) == 0) answered->set_value(std::move(answer));
    else std::abort();  // a second answer to one request
  });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
  const Json answer = result.get();
  const std::string written = dump_json(answer);
  const Json reread = parse_json(written);
  if (reread.is_discarded() || !reread.is_object() || !reread.contains("id")) std::abort();

  const Json request = parse_json(text);
  if (request.is_object() && request.contains("id") && !answer["id"].is_null()) {
    const Json& id = request["id"];
    if (!(id.is_string() || json_is_integer(id))) std::abort();  // only exact ids come back
    if (dump_json(answer["id"]) != dump_json(id)) std::abort();
  }
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  const std::vector<std::string> texts = {
      R"({"id":1,"cmd":"get_runtime_platform","args":{}})",
      R"({"id":"a-1","cmd":"set_transfer_badge","args":{"count":2}})",
      R"({"id":18446744073709551616,"cmd":"p2p_cancel_download","args":{"transferId":"t-1"}})",
      R"({"id":-9223372036854775809,"cmd":"save_library_manifest","args":{"userId":"u","entries":[{"trackId":"x"}]}})",
      R"({"id":2,"cmd":"plugin:fs|read_file","args":{"path":"/etc/hostname"}})",
      R"({"id":3,"cmd":"plugin:fs|watch","args":{"paths":["/tmp"],"delayMs":5}})",
      R"({"id":4.5,"cmd":"configure_background_presence","args":{"config":{"a":[[[null]]]}}})",
      R"([1,{"id":5}])",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}
}  // namespace djt::fuzz
