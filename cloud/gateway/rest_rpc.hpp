#pragma once
// /rest/v1/rpc/NAME: a call of a procedure of schema public, its arguments matched by name
// against the catalogue and passed as one bound JSON parameter.
#include <string>

#include "cloud/gateway/app.hpp"

namespace djt::cloud::rest {

[[nodiscard]] asio::awaitable<Response> call_rpc(App& app, const Caller& caller, Request& req, const std::string& name);

}  // namespace djt::cloud::rest
