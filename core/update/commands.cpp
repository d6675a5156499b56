/*
 * Connects the install_app_update command to the installer. The handler parses the release from
 * the arguments, gathers what the installer needs from settings and the application context, and
 * awaits the result; success is answered with a JSON null.
 */
#include "update/commands.hpp"

#include <unistd.h>

#include "djt/release_key.hpp"
#include "djt/settings.hpp"
#include "platform/cloud_settings.hpp"
#include "update/installer.hpp"

namespace djt::update {
namespace {

// The platform text releases are published for; the same text `get_runtime_platform` gives.
#if defined(__APPLE__)
constexpr const char* this_platform = macos_platform;
#else
constexpr const char* this_platform = linux_platform;
#endif

Expected<std::filesystem::path> executable_path() {
  std::error_code ec;
  // The link names the file this process was started from, with symbolic links resolved, so the
  // installer sees the real version folder and not the `current` link.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("/proc/self/exe: " + ec.message());
  return path;
}

// A build without a valid key refuses every release rather than trusting any.
std::optional<ReleaseKey> release_key() {
  auto key = parse_release_key(settings::release_public_key);
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace

void register_update_commands(HandlerRegistry& registry) {
  registry.async("install_app_update", [](AppContext& ctx, Json args) -> asio::awaitable<CommandResult> {
    auto request = update_request_from_json(args.at("release"));
    if (!request) co_return std::move(request).take_error();
    // Lives in the coroutine frame, because install_app_update takes it by reference and uses it
    // across its own suspension. `quit` refers to the window, which must still exist when the
    // delayed quit runs.
    const InstallEnvironment env{.cloud_url = cloud_settings().url,
                                 .required_platform = this_platform,
                                 .user_agent = std::string("DJTarsel/") + settings::version + " updater",
                                 .running_version = settings::version,
                                 .cache_dir = ctx.folders.cache,
                                 .executable_path = executable_path,
                                 .pid = ::getpid(),
                                 .quit = [&window = ctx.window] { window.request_quit(); },
                                 .blocking = &ctx.runtime.blocking(),
                                 .release_key = release_key()};
    auto started = co_await install_app_update(std::move(*request), env);
    if (!started) co_return std::move(started).take_error();
    co_return Json(nullptr);
  });
}

}  // namespace djt::update
