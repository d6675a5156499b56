#pragma once
// The peer-to-peer command handlers, one file each.
#include <memory>

#include "platform/commands.hpp"

namespace djt::p2p {

class P2pService;
struct P2pState;

boost::asio::awaitable<CommandResult> p2p_start(AppContext& ctx, Json args);
boost::asio::awaitable<CommandResult> p2p_share_file(AppContext& ctx, Json args);
boost::asio::awaitable<CommandResult> p2p_download_file(AppContext& ctx, Json args);
boost::asio::awaitable<CommandResult> p2p_cancel_download(AppContext& ctx, Json args);

// The running node, or nothing: the service lock is held only while the pointer is copied.
boost::asio::awaitable<std::shared_ptr<P2pService>> running_service(P2pState& state);

}  // namespace djt::p2p
