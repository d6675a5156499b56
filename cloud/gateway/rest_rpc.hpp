#pragma once
// /rest/v1/rpc/NAME: a call of a procedure of an exposed schema, its arguments matched by name
// against the catalogue and passed as one bound JSON parameter. A set of rows is read like a
// table (select, filters, order, limit, counts).
#include <string>

#include "cloud/gateway/app.hpp"

namespace djt::cloud::rest {

[[nodiscard]] asio::awaitable<Response> call_rpc(App& app, const Caller& caller, Request& req, const std::string& name,
                                                 const std::string& schema);

}  // namespace djt::cloud::rest
