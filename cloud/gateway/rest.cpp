// The PostgREST subset that supabase-js speaks (/rest/v1): the grammar is rest_query, the
// SQL rest_sql, procedure calls rest_rpc, the shape of answers rest_answer.
#include "cloud/gateway/rest.hpp"

#include <algorithm>

#include "cloud/gateway/app.hpp"
#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/rest_answer.hpp"
#include "cloud/gateway/rest_query.hpp"
#include "cloud/gateway/rest_rpc.hpp"
#include "cloud/gateway/rest_sql.hpp"
#include "cloud/gateway/tx.hpp"

namespace djt::cloud {

using namespace rest;

// Plans a table request without running it and reports failures as a status and body instead of
// throwing, so the SQL and parameter count can be looked at without a database. Methods other than
// GET and HEAD are planned as writes; there is no 405 here as in handle_rest.
RestPlan plan_table_request(const Snapshot& s, const std::string& table, const Request& req) {
  RestPlan out;
  try {
    const Table& t = need_table(s, table);
    const bool read = req.method == http::verb::get || req.method == http::verb::head;
    Plan plan = read ? plan_read(s, t, req) : plan_write(s, t, req);
    out.sql = std::move(plan.sql);
    out.params = plan.params.size();
  } catch (const RestError& e) {
    out.status = e.status;
    out.error = e.body;
  } catch (const UnknownName&) {
    out.status = 404;
    out.error = {{"code", "PGRST205"}, {"message", "Could not find the table 'public." + table + "' in the schema cache"}};
  }
  return out;
}

// Answers one /rest/v1 request: authorize, choose the schema, then either pass a procedure call on
// or plan the table request and execute it in the caller's identity. Callers must route only paths
// that start with "/rest/v1/", since the prefix is cut off by length: "/rest/v1/items" leaves
// "items".
asio::awaitable<Response> handle_rest(App& app, Request& req) {
  Caller caller;
  if (auto denied = authorize(app, req, caller)) co_return *denied;
  std::string rest = req.path.substr(std::string("/rest/v1/").size());
  // The schema: Accept-Profile for reads, Content-Profile for writes, else the first exposed.
  const auto& exposed = app.catalogue->schemas();
  const bool reading = req.method == http::verb::get || req.method == http::verb::head;
  // Needs at least one exposed schema; front() on an empty list is undefined.
  std::string schema = exposed.front();
  for (auto h : {"accept-profile", "content-profile"}) {
    const auto profile = req.header(h);
    if (profile.empty()) continue;
    if (std::find(exposed.begin(), exposed.end(), profile) == exposed.end()) {
      std::string list;
      for (const auto& e : exposed) list += (list.empty() ? "" : ", ") + e;
      co_return json_response(406, {{"code", "PGRST106"},
                                    {"details", nullptr},
                                    {"hint", nullptr},
                                    {"message", "The schema must be one of the following: " + list}});
    }
    // Both headers are checked against the exposed list, but only the one that fits the method
    // takes effect: on a GET, a valid Content-Profile is ignored and an unknown one still gives
    // 406.
    if ((std::string(h) == "accept-profile") == reading) schema = profile;
  }
  try {
    // Must come before the slash test below, which would reject "rpc/name" as an invalid path.
    if (rest.rfind("rpc/", 0) == 0) co_return co_await call_rpc(app, caller, req, rest.substr(4), schema);
    if (rest.empty() || rest.find('/') != std::string::npos)
      co_return json_response(404, {{"code", "PGRST125"}, {"details", nullptr}, {"hint", nullptr}, {"message", "Invalid path specified in request URL"}});
    const bool read = req.method == http::verb::get || req.method == http::verb::head;
    const bool write = req.method == http::verb::post || req.method == http::verb::patch ||
                       req.method == http::verb::delete_ || req.method == http::verb::put;
    if (!read && !write) co_return json_response(405, {{"message", "method not allowed"}});
    // At most two passes: the first may end in a catalogue reload, the second plans against the
    // fresh snapshot and reports what is still unknown.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto snap = app.catalogue->current(schema);
      Plan plan;
      // A flag, because C++ does not allow co_await inside a catch handler; the reload has to wait
      // until the handler is left.
      bool reload = false;
      try {
        const Table& t = need_table(*snap, rest);
        plan = read ? plan_read(*snap, t, req) : plan_write(*snap, t, req);
      } catch (const UnknownName&) {
        if (attempt != 0)
          co_return json_response(404, {{"code", "PGRST205"},
                                        {"details", nullptr},
                                        {"hint", nullptr},
                                        {"message", "Could not find the table '" + schema + "." + rest + "' in the schema cache"}});
        reload = true;
      } catch (const RestError& e) {
        // A name the snapshot does not know may be new: look once more.
        if (attempt != 0 || (e.body["code"] != "42703" && e.body["code"] != "PGRST204" && e.body["code"] != "PGRST200"))
          throw;
        // Reached on the first pass for the three codes above only; other errors, and these on the
        // second pass, go to the outer handler as the answer.
        reload = true;
      }
      if (reload) {
        co_await app.with_db([&](Connection& c) { return app.catalogue->reload(c, std::chrono::milliseconds(500)); });
        continue;
      }
      const Accept accept = parse_accept(req);
      // Plans are for the service role only: they show what the policies hide.
      if (!accept.plan.empty() && caller.role != "service_role")
        co_return json_response(406, {{"code", "PGRST107"},
                                      {"details", nullptr},
                                      {"hint", nullptr},
                                      {"message", "None of these media types are available: " + req.header("accept")}});
      const auto settings = tx_settings(caller.role, caller.claims, req.method_text, req.path);
      // Plan, settings and accept are captured by reference, which holds because this coroutine
      // keeps them in its frame until the awaited work is done.
      Outcome out = co_await app.with_db([&](Connection& c) { return execute(c, settings, plan, accept); });
      co_return plan_answer(req, plan, accept, out, write, caller.role == "anon");
    }
  } catch (const RestError& e) {
    co_return json_response(e.status, e.body);
  }
  // The second pass never sets reload, so the loop always returns or throws before this point; the
  // line gives the coroutine a value on its formal last path.
  co_return json_response(500, {{"message", "unreachable"}});
}

}  // namespace djt::cloud
