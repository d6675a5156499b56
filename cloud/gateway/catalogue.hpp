#pragma once
// What the database says exists in each exposed schema (`public` unless configured): the only
// source of identifiers that reach generated SQL. Reloaded when a request names something it
// does not know yet.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/gateway/db.hpp"

namespace djt::cloud {

struct ForeignKey {
  std::string name, table, ref_table;
  std::vector<std::string> cols, ref_cols;
  // Carried over to a view that shows the key's columns: embeds reach it by the view's name.
  bool through_view = false;
};

struct Table {
  std::string name;
  std::vector<std::string> columns;
  std::map<std::string, std::string> types;
  std::vector<std::string> primary_key;
  std::vector<std::vector<std::string>> uniques;  // primary key, unique constraints and indexes
  // Default expressions as the database prints them (catalogue text, never request text);
  // identity columns read as their sequence's nextval.
  std::map<std::string, std::string> defaults;
  std::string schema = "public";
  bool has(const std::string& c) const { return types.count(c) > 0; }
};

struct Argument {
  std::string name, type;
  bool has_default = false;
};

struct Function {
  std::string name;
  std::vector<Argument> inputs;
  std::vector<Argument> outputs;  // columns of a composite result (OUT and TABLE arguments)
  std::string returns_table;      // the table whose rows it returns, if any
  std::string return_type;
  bool returns_set = false;
  char return_kind = 's';  // 's' scalar, 'c' composite or record, 'v' void
};

struct Snapshot {
  std::string schema = "public";
  std::map<std::string, Table> tables;
  std::vector<ForeignKey> foreign_keys;
  std::multimap<std::string, Function> functions;
  std::chrono::steady_clock::time_point loaded;
  const Table* table(const std::string& n) const {
    auto it = tables.find(n);
    return it == tables.end() ? nullptr : &it->second;
  }
};

class Catalogue {
 public:
  // The first schema is the default profile.
  explicit Catalogue(std::vector<std::string> schemas = {"public"});
  // The default schema's snapshot.
  std::shared_ptr<const Snapshot> current() const;
  // nullptr when `schema` is not exposed.
  std::shared_ptr<const Snapshot> current(const std::string& schema) const;
  const std::vector<std::string>& schemas() const { return schemas_; }
  // Loads fresh snapshots unless the current ones are younger than `min_age`; answers the
  // default schema's.
  std::shared_ptr<const Snapshot> reload(Connection& c, std::chrono::milliseconds min_age = std::chrono::milliseconds(0));

 private:
  const std::vector<std::string> schemas_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Snapshot>> snapshots_;
};

}  // namespace djt::cloud
