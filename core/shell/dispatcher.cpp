/*
 * Takes a bridge request through its checks in a fixed order (id, cmd, then arguments) and hands
 * it to the facilities or to a handler from the command table. A request refused by these checks
 * is answered at once on the calling thread; accepted table commands answer later, from the loop
 * or a worker. The outstanding counter goes up before work is handed over and down just before the
 * reply. Queued work keeps a pointer to the dispatcher, which therefore has to outlive its
 * requests.
 */
#include "shell/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>

#include "platform/json_input.hpp"

namespace djt::shell {

Json answer_ok(const Json& id, Json result) {
  return Json{{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

Json answer_error(const Json& id, std::string error) {
  return Json{{"id", id}, {"ok", false}, {"error", std::move(error)}};
}

Json event_message(const std::string& name, const Json& payload) {
  return Json{{"event", name}, {"payload", payload}};
}

Dispatcher::Dispatcher(AppContext& ctx, const CommandTable& table, PostToLoop post_to_loop, Facilities* facilities)
    : ctx_(ctx), table_(table), post_to_loop_(std::move(post_to_loop)), facilities_(facilities) {}

void Dispatcher::dispatch_text(std::string_view request, Reply reply, std::uintptr_t session) {
  Json parsed = parse_json(request);
  if (parsed.is_discarded()) {
    // Unparsable text has no id to echo, so the answer carries a null one.
    reply(answer_error(nullptr, "invalid request: not a JSON object"));
    return;
  }
  dispatch(parsed, std::move(reply), session);
}

void Dispatcher::dispatch(const Json& request, Reply reply, std::uintptr_t session) {
  if (!request.is_object()) return reply(answer_error(nullptr, "invalid request: not a JSON object"));
  const auto id_it = request.find("id");
  const Json id = id_it == request.end() ? Json(nullptr) : *id_it;
  // A missing id became null above and is refused here. The extra integer check admits integers
  // that the JSON library does not hold as plain numbers.
  if (!(id.is_string() || id.is_number() || json_is_integer(id)))
    return reply(answer_error(nullptr, "invalid request: id must be a string or a number"));
  // The answer must carry the id as it came. Strings and integers of any size come back digit
  // for digit; a fraction or an exponent might not, so such an id is refused, not changed.
  if (id.is_number_float())
    return reply(answer_error(nullptr, "invalid request: id " + dump_json(id) + " cannot be kept exactly; use an integer or a string"));
  const auto cmd_it = request.find("cmd");
  if (cmd_it == request.end() || !cmd_it->is_string()) return reply(answer_error(id, "invalid request: cmd must be a string"));
  // This refers into the request, which dispatch_text destroys on return, so the table work queued
  // below takes the name from entry instead.
  const auto& name = cmd_it->get_ref<const std::string&>();
  const auto args_it = request.find("args");
  Json args = (args_it == request.end() || args_it->is_null()) ? Json::object() : *args_it;
  // With facilities present, a prefixed name never reaches the table; an unknown one is refused by
  // Facilities::run.
  if (facilities_ != nullptr && name.starts_with(facility_prefix)) {
    if (!args.is_object()) return reply(answer_error(id, name + ": arguments must be an object"));
    ++outstanding_;
    facilities_->run(name, args, session, post_to_loop_, [this, id, reply = std::move(reply)](CommandResult result) {
      Json answer = result ? answer_ok(id, std::move(*result)) : answer_error(id, result.error());
      --outstanding_;
      reply(std::move(answer));
    });
    return;
  }
  const auto* entry = table_.find(name);
  if (entry == nullptr) return reply(answer_error(id, "unknown command: " + name));
  if (auto checked = check_arguments(*entry->spec, args); !checked) return reply(answer_error(id, checked.error()));

  ++outstanding_;
  auto finish = [this, id, reply = std::move(reply)](CommandResult result) {
    Json answer = result ? answer_ok(id, std::move(*result)) : answer_error(id, result.error());
    // Counted down first, so a reply that reads outstanding() no longer finds its own request
    // there.
    --outstanding_;
    reply(std::move(answer));
  };

  if (entry->spec->kind == CommandKind::sync) {
    post_to_loop_([this, entry, args = std::move(args), finish = std::move(finish)]() mutable {
      try {
        finish(entry->sync_handler(ctx_, args));
      } catch (const std::exception& e) {
        finish(fail(entry->spec->name + " failed: " + e.what()));
      }
    });
    return;
  }
  // Captures nothing because the lambda object is gone once dispatch returns, while the coroutine
  // may still run; parameters live on in the coroutine frame.
  auto run = [](AppContext& ctx, const CommandTable::Entry* entry, Json args,
                auto finish) -> boost::asio::awaitable<void> {
    // Remains the answer when the handler throws something not derived from std::exception.
    CommandResult result = fail(entry->spec->name + " failed");
    try {
      result = co_await entry->async_handler(ctx, std::move(args));
    } catch (const std::exception& e) {
      result = fail(entry->spec->name + " failed: " + e.what());
    } catch (...) {
    }
    finish(std::move(result));
  };
  boost::asio::co_spawn(ctx_.runtime.workers(), run(ctx_, entry, std::move(args), std::move(finish)),
                        boost::asio::detached);
}

}  // namespace djt::shell
