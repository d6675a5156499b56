#pragma once
// The cloud's outgoing mail: through an SMTP server when the settings name one, else into the
// private outbox folder. Only recovery mails are sent.
#include <filesystem>
#include <string>

#include "platform/expected.hpp"

namespace djt::cloud {

struct SmtpSettings {
  std::string url;       // smtp://host[:port] (STARTTLS) or smtps://host[:port]; empty: no server
  std::string username;  // empty: no authentication
  std::string password;  // never logged
  std::string from;      // the sender's address
};

// One mail: the recipient and the whole RFC 5322 text (headers and body, CRLF lines).
struct Mail {
  std::string to;
  std::string text;
};

// The recovery mail with its link. `to` is an address the auth service has validated.
[[nodiscard]] Mail recovery_mail(const std::string& from, const std::string& to, const std::string& link);

// Checks the settings at start: the scheme, a host, no credentials or path in the URL.
[[nodiscard]] Expected<void> check_smtp_settings(const SmtpSettings& smtp);

// Sends through the server (blocking, at most 30 s). A server reached over plain SMTP must
// offer STARTTLS before a password is sent, unless it is on this machine. The error names the
// server and libcurl's reason, never the password.
[[nodiscard]] Expected<void> send_mail(const SmtpSettings& smtp, const Mail& mail);

// Writes the mail to `dir` (created private) as a file only its owner can read.
[[nodiscard]] Expected<void> write_to_outbox(const std::filesystem::path& dir, const Mail& mail);

}  // namespace djt::cloud
