/*
 * Carries out three administration commands on the cloud's database: creating the owner account,
 * publishing a release archive and activating a member. Each checks its input before it opens a
 * transaction, then returns 0 for success, 1 when the work fails and 2 for bad input. Results are
 * printed after the commit, so output on stdout means the change is stored; errors go to stderr.
 * Publishing also places files under the data folder, moved in just before the commit. Activation
 * acts in the owner's name, so an owner must exist first.
 */
#include "cloud/gateway/admin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <regex>
#include <iostream>
#include <set>
#include <vector>

#include "cloud/gateway/crypto.hpp"
#include "djt/settings.hpp"
#include "platform/json.hpp"

namespace djt::cloud {

namespace {
// The fallback stands in for a missing key alone. An option given with an empty value comes back
// empty, so an empty --platform is refused later instead of taking the default.
std::string option(const std::map<std::string, std::string>& o, const std::string& k, std::string fallback = "") {
  auto it = o.find(k);
  return it == o.end() ? fallback : it->second;
}

// to_regclass answers null for an unknown name instead of raising an error, which would abort the
// transaction this runs in. Give the name with its schema.
bool table_exists(Connection& su, const std::string& name) {
  return su.run("select to_regclass($1) is not null", {name}).get(0, 0) == "t";
}

// Unlike option(), this treats an empty value as unset.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The platform text `get_runtime_platform` gives on the machine that runs this command.
#if defined(__APPLE__)
constexpr const char* kThisPlatform = "macos-x86_64";
#else
constexpr const char* kThisPlatform = "linux-x86_64";
#endif
}  // namespace

// Inserts the sign-in account and gives it the owner role in one transaction, so a failure at
// either step leaves neither behind.
int admin_create_owner(Connection& su, const std::map<std::string, std::string>& options) {
  std::string email = option(options, "--email");
  // Lower case here matches the lower(email) comparison below. The cast matters because tolower is
  // undefined for negative char values.
  for (auto& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (email.empty() || email.find('@') == std::string::npos) {
    std::cerr << "tarsels-cloud: create-owner needs --email\n";
    return 2;
  }
  std::string password;
  bool generated = false;
  // With a terminal on stdin a password is generated and shown at the end; otherwise the first
  // line of the piped input is the password, of at least 8 bytes. Nine random bytes are 72 bits,
  // hence 12 base64 characters of 6 bits.
  if (isatty(0)) {
    password = base64url_encode(random_bytes(9));  // 12 characters, the longest the sign-in form takes
    generated = true;
  } else if (!std::getline(std::cin, password) || password.size() < 8) {
    std::cerr << "tarsels-cloud: the password on the first line of stdin must have at least 8 characters\n";
    return 2;
  }
  // Hashed before the transaction begins, so a failure here has nothing to roll back.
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
    // Chosen here and not by the database, so the statements below and the printed result can use
    // it without reading it back.
    const auto id = random_uuid();
    const djt::Json meta = {{"artist_name", artist}, {"professional_link", ""}};
    // email_confirmed_at is set at once, so the account starts out confirmed.
    su.run("insert into auth.users (instance_id, id, aud, role, email, encrypted_password, email_confirmed_at, "
           "raw_app_meta_data, raw_user_meta_data, created_at, updated_at, is_sso_user, is_anonymous) "
           "values ('00000000-0000-0000-0000-000000000000', $1::uuid, 'authenticated', 'authenticated', $2, $3, now(), "
           "'{\"provider\":\"email\",\"providers\":[\"email\"]}', $4::jsonb, now(), now(), false, false)",
           {id, email, *hash, meta.dump()});
    // Three cases: the schema's function does the work if it exists; with just a profiles table
    // the row is written directly; with neither, the sign-in account alone is created.
    // to_regprocedure gives null for a missing function, so asking does not abort the transaction.
    if (su.run("select to_regprocedure('djt_private.establish_owner(uuid)') is not null").get(0, 0) == "t") {
      // The schema's own way: the sign-up trigger made the profile; this makes it the owner.
      su.run("select djt_private.establish_owner($1::uuid)", {id});
    } else if (table_exists(su, "public.profiles")) {
      // The row may already be there, so a conflict is ignored; the update that follows sets role,
      // status and expiry in either case.
      su.run("insert into public.profiles (id, email, artist_name) values ($1::uuid, $2, $3) on conflict (id) do nothing",
             {id, email, artist});
      su.run("update public.profiles set role = 'owner', status = 'active', "
             "subscription_expires_at = timestamptz '9999-12-31 23:59:59+00' where id = $1::uuid",
             {id});
    }
    su.exec("commit");
    std::cout << djt::Json{{"id", id}, {"email", email}}.dump() << "\n";
    // The one place the generated password appears: the database receives its hash.
    if (generated) std::cout << "password: " << password << "\n";
    std::cout.flush();
  } catch (const DbException& e) {
    su.reset_transaction();
    std::cerr << "tarsels-cloud: " << e.error.message << "\n";
    return 1;
  }
  return 0;
}

namespace {

// A release archive to publish, as the command line gives it.
struct Release {
  std::filesystem::path file;
  std::filesystem::path signature;  // the archive's detached minisign signature, if any
  std::string version;
  std::string platform;
  // Empty notes are stored as null.
  std::string notes;
  bool mandatory = false;
  // Held without a trailing slash, because the download path is appended with its own.
  std::string public_url;  // the gateway's address as members reach it
};

// The bucket's own limit.
constexpr std::uintmax_t kMaxArchiveBytes = 1ull << 30;

// The name becomes part of a disk path, an object name and a URL. Without slashes it cannot reach
// another folder, "." and ".." are refused as folder names, and the characters left need no
// escaping in a URL.
bool plain_name(const std::string& s) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// Numbers separated by dots, as the release table orders them: 0.2.34, 1.0.
bool release_version(const std::string& s) {
  // One to six groups of one to nine digits: "0.2.34" passes, "1." and "v1.0" do not.
  static const std::regex re(R"(^[0-9]{1,9}(\.[0-9]{1,9}){0,5}$)");
  return std::regex_match(s, re);
}

// Goes by the ending, and case counts: "app.ZIP" gets the general type.
std::string archive_type(const std::string& name) {
  if (name.ends_with(".zip")) return "application/zip";
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return "application/gzip";
  return "application/octet-stream";
}

// Fills in the defaults first, then stops at the first rule broken and returns its message.
// Nothing is written here, so a refused release leaves no trace.
Expected<Release> release_from_options(const std::map<std::string, std::string>& options) {
  // --mandatory counts by being present, whatever its value. The public address comes from the
  // option, then the environment variable, then the built-in setting.
  Release r{.file = option(options, "--file"),
            .signature = option(options, "--signature"),
            .version = option(options, "--version"),
            .platform = option(options, "--platform", kThisPlatform),
            .notes = option(options, "--notes"),
            .mandatory = options.count("--mandatory") > 0,
            .public_url = option(options, "--public-url", env_or("TARSELS_PUBLIC_URL", settings::cloud_url))};
  std::error_code ec;
  if (r.file.empty() || !std::filesystem::is_regular_file(r.file, ec)) return fail("publish-release needs --file ARCHIVE (a file)");
  if (!release_version(r.version)) return fail("--version expects numbers separated by dots (0.2.34)");
  static const std::regex platform_re("^[a-z0-9_-]{1,64}$");
  if (!std::regex_match(r.platform, platform_re)) return fail("--platform expects lower-case letters, digits, - and _ (linux-x86_64)");
  if (!plain_name(r.file.filename().string())) return fail("the archive name may hold letters, digits, '.', '-' and '_' only");
  // With an error code, file_size returns the largest possible value on failure, so a file whose
  // size cannot be read is refused here too. Exactly 1 GiB still passes.
  if (std::filesystem::file_size(r.file, ec) > kMaxArchiveBytes) return fail("the archive is larger than the bucket takes (1 GiB)");
  if (r.notes.size() > 8000) return fail("--notes takes at most 8000 characters");
  // Linux updaters fetch the signature beside the archive and refuse the release without it.
  if (!r.signature.empty() &&
      (!std::filesystem::is_regular_file(r.signature, ec) || std::filesystem::file_size(r.signature, ec) > 16 * 1024))
    return fail("--signature must name the archive's .minisig file (at most 16 KiB)");
  if (!(r.public_url.starts_with("http://") || r.public_url.starts_with("https://")))
    return fail("--public-url expects the cloud's http(s) address");
  while (r.public_url.ends_with("/")) r.public_url.pop_back();
  return r;
}

}  // namespace

// Works in stages: check the options, write temporary copies, open the transaction, insert the
// rows, rename the copies into place, commit. Until the renames, a failure leaves nothing at the
// final paths.
int admin_publish_release(Connection& su, const std::map<std::string, std::string>& options,
                          const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  auto parsed = release_from_options(options);
  if (!parsed) {
    std::cerr << "tarsels-cloud: " << parsed.error() << "\n";
    return 2;
  }
  const Release& release = *parsed;
  const std::string file_name = release.file.filename().string();
  // For example "linux-x86_64/0.2.34/app.zip". The same text serves as object name, path below the
  // bucket's folder and end of the download URL.
  const std::string name = release.platform + "/" + release.version + "/" + file_name;
  // The archive, and its signature as "<archive>.minisig", where the updater looks for it.
  struct Stored {
    std::string name, mimetype, bytes;
    // A filled `tmp` means a temporary file still to be moved or removed; discard() relies on it.
    fs::path dest, tmp;
  };
  // The archive must stay first: the source choice and the SHA-256 below take the front element,
  // and the reversed move puts it last.
  std::vector<Stored> objects = {{name, archive_type(file_name)}};
  if (!release.signature.empty()) objects.push_back({name + ".minisig", "text/plain"});
  std::error_code ec;
  const auto discard = [&] {
    for (const auto& object : objects)
      if (!object.tmp.empty()) fs::remove(object.tmp, ec);
  };
  for (auto& object : objects) {
    const fs::path source = &object == &objects.front() ? release.file : release.signature;
    std::ifstream in(source, std::ios::binary);
    object.bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without the end-of-file bit, which this test catches. An
    // empty file passes.
    if (!in.eof() && in.fail()) {
      std::cerr << "tarsels-cloud: cannot read " << source << "\n";
      discard();
      return 1;
    }
    object.dest = data_dir / "storage" / "app-releases" / object.name;
    fs::create_directories(object.dest.parent_path(), ec);
    // Placed in the destination's own folder so that the later rename stays on one file system and
    // swaps the file in as one step. The random part keeps parallel uploads apart.
    object.tmp = object.dest.parent_path() / (".upload-" + random_hex(8));
    std::ofstream out(object.tmp, std::ios::binary);
    out.write(object.bytes.data(), static_cast<std::streamsize>(object.bytes.size()));
    if (!out) {
      std::cerr << "tarsels-cloud: cannot write " << object.tmp << "\n";
      discard();
      return 1;
    }
  }
  // Taken from the archive alone, from the same bytes that were written to the temporary file.
  const std::string sha = sha256_hex(objects.front().bytes);
  const std::string url = release.public_url + "/storage/v1/object/public/app-releases/" + name;
  // The row and the archive land together: the archive is moved in before the commit.
  try {
    su.exec("begin");
    if (su.run("select 1 from public.app_releases where platform = $1 and version = $2", {release.platform, release.version}).rows()) {
      su.exec("rollback");
      discard();
      std::cerr << "tarsels-cloud: " << release.version << " for " << release.platform << " is already published\n";
      return 1;
    }
    // An object row left under the same name is updated instead of causing a conflict. The eTag is
    // the first 32 hex digits of the SHA-256, inside the quotes HTTP expects.
    for (const auto& object : objects) {
      const djt::Json meta = {{"mimetype", object.mimetype},
                              {"size", object.bytes.size()},
                              {"eTag", "\"" + sha256_hex(object.bytes).substr(0, 32) + "\""}};
      su.run("insert into storage.objects (bucket_id, name, metadata) values ('app-releases', $1, $2::jsonb) "
             "on conflict (bucket_id, name) do update set metadata = excluded.metadata, updated_at = now()",
             {object.name, meta.dump()});
    }
    su.run("insert into public.app_releases (platform, version, download_url, sha256, notes, mandatory) "
           "values ($1, $2, $3, $4, $5, $6::boolean)",
           {release.platform, release.version, url, sha,
            release.notes.empty() ? std::nullopt : std::optional<std::string>(release.notes),
            std::string(release.mandatory ? "true" : "false")});
    // The signature first: an archive never lies in the bucket without it.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      fs::rename(it->tmp, it->dest, ec);
      if (ec) {
        // The rollback drops the new rows, and discard() removes the copies not yet moved.
        su.exec("rollback");
        discard();
        std::cerr << "tarsels-cloud: cannot store " << it->name << ": " << ec.message() << "\n";
        return 1;
      }
      // Marks the copy as moved, so a later discard() passes over it.
      it->tmp.clear();
    }
    su.exec("commit");
  } catch (const DbException& e) {
    su.reset_transaction();
    discard();
    std::cerr << "tarsels-cloud: " << e.error.message << "\n";
    return 1;
  }
  std::cout << djt::Json{{"platform", release.platform}, {"version", release.version}, {"downloadUrl", url},
                         {"sha256", sha}, {"mandatory", release.mandatory}}
                   .dump()
            << "\n";
  return 0;
}

