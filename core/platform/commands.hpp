#pragma once
// Handler registration for the command table. Each subsystem registers its handlers in its
// own `register_*_commands`; the table (shell/command_table) owns names, kinds and argument
// rules, and decodes arguments before any handler runs.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>

#include "platform/app_context.hpp"
#include "platform/expected.hpp"
#include "platform/json.hpp"

namespace djt {

using CommandResult = Expected<Json>;
// `args` is the request's argument object, already checked against the command's rules.
using SyncHandler = std::function<CommandResult(AppContext& ctx, const Json& args)>;
using AsyncHandler = std::function<boost::asio::awaitable<CommandResult>(AppContext& ctx, Json args)>;

class HandlerRegistry {
 public:
  virtual ~HandlerRegistry() = default;
  // Throws std::logic_error for a name that is not in the table or of the other kind.
  virtual void sync(const std::string& name, SyncHandler handler) = 0;
  virtual void async(const std::string& name, AsyncHandler handler) = 0;
};

}  // namespace djt
