#pragma once
// One database transaction as a given API role with the caller's claims set, as the
// database's access rules expect them.
#include "cloud/gateway/db.hpp"
#include "platform/json_input.hpp"

namespace djt::cloud {

// `role` must be one of the fixed API roles; it is never taken from request text unchecked.
inline TxSettings tx_settings(const std::string& role, const Json& claims, std::string method = {},
                              std::string path = {}) {
  TxSettings s;
  s.role = role == "service_role" ? "service_role" : role == "authenticated" ? "authenticated" : "anon";
  s.claims = claims.dump();
  s.method = std::move(method);
  s.path = std::move(path);
  return s;
}

inline void begin_as(Connection& c, const std::string& role, const Json& claims) { c.begin(tx_settings(role, claims)); }

inline void commit(Connection& c) { c.exec("commit"); }

}  // namespace djt::cloud
