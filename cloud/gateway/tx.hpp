#pragma once
// One database transaction as a given API role with the caller's claims set, as the
// database's access rules expect them.
#include "cloud/gateway/db.hpp"
#include "platform/json.hpp"

namespace djt::cloud {

// `role` must be one of the fixed API roles; it is never taken from request text unchecked.
inline void begin_as(Connection& c, const std::string& role, const Json& claims) {
  const char* r = role == "service_role" ? "service_role" : role == "authenticated" ? "authenticated" : "anon";
  c.exec(std::string("begin; set local role ") + r);
  c.run("select set_config('request.jwt.claims', $1, true), set_config('request.jwt.claim.role', '', true)",
        {claims.dump()});
}

inline void commit(Connection& c) { c.exec("commit"); }

}  // namespace djt::cloud
