/*
 * Builds the password recovery mail as a complete message text and delivers it either over SMTP
 * with libcurl or as a new file in a folder; the caller picks which. The settings check has to
 * pass before anything is sent, because sending takes the URL and the sender as already settled.
 * No state is kept between calls: each send sets up and frees its own curl handle and blocks its
 * thread until it ends.
 */
#include "cloud/gateway/mailer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "cloud/gateway/crypto.hpp"

namespace djt::cloud {
namespace {

std::string base64(std::string_view data) {
  auto s = base64url_encode(data);
  // Turns the URL alphabet back into the standard one, then pads to a multiple of four: the two
  // bytes of "ñ" give w7E and end as w7E=.
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return s;
}

// A header value with non-ASCII text, as RFC 2047 encodes it.
std::string encoded_word(std::string_view text) { return "=?UTF-8?B?" + base64(text) + "?="; }

std::string rfc5322_date() {
  char buf[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The zone is a literal +0000, which is right only because gmtime_r gives UTC.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// The host of an smtp(s) URL, for messages; empty when it has none.
std::string host_of(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return {};
  return url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
}

bool loopback(const std::string& host_port) {
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"})
    if (host_port == h || host_port.starts_with(std::string(h) + ":")) return true;
  return false;
}

struct Upload {
  std::string_view text;
  std::size_t at = 0;
};

// libcurl calls this for each piece until it returns 0, which happens once `at` reaches the end of
// the text; the min keeps the last piece from reading past it.
size_t read_text(char* out, size_t size, size_t n, void* data) {
  auto* up = static_cast<Upload*>(data);
  const auto count = std::min(size * n, up->text.size() - up->at);
  std::memcpy(out, up->text.data() + up->at, count);
  up->at += count;
  return count;
}

}  // namespace

Mail recovery_mail(const std::string& from, const std::string& to, const std::string& link) {
  const std::string domain = from.substr(from.find('@') + 1);
  std::string text;
  text += "From: DJ Tarsels <" + from + ">\r\n";
  text += "To: <" + to + ">\r\n";
  // The ñ needs an encoded word. RFC 2047 allows 75 characters for one, and this subject takes 64:
  // its 39 bytes become 52 in base64, plus 12 around them. A longer subject may have to be split.
  text += "Subject: " + encoded_word("Restablece tu contraseña de DJ Tarsels") + "\r\n";
  text += "Date: " + rfc5322_date() + "\r\n";
  text += "Message-ID: <" + random_hex(16) + "@" + domain + ">\r\n";
  text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  text += "Para crear una contraseña nueva abre este enlace:\r\n" + link + "\r\n";
  return {to, text};
}

Expected<void> check_smtp_settings(const SmtpSettings& smtp) {
  if (smtp.url.empty()) return {};
  const bool scheme = smtp.url.starts_with("smtp://") || smtp.url.starts_with("smtps://");
  const auto host = host_of(smtp.url);
  const auto rest = scheme ? smtp.url.substr(smtp.url.find("://") + 3 + host.size()) : "";
  const bool printable = std::all_of(smtp.url.begin(), smtp.url.end(), [](char c) { return c > ' ' && c <= '~'; });
  // An @ in the host is refused also because loopback() looks at how the host starts:
  // localhost:x@HOST would pass for this machine.
  if (!scheme || !printable || host.empty() || host.find('@') != std::string::npos || (!rest.empty() && rest != "/"))
    return fail("--smtp-url expects smtp://HOST[:PORT] or smtps://HOST[:PORT] (credentials go in --smtp-user and the password file)");
  if (smtp.from.empty() || smtp.from.find('@') == std::string::npos ||
      smtp.from.find_first_of("<>\r\n \"") != std::string::npos)
    return fail("--smtp-from expects a plain e-mail address");
  if (!smtp.username.empty() && smtp.password.empty()) return fail("--smtp-user needs a password (TARSELS_SMTP_PASSWORD or --smtp-password-file)");
  return {};
}

Expected<void> send_mail(const SmtpSettings& smtp, const Mail& mail) {
  CURL* curl = curl_easy_init();
  if (!curl) return fail("SMTP: cannot set up libcurl");
  char error[CURL_ERROR_SIZE] = {};
  Upload up{mail.text};
  const std::string from = "<" + smtp.from + ">";
  // libcurl copies the option strings, but not this list, `error` or `up`, so these must stay
  // alive until curl_easy_perform returns.
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + mail.to + ">").c_str());
  curl_easy_setopt(curl, CURLOPT_URL, smtp.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_text);
  curl_easy_setopt(curl, CURLOPT_READDATA, &up);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE, static_cast<long>(mail.text.size()));
  if (!smtp.username.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, smtp.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, smtp.password.c_str());
  }
  // A password never crosses the network in the clear: STARTTLS is required then, except to a
  // server on this machine; without one it is used when offered.
  const bool plain_ok = smtp.username.empty() || loopback(host_of(smtp.url));
  if (smtp.url.starts_with("smtp://")) curl_easy_setopt(curl, CURLOPT_USE_SSL, plain_ok ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  const auto rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK)
    return fail("SMTP " + host_of(smtp.url) + ": " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  return {};
}

Expected<void> write_to_outbox(const std::filesystem::path& dir, const Mail& mail) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // This also narrows a folder that existed before. A folder that could not be created is reported
  // by the open below.
  chmod(dir.c_str(), 0700);
  const auto file = dir / (std::to_string(unix_now()) + "-" + random_hex(4) + ".eml");
  // O_EXCL turns a name clash into an error instead of overwriting a mail, and mode 0600 holds
  // from the moment the file exists.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return fail("cannot write " + file.string() + ": " + std::strerror(errno));
  const bool ok = ::write(fd, mail.text.data(), mail.text.size()) == static_cast<ssize_t>(mail.text.size());
  ::close(fd);
  if (!ok) return fail("cannot write " + file.string());
  return {};
}

}  // namespace djt::cloud