// Looks up owner and member, then lets the database's own review function change the member while
// the session claims to be the owner.
int admin_activate(Connection& su, const std::map<std::string, std::string>& options) {
  std::string email = option(options, "--email");
  for (auto& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string days_text = option(options, "--days", "30");
  int days = 0;
  // The whole text must be a number: "30d" stops at the "d" and is refused, as is a value too
  // large for int. Without the option, 30 days apply.
  const auto [end, ec] = std::from_chars(days_text.data(), days_text.data() + days_text.size(), days);
  if (email.find('@') == std::string::npos || ec != std::errc() || end != days_text.data() + days_text.size() ||
      days < 1 || days > 3660) {
    std::cerr << "tarsels-cloud: activate needs --email and takes --days from 1 to 3660\n";
    return 2;
  }
  try {
    su.exec("begin");
    auto owner = su.run("select id::text from public.profiles where role = 'owner'");
    auto member = su.run("select id::text from public.profiles where lower(email) = $1", {email});
    if (!owner.rows() || !member.rows()) {
      su.exec("rollback");
      // The owner test picks the message: with an owner present, it must be the member's address
      // that was not found.
      std::cerr << "tarsels-cloud: " << (owner.rows() ? "no account with the address " + email : std::string("no owner yet: run admin create-owner first")) << "\n";
      return 1;
    }
    // The owner's own approval, as the administration panel gives it: same rules, same audit row.
    const djt::Json claims = {{"sub", owner.get(0, 0)}, {"role", "authenticated"}};
    // The third argument, true, limits the claims to this transaction, so they end with it. The
    // review call must therefore stay between this line and the commit.
    su.run("select set_config('request.jwt.claims', $1, true)", {claims.dump()});
    su.run("select public.review_profile($1::uuid, 'active', null, $2::integer)", {member.get(0, 0), std::to_string(days)});
    // Read back inside the transaction, so it reports what the review wrote. Going through to_json
    // and #>>'{}' gives the time as ISO 8601 text without quotes.
    auto after = su.run("select status, to_json(subscription_expires_at)#>>'{}' from public.profiles where id = $1::uuid",
                        {member.get(0, 0)});
    su.exec("commit");
    std::cout << djt::Json{{"id", member.get(0, 0)}, {"email", email}, {"status", after.get(0, 0)},
                           {"subscriptionExpiresAt", after.get(0, 1)}}
                     .dump()
              << "\n";
  } catch (const DbException& e) {
    su.reset_transaction();
    std::cerr << "tarsels-cloud: " << e.error.message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace djt::cloud
