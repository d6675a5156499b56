#include "cloud/gateway/admin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <vector>

#include "cloud/gateway/crypto.hpp"
#include "djt/settings.hpp"
#include "platform/json.hpp"

namespace djt::cloud {

namespace {
std::string option(const std::map<std::string, std::string>& o, const std::string& k, std::string fallback = "") {
  auto it = o.find(k);
  return it == o.end() ? fallback : it->second;
}

bool table_exists(Connection& su, const std::string& name) {
  return su.run("select to_regclass($1) is not null", {name}).get(0, 0) == "t";
}
}  // namespace

int admin_create_owner(Connection& su, const std::map<std::string, std::string>& options) {
  std::string email = option(options, "--email");
  for (auto& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (email.empty() || email.find('@') == std::string::npos) {
    std::cerr << "tarsels-cloud: create-owner needs --email\n";
    return 2;
  }
  std::string password;
  bool generated = false;
  if (isatty(0)) {
    password = base64url_encode(random_bytes(9));  // 12 characters, the longest the sign-in form takes
    generated = true;
  } else if (!std::getline(std::cin, password) || password.size() < 8) {
    std::cerr << "tarsels-cloud: the password on the first line of stdin must have at least 8 characters\n";
    return 2;
  }
  auto hash = password_hash(password);
  if (!hash) {
    std::cerr << "tarsels-cloud: " << hash.error() << "\n";
    return 1;
  }
  const std::string artist = option(options, "--artist-name", "Administrador");
  try {
    su.exec("begin");
    if (su.run("select 1 from auth.users where lower(email) = $1", {email}).rows()) {
      su.exec("rollback");
      std::cerr << "tarsels-cloud: " << email << " already has an account\n";
      return 1;
    }
    const auto id = random_uuid();
    const djt::Json meta = {{"artist_name", artist}, {"professional_link", ""}};
    su.run("insert into auth.users (instance_id, id, aud, role, email, encrypted_password, email_confirmed_at, "
           "raw_app_meta_data, raw_user_meta_data, created_at, updated_at, is_sso_user, is_anonymous) "
           "values ('00000000-0000-0000-0000-000000000000', $1::uuid, 'authenticated', 'authenticated', $2, $3, now(), "
           "'{\"provider\":\"email\",\"providers\":[\"email\"]}', $4::jsonb, now(), now(), false, false)",
           {id, email, *hash, meta.dump()});
    if (su.run("select to_regprocedure('djt_private.establish_owner(uuid)') is not null").get(0, 0) == "t") {
      // The schema's own way: the sign-up trigger made the profile; this makes it the owner.
      su.run("select djt_private.establish_owner($1::uuid)", {id});
    } else if (table_exists(su, "public.profiles")) {
      su.run("insert into public.profiles (id, email, artist_name) values ($1::uuid, $2, $3) on conflict (id) do nothing",
             {id, email, artist});
      su.run("update public.profiles set role = 'owner', status = 'active', "
             "subscription_expires_at = timestamptz '9999-12-31 23:59:59+00' where id = $1::uuid",
             {id});
    }
    su.exec("commit");
    std::cout << djt::Json{{"id", id}, {"email", email}}.dump() << "\n";
    if (generated) std::cout << "password: " << password << "\n";
    std::cout.flush();
  } catch (const DbException& e) {
    su.reset_transaction();
    std::cerr << "tarsels-cloud: " << e.error.message << "\n";
    return 1;
  }
  return 0;
}

int admin_publish_release(Connection& su, const std::map<std::string, std::string>& options,
                          const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path file = option(options, "--file");
  const fs::path signature = option(options, "--signature");
  const std::string version = option(options, "--version");
  const std::string platform = option(options, "--platform", "macos-x86_64");
  const std::string notes = option(options, "--notes");
  const bool mandatory = options.count("--mandatory") > 0;
  const std::string base = option(options, "--public-url", settings::cloud_url);
  auto valid_part = [](const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return s != "." && s != "..";
  };
  std::error_code ec;
  if (file.empty() || !fs::is_regular_file(file, ec) || !valid_part(version) || !valid_part(platform)) {
    std::cerr << "tarsels-cloud: publish-release needs --file ARCHIVE and --version V (letters, digits, . - _)\n";
    return 2;
  }
  const std::string file_name = file.filename().string();
  if (!valid_part(file_name)) {
    std::cerr << "tarsels-cloud: the archive name may hold letters, digits, '.', '-' and '_' only\n";
    return 2;
  }
  // The detached signature travels beside the archive as "<archive>.minisig", where the
  // updater looks for it.
  if (signature.empty() && platform == "linux-x86_64") {
    std::cerr << "tarsels-cloud: a linux-x86_64 release needs --signature ARCHIVE.minisig (see scripts/package)\n";
    return 2;
  }
  if (!signature.empty() && (!fs::is_regular_file(signature, ec) || fs::file_size(signature, ec) > 16 * 1024)) {
    std::cerr << "tarsels-cloud: --signature must name the archive's .minisig file (at most 16 KiB)\n";
    return 2;
  }
  const auto read_all = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string bytes = read_all(file);
  const std::string sha = sha256_hex(bytes);
  const std::string name = platform + "/" + version + "/" + file_name;
  struct Stored {
    std::string name, bytes, mimetype;
  };
  std::vector<Stored> objects = {{name, bytes, file_name.ends_with(".zip") ? "application/zip" : "application/gzip"}};
  if (!signature.empty()) objects.push_back({name + ".minisig", read_all(signature), "text/plain"});
  for (const auto& object : objects) {
    const fs::path dest = data_dir / "storage" / "app-releases" / object.name;
    fs::create_directories(dest.parent_path(), ec);
    const fs::path tmp = dest.parent_path() / (".upload-" + random_hex(8));
    {
      std::ofstream out(tmp, std::ios::binary);
      out.write(object.bytes.data(), static_cast<std::streamsize>(object.bytes.size()));
      if (!out) {
        std::cerr << "tarsels-cloud: cannot write " << tmp << "\n";
        return 1;
      }
    }
    fs::rename(tmp, dest, ec);
    if (ec) {
      std::cerr << "tarsels-cloud: cannot store " << object.name << ": " << ec.message() << "\n";
      return 1;
    }
  }
  const std::string url = base + "/storage/v1/object/public/app-releases/" + name;
  try {
    su.exec("begin");
    for (const auto& object : objects) {
      const djt::Json meta = {{"mimetype", object.mimetype},
                              {"size", object.bytes.size()},
                              {"eTag", "\"" + sha256_hex(object.bytes).substr(0, 32) + "\""}};
      su.run("insert into storage.objects (bucket_id, name, metadata) values ('app-releases', $1, $2::jsonb) "
             "on conflict (bucket_id, name) do update set metadata = excluded.metadata, updated_at = now()",
             {object.name, meta.dump()});
    }
    if (table_exists(su, "public.app_releases")) {
      // Only the columns this schema has.
      auto cols = su.run("select column_name from information_schema.columns where table_schema = 'public' and table_name = 'app_releases'");
      std::set<std::string> have;
      for (int i = 0; i < cols.rows(); ++i) have.insert(cols.get(i, 0));
      std::vector<std::pair<std::string, std::optional<std::string>>> values = {
          {"platform", platform}, {"version", version}, {"download_url", url}, {"sha256", sha},
          {"notes", notes.empty() ? std::nullopt : std::optional<std::string>(notes)},
          {"mandatory", mandatory ? "true" : "false"}};
      std::string names, slots;
      std::vector<std::optional<std::string>> params;
      for (auto& [k, v] : values) {
        if (!have.count(k)) continue;
        params.push_back(v);
        names += (names.empty() ? "" : ", ") + pg_quote_ident(k);
        slots += (slots.empty() ? "" : ", ") + std::string("$") + std::to_string(params.size());
      }
      su.run("insert into public.app_releases (" + names + ") values (" + slots + ")", params);
    }
    su.exec("commit");
  } catch (const DbException& e) {
    su.reset_transaction();
    std::cerr << "tarsels-cloud: " << e.error.message << "\n";
    return 1;
  }
  std::cout << djt::Json{{"platform", platform}, {"version", version}, {"downloadUrl", url}, {"sha256", sha},
                         {"mandatory", mandatory}}
                   .dump()
            << "\n";
  return 0;
}

}  // namespace djt::cloud
