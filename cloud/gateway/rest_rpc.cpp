/*
 * Answers a request that calls a database function: it picks the overload whose inputs fit the
 * arguments, writes the call as SQL and returns the result over HTTP. All arguments travel as one
 * JSON text bound to $1, and each is extracted and cast inside the statement. A function returning
 * a set of rows goes through the same planner and executor as a table read; the other kinds get a
 * short statement of their own. When nothing fits, the catalogue is reloaded once before the 404.
 */
#include "cloud/gateway/rest_rpc.hpp"

#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/rest_answer.hpp"
#include "cloud/gateway/rest_query.hpp"
#include "cloud/gateway/rest_sql.hpp"
#include "cloud/gateway/tx.hpp"

namespace djt::cloud::rest {

namespace {

std::string q(const std::string& ident) { return pg_quote_ident(ident); }

// Writes the SQL that reads one argument out of the JSON in `param`. An integer argument `n` with
// $1 gives ($1::json->>'n')::integer, so the value itself stays out of the statement.
std::string arg_expr(const Argument& a, const std::string& param) {
  // Names come from the catalogue; quotes doubled all the same.
  std::string k;
  for (char c : a.name) {
    if (c == '\'') k += '\'';
    k += c;
  }
  const std::string lit = "'" + k + "'";
  // `->` keeps the value as JSON. With `->>` a string such as "abc" would lose its quotes and no
  // longer cast to json.
  if (a.type == "json" || a.type == "jsonb") return "(" + param + "::json->" + lit + ")::" + a.type;
  // json_array_elements_text raises an error on anything but an array, so the type is tested
  // first. The elements are gathered as text and the final cast gives them their type.
  if (a.type.ends_with("[]"))
    return "(case when json_typeof(" + param + "::json->" + lit + ") = 'array' then (select array_agg(_x) from "
           "json_array_elements_text(" + param + "::json->" + lit + ") _x) end)::" + a.type;
  return "(" + param + "::json->>" + lit + ")::" + a.type;
}

}  // namespace

// A coroutine that keeps its reference parameters as references, so the caller must keep all of
// them alive until it finishes. Bad input is thrown as RestError, while a missing function or a
// database error is returned as a response.
asio::awaitable<Response> call_rpc(App& app, const Caller& caller, Request& req, const std::string& name,
                                   const std::string& schema) {
  const bool get = req.method == http::verb::get || req.method == http::verb::head;
  // These keys shape the result, so on a GET they don't rule out a function that has no such
  // argument. They are also left out of the key list in the 404.
  static const std::vector<std::string> reserved = {"select", "order", "limit", "offset", "columns", "on_conflict", "or", "and",
                                                    "not.or", "not.and"};
  Json body_args;
  if (!get) {
    // An empty body means a call without arguments. Valid JSON that isn't an object is refused,
    // since arguments are matched by name.
    body_args = req.body.empty() ? Json::object() : parse_json_standard(req.body);
    if (body_args.is_discarded() || !body_args.is_object()) throw RestError(400, "PGRST102", "Empty or invalid json");
  }
  const Prefer prefer = parse_prefer(req.header("prefer"));
  // The second pass exists for a function created after the catalogue was loaded: the first miss
  // reloads it and tries again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // `match` and `rows_of` can point into this snapshot, so it has to outlive their use in this
    // pass.
    auto snap = app.catalogue->current(schema);
    const Function* match = nullptr;
    Json args;
    // Overloads share a name, so each one is tried against the arguments.
    auto [lo, hi] = snap->functions.equal_range(name);
    for (auto it = lo; it != hi; ++it) {
      const auto& f = it->second;
      const auto is_input = [&](const std::string& k) {
        return std::any_of(f.inputs.begin(), f.inputs.end(), [&](const Argument& x) { return x.name == k; });
      };
      Json candidate = Json::object();
      bool ok = true;
      if (get) {
        // On a GET, parameters naming an argument are arguments; the rest filter the result.
        for (const auto& [k, v] : req.query)
          if (is_input(k)) candidate[k] = v;
          else if (std::find(reserved.begin(), reserved.end(), k) == reserved.end() && !f.returns_set) ok = false;
      } else {
        candidate = body_args;
        // In a body every key must be an input; one unknown key rules the overload out.
        for (auto a = candidate.begin(); a != candidate.end() && ok; ++a) ok = is_input(a.key());
      }
      for (const auto& x : f.inputs)
        if (ok && !x.has_default && !candidate.contains(x.name)) ok = false;
      // The overload using the most arguments wins, and the first found wins a tie. With a=1 and
      // b=2 on a GET, a set-returning f(a) fits with one argument, but f(a, b) fits with two and
      // replaces it. The `!match` test lets a call without arguments match, as its size of 0 is
      // never greater than 0.
      if (ok && (!match || candidate.size() > args.size())) {
        match = &f;
        args = candidate;
      }
    }
    if (!match) {
      if (attempt == 0) {
        co_await app.with_db([&](Connection& c) { return app.catalogue->reload(c, std::chrono::milliseconds(500)); });
        continue;
      }
      std::string keys;
      if (get) {
        for (const auto& [k, v] : req.query)
          if (std::find(reserved.begin(), reserved.end(), k) == reserved.end()) keys += (keys.empty() ? "" : ", ") + k;
      } else {
        for (auto a = body_args.begin(); a != body_args.end(); ++a) keys += (keys.empty() ? "" : ", ") + a.key();
      }
      co_return json_response(
          404, {{"code", "PGRST202"},
                {"details", "Searched for the function " + schema + "." + name + " with parameters " + keys +
                                " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."},
                {"hint", nullptr},
                {"message", "Could not find the function " + schema + "." + name + "(" + keys + ") in the schema cache"}});
    }
    const Function f = *match;
    std::string call = q(schema) + "." + q(f.name) + "(";
    bool first = true;
    for (const auto& a : f.inputs) {
      // An argument that wasn't sent is left out so that its default applies. That works because
      // the call uses named notation, "a" => ..., and not positions.
      if (!args.contains(a.name)) continue;
      call += (first ? "" : ", ") + q(a.name) + " => " + arg_expr(a, "$1");
      first = false;
    }
    call += ")";
    const std::string body = args.dump();
    // Without arguments the call holds no $1, and PostgreSQL refuses more bound values than a
    // statement has parameters.
    const bool uses_body = call.find("$1") != std::string::npos;
    const auto settings = tx_settings(caller.role, caller.claims, req.method_text, req.path);

    // A set of rows is read like a table: select, filters, order, limit and counts apply.
    const Table* rows_of = f.returns_table.empty() ? nullptr : snap->table(f.returns_table);
    // Declared outside the `if` because `rows_of` may point to it until the plan has been built.
    Table result;
    // A function that declares its own output columns has no table behind it, so one is made up
    // from them for the planner.
    if (!rows_of && f.returns_set && f.return_kind == 'c' && !f.outputs.empty()) {
      result.name = f.name;
      result.schema = schema;
      for (const auto& o : f.outputs) {
        result.columns.push_back(o.name);
        result.types[o.name] = o.type;
      }
      rows_of = &result;
    }
    if (rows_of && f.returns_set) {
      Plan plan;
      // The body has to be the first parameter, because the text of the call already refers to it
      // as $1.
      if (uses_body) plan.params.push_back(body);
      std::vector<std::string> skip;
      // On a GET the arguments share the query string with the filters. Their names are skipped so
      // that an argument isn't applied again as a filter on the result.
      for (const auto& a : f.inputs) skip.push_back(a.name);
      if (!get) skip.clear();
      try {
        plan = plan_read_from(*snap, Source{rows_of, call}, req, std::move(plan), get ? skip : std::vector<std::string>{});
      } catch (const UnknownName&) {
        throw RestError(400, "PGRST200", "Could not find a relationship in the schema cache");
      }
      plan.rollback = prefer.rollback;
      plan.max_affected = prefer.max_affected;
      // One object asked of a call that answers several rows: whatever it changed goes.
      plan.single = wants_object(req);
      plan.applied = prefer.applied();
      const Accept accept = parse_accept(req);
      // An execution plan is given only to the service role; others get the same kind of refusal
      // as for an unsupported media type.
      if (!accept.plan.empty() && caller.role != "service_role")
        throw RestError(406, "PGRST107", "None of these media types are available: " + req.header("accept"));
      Outcome out = co_await app.with_db([&](Connection& c) { return execute(c, settings, plan, accept); });
      co_return plan_answer(req, plan, accept, out, false, caller.role == "anon");
    }

    std::string sql;
    // A void result has nothing to show, so a null text column follows it and becomes the column
    // read below.
    if (f.return_kind == 'v') sql = "select " + call + ", null::text";
    else if (f.returns_set && f.return_kind == 'c') sql = "select coalesce(json_agg(_f), '[]'::json)::text from " + call + " _f";
    else if (f.returns_set) sql = "select coalesce(json_agg(_f._v), '[]'::json)::text from " + call + " as _f(_v)";
    else if (f.return_kind == 'c') sql = "select to_json(_f)::text from " + call + " _f";
    else sql = "select to_json(" + call + ")::text";
    const Params params = uses_body ? Params{body} : Params{};
    auto result_text = co_await app.with_db([&](Connection& c) -> std::variant<std::string, DbError> {
      try {
        std::string out;
        const auto take = [&](const Result& r) {
          // Takes the last column of the first row, which is the JSON text in each form above. No
          // row or an SQL null becomes the JSON text null, so the body stays valid JSON.
          out = r.rows() && !r.null(0, r.cols() - 1) ? r.get(0, r.cols() - 1) : "null";
        };
        if (prefer.rollback) {
          // tx=rollback: the call runs and its changes go.
          c.begin(settings);
          take(c.run(sql, params));
          c.reset_transaction();
        } else {
          take(c.transact(settings, sql, params));
        }
        if (f.return_kind == 'v') out = "";
        return out;
      } catch (const DbException& e) {
        // Ends the failed transaction before the connection is handed back. The error travels out
        // as a value and becomes a response outside the database callback.
        c.reset_transaction();
        return e.error;
      }
    });
    if (auto* e = std::get_if<DbError>(&result_text)) co_return db_error_response(*e, caller.role == "anon");
    const auto& text = std::get<std::string>(result_text);
    if (f.return_kind == 'v') {
      Response r;
      r.status = 204;
      if (prefer.rollback) r.header("Preference-Applied", "tx=rollback");
      co_return r;
    }
    if (wants_object(req) && f.returns_set) co_return rows_answer(req, 200, text, 0, std::nullopt);
    Response r = json_text_response(200, text);
    if (prefer.rollback) r.header("Preference-Applied", "tx=rollback");
    co_return r;
  }
  // Not reached: the first pass can only continue after a reload, and the second returns or
  // throws.
  co_return json_response(500, {{"message", "unreachable"}});
}

}  // namespace djt::cloud::rest
