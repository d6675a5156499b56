#pragma once
// What the database says exists in schema public: the only source of identifiers that
// reach generated SQL. Reloaded when a request names something it does not know yet.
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
};

struct Table {
  std::string schema = "public";
  std::string name;
  std::vector<std::string> columns;
  std::map<std::string, std::string> types;
  std::vector<std::string> primary_key;
  std::vector<std::vector<std::string>> uniques;  // primary key, unique constraints and indexes
  // Default expressions as the database prints them (catalogue text, never request text);
  // identity columns read as their sequence's nextval.
  std::map<std::string, std::string> defaults;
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
  std::shared_ptr<const Snapshot> current() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  // Loads a fresh snapshot unless the current one is younger than `min_age`.
  std::shared_ptr<const Snapshot> reload(Connection& c, std::chrono::milliseconds min_age = std::chrono::milliseconds(0));

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<Snapshot>();
};

}  // namespace djt::cloud
