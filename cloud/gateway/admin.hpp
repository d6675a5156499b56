#pragma once
// The administrator's commands, run against the database directly as its superuser.
#include <filesystem>
#include <map>
#include <string>

#include "cloud/gateway/db.hpp"

namespace djt::cloud {

int admin_create_owner(Connection& su, const std::map<std::string, std::string>& options);
int admin_publish_release(Connection& su, const std::map<std::string, std::string>& options,
                          const std::filesystem::path& data_dir);
// Makes a member active for --days days (30 by default) as the owner's approval.
int admin_activate(Connection& su, const std::map<std::string, std::string>& options);

}  // namespace djt::cloud
