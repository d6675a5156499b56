/*
 * Reads PostgreSQL's system catalogues into one `Snapshot` per schema and shares those snapshots
 * between threads. `load` fills a snapshot in steps that build on each other: columns create the
 * tables, then keys, defaults and foreign keys are attached, then views inherit keys from their
 * base tables, and functions come last. `Catalogue` guards only its map of pointers with the
 * mutex. `reload` builds new snapshots and swaps the whole map, so a reader holding an older
 * snapshot keeps a consistent picture.
 */
#include "cloud/gateway/catalogue.hpp"

#include <algorithm>
#include <set>

#include "platform/json.hpp"

namespace djt::cloud {

namespace {

std::shared_ptr<Snapshot> load(Connection& c, const std::string& schema) {
  auto s = std::make_shared<Snapshot>();
  s->schema = schema;
  const Params in{schema};
  // Positive `attnum` leaves out system columns such as ctid, and dropped columns keep a row in
  // pg_attribute, so they are filtered too. Sorting by `attnum` gives `columns` the table's own
  // column order.
  auto cols = c.run(
      "select c.relname, a.attname, format_type(a.atttypid, a.atttypmod) "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "join pg_attribute a on a.attrelid = c.oid "
      "where n.nspname = $1 and c.relkind in ('r','v','m','p','f') and a.attnum > 0 and not a.attisdropped "
      "order by c.relname, a.attnum", in);
  for (int i = 0; i < cols.rows(); ++i) {
    // The first row of a relation creates its entry and later rows extend it. A relation without
    // columns yields no row and so no entry.
    auto& t = s->tables[cols.get(i, 0)];
    t.name = cols.get(i, 0);
    t.schema = schema;
    t.columns.push_back(cols.get(i, 1));
    t.types[cols.get(i, 1)] = cols.get(i, 2);
  }
  // Sorted by position within the index, not the table: a key declared as (b, a) stays b, a even
  // when column a comes first in the table.
  auto pks = c.run(
      "select c.relname, a.attname from pg_index i join pg_class c on c.oid = i.indrelid "
      "join pg_namespace n on n.oid = c.relnamespace "
      "join pg_attribute a on a.attrelid = c.oid and a.attnum = any(i.indkey) "
      "where i.indisprimary and n.nspname = $1 order by c.relname, array_position(i.indkey, a.attnum)", in);
  for (int i = 0; i < pks.rows(); ++i) s->tables[pks.get(i, 0)].primary_key.push_back(pks.get(i, 1));
  // Partial and expression indexes are left out because they don't make the plain columns unique
  // across all rows. Primary keys are unique indexes too, so they appear here as well.
  auto uniques = c.run(
      "select c.relname, to_json(array(select a.attname from unnest(i.indkey) k(n) "
      "  join pg_attribute a on a.attrelid = c.oid and a.attnum = k.n))::text "
      "from pg_index i join pg_class c on c.oid = i.indrelid join pg_namespace n on n.oid = c.relnamespace "
      "where i.indisunique and i.indpred is null and i.indexprs is null and n.nspname = $1", in);
  for (int i = 0; i < uniques.rows(); ++i) {
    std::vector<std::string> cols;
    for (auto& v : parse_db_json(uniques.get(i, 1))) cols.push_back(v);
    if (auto it = s->tables.find(uniques.get(i, 0)); it != s->tables.end()) it->second.uniques.push_back(std::move(cols));
  }
  // Identity columns have no pg_attrdef row, so the coalesce builds a `nextval` call on their
  // sequence. Generated columns are skipped: their pg_attrdef entry is the generation expression,
  // not a default.
  auto defaults = c.run(
      "select c.relname, a.attname, coalesce(pg_get_expr(d.adbin, d.adrelid), "
      "  case when a.attidentity <> '' then format('nextval(%L::regclass)', "
      "    pg_get_serial_sequence(format('%I.%I', n.nspname, c.relname), a.attname)) end) "
      "from pg_attribute a join pg_class c on c.oid = a.attrelid join pg_namespace n on n.oid = c.relnamespace "
      "left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum "
      "where n.nspname = $1 and c.relkind in ('r','p','v','f') and a.attnum > 0 and not a.attisdropped "
      "and a.attgenerated = '' and (d.adbin is not null or a.attidentity <> '')", in);
  for (int i = 0; i < defaults.rows(); ++i)
    if (auto it = s->tables.find(defaults.get(i, 0)); it != s->tables.end() && !defaults.null(i, 2))
      it->second.defaults[defaults.get(i, 1)] = defaults.get(i, 2);
  // Ordinality keeps both column lists in constraint order, so `cols[i]` refers to `ref_cols[i]`.
  // Both tables must be in this schema; a key that crosses into another one is not recorded.
  auto fks = c.run(
      "select con.conname, c1.relname, c2.relname, "
      "to_json(array(select a.attname from unnest(con.conkey) with ordinality k(n, o) "
      "  join pg_attribute a on a.attrelid = con.conrelid and a.attnum = k.n order by k.o))::text, "
      "to_json(array(select a.attname from unnest(con.confkey) with ordinality k(n, o) "
      "  join pg_attribute a on a.attrelid = con.confrelid and a.attnum = k.n order by k.o))::text "
      "from pg_constraint con join pg_class c1 on c1.oid = con.conrelid join pg_class c2 on c2.oid = con.confrelid "
      "join pg_namespace n1 on n1.oid = c1.relnamespace join pg_namespace n2 on n2.oid = c2.relnamespace "
      "where con.contype = 'f' and n1.nspname = $1 and n2.nspname = $1 order by con.conname", in);
  for (int i = 0; i < fks.rows(); ++i) {
    ForeignKey fk{fks.get(i, 0), fks.get(i, 1), fks.get(i, 2), {}, {}};
    for (auto& v : parse_db_json(fks.get(i, 3))) fk.cols.push_back(v);
    for (auto& v : parse_db_json(fks.get(i, 4))) fk.ref_cols.push_back(v);
    s->foreign_keys.push_back(std::move(fk));
  }
  // A view that shows a table's key columns under their own names carries the table's keys,
  // both ways, so that embeds work through it.
  auto uses = c.run(
      "select distinct v.relname, t.relname, a.attname from pg_class v "
      "join pg_namespace vn on vn.oid = v.relnamespace join pg_rewrite r on r.ev_class = v.oid "
      "join pg_depend d on d.objid = r.oid and d.classid = 'pg_rewrite'::regclass "
      "  and d.refclassid = 'pg_class'::regclass and d.refobjsubid > 0 "
      "join pg_class t on t.oid = d.refobjid join pg_namespace tn on tn.oid = t.relnamespace "
      "join pg_attribute a on a.attrelid = t.oid and a.attnum = d.refobjsubid "
      "where vn.nspname = $1 and tn.nspname = $1 and v.relkind in ('v','m') and t.oid <> v.oid and t.relkind <> 'v'", in);
  std::map<std::string, std::map<std::string, std::set<std::string>>> shown;  // base -> view -> columns
  for (int i = 0; i < uses.rows(); ++i) {
    const auto& view = uses.get(i, 0);
    auto vt = s->tables.find(view);
    // The dependency only says that the view uses the column, so the view must also have a column
    // of that name. With `select id as user_id`, the base column id doesn't count as shown.
    if (vt != s->tables.end() && vt->second.has(uses.get(i, 2))) shown[uses.get(i, 1)][view].insert(uses.get(i, 2));
  }
  // Gives the table itself first, then the views that show every one of `cols`; a view with only
  // part of a composite key is left out.
  const auto views_of = [&](const std::string& table, const std::vector<std::string>& cols) {
    std::vector<std::string> out{table};
    if (auto it = shown.find(table); it != shown.end())
      for (const auto& [view, have] : it->second)
        if (std::all_of(cols.begin(), cols.end(), [&](const std::string& col) { return have.count(col) > 0; })) out.push_back(view);
    return out;
  };
  // Fixed before the loop, which appends to the same vector; otherwise the copies would be
  // expanded in turn.
  const std::size_t base_keys = s->foreign_keys.size();
  for (std::size_t k = 0; k < base_keys && !shown.empty(); ++k) {
    // Taken by value: `push_back` below may reallocate the vector and leave a reference dangling.
    const ForeignKey fk = s->foreign_keys[k];
    // Pairs every source with every target. If orders refers to customers and each has one view
    // showing the key columns, that makes 2 x 2 = 4 pairs; the original is skipped and three
    // copies are added.
    for (const auto& from : views_of(fk.table, fk.cols))
      for (const auto& to : views_of(fk.ref_table, fk.ref_cols))
        if (from != fk.table || to != fk.ref_table) {
          ForeignKey copy = fk;
          copy.table = from;
          copy.ref_table = to;
          copy.through_view = true;
          s->foreign_keys.push_back(std::move(copy));
        }
  }
  // A view showing its table's whole primary key has that key.
  for (const auto& [base, views] : shown) {
    // Bases come in name order and a view that already has a key keeps it, so a view showing the
    // keys of two tables gets that of the name sorting first.
    const Table* bt = s->table(base);
    if (!bt || bt->primary_key.empty()) continue;
    for (const auto& [view, have] : views)
      if (std::all_of(bt->primary_key.begin(), bt->primary_key.end(), [&](const std::string& col) { return have.count(col) > 0; }) &&
          s->tables[view].primary_key.empty())
        s->tables[view].primary_key = bt->primary_key;
  }
  // `prokind` 'f' leaves out procedures, aggregates and window functions. PostgreSQL stores null
  // in `proallargtypes` and `proargmodes` when all arguments are plain inputs, hence the fallbacks
  // to `proargtypes` and an empty list.
  auto fns = c.run(
      "select p.proname, p.proretset, t.typtype, format_type(p.prorettype, null), "
      "coalesce(to_json(p.proargnames), '[]')::text, coalesce(to_json(p.proargmodes::text[]), '[]')::text, "
      "to_json(array(select format_type(x, null) from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) "
      "  with ordinality u(x, o) order by o))::text, p.pronargdefaults, p.pronargs, "
      "(select r.relname from pg_class r join pg_namespace rn on rn.oid = r.relnamespace "
      "  where r.oid = t.typrelid and rn.nspname = $1 and r.relkind in ('r','v','m','p','f')) "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_type t on t.oid = p.prorettype "
      "where n.nspname = $1 and p.prokind = 'f'", in);
  for (int i = 0; i < fns.rows(); ++i) {
    Function f;
    f.name = fns.get(i, 0);
    f.returns_set = fns.get(i, 1) == "t";
    const auto typtype = fns.get(i, 2);
    const auto rettype = fns.get(i, 3);
    // void and record are pseudo-types, not `typtype` 'c', so they are recognised by name.
    if (rettype == "void") f.return_kind = 'v';
    else if (typtype == "c" || rettype == "record") f.return_kind = 'c';
    else f.return_kind = 's';
    const Json names = parse_db_json(fns.get(i, 4));
    const Json modes = parse_db_json(fns.get(i, 5));
    const Json types = parse_db_json(fns.get(i, 6));
    const int ndefaults = std::stoi(fns.get(i, 7));
    f.return_type = rettype;
    if (!fns.null(i, 9)) f.returns_table = fns.get(i, 9);
    for (std::size_t k = 0; k < types.size(); ++k) {
      // No modes means that every argument is an input. Otherwise "b" (INOUT) goes into both
      // lists, "o" and "t" only into outputs, and "i" and "v" (VARIADIC) only into inputs.
      const std::string mode = modes.empty() ? "i" : modes[k].get<std::string>();
      Argument a;
      a.name = k < names.size() ? names[k].get<std::string>() : "";
      a.type = types[k];
      if (mode == "o" || mode == "t" || mode == "b") f.outputs.push_back(a);
      if (mode != "i" && mode != "b" && mode != "v") continue;
      f.inputs.push_back(a);
    }
    // PostgreSQL allows defaults only on the trailing inputs, so marking runs backwards: with
    // three inputs and two defaults, indexes 2 and 1 are marked.
    for (int k = 0; k < ndefaults && k < static_cast<int>(f.inputs.size()); ++k)
      f.inputs[f.inputs.size() - 1 - static_cast<std::size_t>(k)].has_default = true;
    // The multimap keeps overloads side by side under one name.
    s->functions.emplace(f.name, std::move(f));
  }
  s->loaded = std::chrono::steady_clock::now();
  return s;
}

}  // namespace

// An empty list falls back to public, so `schemas_.front()` is valid everywhere. The empty
// snapshots let `current` return a non-null pointer for each listed schema before the first
// `reload`.
Catalogue::Catalogue(std::vector<std::string> schemas) : schemas_(schemas.empty() ? std::vector<std::string>{"public"} : schemas) {
  for (const auto& name : schemas_) {
    auto empty = std::make_shared<Snapshot>();
    empty->schema = name;
    snapshots_[name] = empty;
  }
}

std::shared_ptr<const Snapshot> Catalogue::current() const { return current(schemas_.front()); }

std::shared_ptr<const Snapshot> Catalogue::current(const std::string& schema) const {
  // The lock covers just the lookup and the pointer copy; the returned `shared_ptr` keeps the
  // snapshot alive after a swap.
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(schema);
  return it == snapshots_.end() ? nullptr : it->second;
}

std::shared_ptr<const Snapshot> Catalogue::reload(Connection& c, std::chrono::milliseconds min_age) {
  {
    std::lock_guard lock(mutex_);
    const auto& first = snapshots_.at(schemas_.front());
    // The constructor's placeholder has no tables, so it never passes as fresh. The first schema's
    // age stands for all, since they are replaced together. With a `min_age` of 5000 ms, a
    // snapshot loaded 2000 ms ago is returned as is; with 0 the queries run again.
    if (!first->tables.empty() && std::chrono::steady_clock::now() - first->loaded < min_age) return first;
  }
  std::map<std::string, std::shared_ptr<const Snapshot>> fresh;
  // Runs without the lock, so `current` doesn't wait for the database. Should a load throw, the
  // old snapshots stay in place.
  for (const auto& name : schemas_) fresh[name] = load(c, name);
  std::lock_guard lock(mutex_);
  snapshots_ = std::move(fresh);
  return snapshots_.at(schemas_.front());
}

}  // namespace djt::cloud
