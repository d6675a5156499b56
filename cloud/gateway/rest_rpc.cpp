#include "cloud/gateway/rest_rpc.hpp"

#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/rest_answer.hpp"
#include "cloud/gateway/rest_query.hpp"
#include "cloud/gateway/rest_sql.hpp"
#include "cloud/gateway/tx.hpp"

namespace djt::cloud::rest {

namespace {

std::string q(const std::string& ident) { return pg_quote_ident(ident); }

std::string arg_expr(const Argument& a, const std::string& param) {
  // Names come from the catalogue; quotes doubled all the same.
  std::string k;
  for (char c : a.name) {
    if (c == '\'') k += '\'';
    k += c;
  }
  const std::string lit = "'" + k + "'";
  if (a.type == "json" || a.type == "jsonb") return "(" + param + "::json->" + lit + ")::" + a.type;
  if (a.type.ends_with("[]"))
    return "(case when json_typeof(" + param + "::json->" + lit + ") = 'array' then (select array_agg(_x) from "
           "json_array_elements_text(" + param + "::json->" + lit + ") _x) end)::" + a.type;
  return "(" + param + "::json->>" + lit + ")::" + a.type;
}

}  // namespace

asio::awaitable<Response> call_rpc(App& app, const Caller& caller, Request& req, const std::string& name) {
  Json args;
  if (req.method == http::verb::get || req.method == http::verb::head) {
    args = Json::object();
    for (const auto& [k, v] : req.query)
      if (k != "select" && k != "order" && k != "limit" && k != "offset") args[k] = v;
  } else {
    args = req.body.empty() ? Json::object() : parse_json_standard(req.body);
    if (args.is_discarded() || !args.is_object()) throw RestError(400, "PGRST102", "Empty or invalid json");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto snap = app.catalogue->current();
    const Function* match = nullptr;
    auto [lo, hi] = snap->functions.equal_range(name);
    for (auto it = lo; it != hi; ++it) {
      const auto& f = it->second;
      bool ok = true;
      for (auto a = args.begin(); a != args.end() && ok; ++a)
        ok = std::any_of(f.inputs.begin(), f.inputs.end(), [&](const Argument& x) { return x.name == a.key(); });
      for (const auto& x : f.inputs)
        if (ok && !x.has_default && !args.contains(x.name)) ok = false;
      if (ok) match = &f;
    }
    if (!match) {
      if (attempt == 0) {
        co_await app.with_db([&](Connection& c) { return app.catalogue->reload(c, std::chrono::milliseconds(500)); });
        continue;
      }
      std::string keys;
      for (auto a = args.begin(); a != args.end(); ++a) keys += (keys.empty() ? "" : ", ") + a.key();
      co_return json_response(
          404, {{"code", "PGRST202"},
                {"details", "Searched for the function public." + name + " with parameters " + keys +
                                " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."},
                {"hint", nullptr},
                {"message", "Could not find the function public." + name + "(" + keys + ") in the schema cache"}});
    }
    const Function f = *match;
    std::string call = "public." + q(f.name) + "(";
    bool first = true;
    for (const auto& a : f.inputs) {
      if (!args.contains(a.name)) continue;
      call += (first ? "" : ", ") + q(a.name) + " => " + arg_expr(a, "$1");
      first = false;
    }
    call += ")";
    std::string sql;
    if (f.return_kind == 'v') sql = "select " + call + ", null::text";
    else if (f.returns_set && f.return_kind == 'c') sql = "select coalesce(json_agg(_f), '[]'::json)::text from " + call + " _f";
    else if (f.returns_set) sql = "select coalesce(json_agg(_f._v), '[]'::json)::text from " + call + " as _f(_v)";
    else if (f.return_kind == 'c') sql = "select to_json(_f)::text from " + call + " _f";
    else sql = "select to_json(" + call + ")::text";
    const std::string body = args.dump();
    const bool uses_body = call.find("$1") != std::string::npos;
    const auto settings = tx_settings(caller.role, caller.claims, req.method_text, req.path);
    auto result = co_await app.with_db([&](Connection& c) -> std::variant<std::string, DbError> {
      try {
        auto r = c.transact(settings, sql, uses_body ? Params{body} : Params{});
        std::string out = r.rows() && !r.null(0, r.cols() - 1) ? r.get(0, r.cols() - 1) : "null";
        if (f.return_kind == 'v') out = "";
        return out;
      } catch (const DbException& e) {
        return e.error;
      }
    });
    if (auto* e = std::get_if<DbError>(&result)) co_return db_error_response(*e, caller.role == "anon");
    const auto& text = std::get<std::string>(result);
    if (f.return_kind == 'v') {
      Response r;
      r.status = 204;
      co_return r;
    }
    if (wants_object(req) && f.returns_set) co_return rows_answer(req, 200, text, 0, std::nullopt);
    co_return json_text_response(200, text);
  }
  co_return json_response(500, {{"message", "unreachable"}});
}

}  // namespace djt::cloud::rest
