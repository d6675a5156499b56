/*
 * Connects command names to the online subsystem. Each handler is a coroutine that takes its
 * settings or arguments, calls the subsystem and turns the outcome into a `CommandResult`: JSON on
 * success, the error moved out of the `Expected` on failure. Presence commands share
 * `ctx.presence`, while work that may block is given the runtime's blocking pool.
 */
#include "online/commands.hpp"

#include "platform/cloud_settings.hpp"
#include "online/background_presence.hpp"
#include "online/chart_sources.hpp"
#include "online/recording_lookup.hpp"
#include "platform/login_item.hpp"

namespace djt::online {
namespace {

PresenceServices presence_services(AppContext& ctx) {
  // The callback keeps a reference to `ctx.events` and the struct a pointer to the blocking pool,
  // so both must outlive whatever holds these services.
  return PresenceServices{
      .cloud_url = cloud_settings().url,
      .workers = ctx.runtime.workers().get_executor(),
      .blocking = &ctx.runtime.blocking(),
      .clock = system_presence_clock(),
      .emit_refreshed = [&events = ctx.events](const Json& payload) {
        events.emit("djt-background-session-refreshed", payload);
      }};
}

}  // namespace

void register_online_commands(HandlerRegistry& registry) {
  registry.async("fetch_chart_sources", [](AppContext& ctx, Json) -> asio::awaitable<CommandResult> {
    auto entries = co_await fetch_chart_sources(ChartEndpoints::from_settings(), ctx.runtime.blocking());
    if (!entries) co_return std::move(entries).take_error();
    Json list = Json::array();
    for (const auto& entry : *entries) list.push_back(entry.to_json());
    co_return list;
  });

  registry.async("lookup_recording", [](AppContext& ctx, Json args) -> asio::awaitable<CommandResult> {
    auto match = co_await lookup_recording(LookupEndpoint::from_settings(), args.at("query").get<std::string>(),
                                           ctx.runtime.blocking());
    if (!match) co_return std::move(match).take_error();
    // There are two layers to unwrap: a failed lookup has already returned its error, and a search
    // without a match is a success that answers null.
    co_return *match ? (*match)->to_json() : Json(nullptr);
  });

  registry.async("configure_background_presence", [](AppContext& ctx, Json args) -> asio::awaitable<CommandResult> {
    auto done = configure_background_presence(ctx.presence, presence_config_from_args(args), presence_services(ctx));
    if (!done) co_return std::move(done).take_error();
    co_return Json(nullptr);
  });

  registry.async("stop_background_presence", [](AppContext& ctx, Json args) -> asio::awaitable<CommandResult> {
    stop_background_presence(ctx.presence, args.at("sessionId").get<std::string>());
    co_return Json(nullptr);
  });

  registry.async("get_background_service_status", [](AppContext& ctx, Json) -> asio::awaitable<CommandResult> {
    // The autostart check runs on the blocking pool, so the coroutine is suspended meanwhile
    // instead of holding up a worker thread.
    const bool autostart =
        co_await run_blocking(ctx.runtime.blocking(), [&folders = ctx.folders] { return autostart_is_enabled(folders); });
    co_return background_service_status(ctx.presence, autostart);
  });
}

}  // namespace djt::online
