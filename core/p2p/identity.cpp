/*
 * Loads the node's secret key from disk or makes and stores one, and tests whether a node id is a
 * curve point. read_all gives no value when a file can't be opened or read, and load_secret_key
 * takes that as the sign to generate a key; a file that was read but has the wrong size is an
 * error instead. The curve test is pure arithmetic modulo p.
 */
#include "p2p/identity.hpp"

#include <fcntl.h>
#include <gmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <optional>
#include <vector>

#include "p2p/sys_error.hpp"
#include "platform/bytes.hpp"

namespace djt::p2p {
namespace {

std::optional<std::vector<char>> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<char> bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > 4096) break;  // certainly not a key; no need to read on
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Expected<SecretKey> load_secret_key(const std::filesystem::path& path) {
  if (auto bytes = read_all(path)) {
    if (bytes->size() != 32) return fail("invalid local P2P identity");
    SecretKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    return key;
  }
  SecretKey key;
  try {
    random_bytes(key.bytes);
  } catch (const std::system_error& e) {
    return fail(sys_error_text(e.code().value()));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_error_text(errno));
  ssize_t written = ::write(fd, key.bytes.data(), key.bytes.size());
  // Saved now because close may overwrite errno before the write error is reported.
  int write_err = errno;
  if (::close(fd) != 0 && written == 32) return fail(sys_error_text(errno));
  // A short write sets no errno, so it is reported as EIO.
  if (written != 32) return fail(sys_error_text(written < 0 ? write_err : EIO));
  // The mode given to open counts only when the file is created; this also narrows a file that
  // already existed.
  if (::chmod(path.c_str(), 0600) != 0) return fail(sys_error_text(errno));
  return key;
}

bool valid_node_id(const NodeId& id) {
  // Decompression test: y < p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root (x = 0 only
  // with the sign bit clear).
  std::uint8_t le[32];
  std::copy(id.bytes.begin(), id.bytes.end(), le);
  bool sign = le[31] & 0x80;
  // The top bit is the sign of x and not part of y.
  le[31] &= 0x7f;
  mpz_t p, y, d, u, v, t, x2, e;
  mpz_inits(p, y, d, u, v, t, x2, e, nullptr);
  mpz_ui_pow_ui(p, 2, 255);
  mpz_sub_ui(p, p, 19);
  mpz_import(y, 32, -1, 1, 0, 0, le);
  bool ok = mpz_cmp(y, p) < 0;
  if (ok) {
    // d = -121665 / 121666 mod p
    mpz_set_ui(t, 121666);
    mpz_invert(t, t, p);
    mpz_mul_si(d, t, -121665);
    mpz_mod(d, d, p);
    mpz_mul(t, y, y);
    mpz_mod(t, t, p);
    mpz_sub_ui(u, t, 1);
    mpz_mod(u, u, p);
    mpz_mul(v, d, t);
    mpz_add_ui(v, v, 1);
    mpz_mod(v, v, p);
    if (mpz_sgn(v) == 0) {
      ok = false;
    } else {
      mpz_invert(v, v, p);
      mpz_mul(x2, u, v);
      mpz_mod(x2, x2, p);
      if (mpz_sgn(x2) == 0) {
        ok = !sign;
      } else {
        // Euler's criterion: a nonzero x2 raised to (p - 1) / 2 gives 1 exactly when x2 is a
        // square modulo p.
        mpz_sub_ui(e, p, 1);
        mpz_fdiv_q_2exp(e, e, 1);
        mpz_powm(t, x2, e, p);
        ok = mpz_cmp_ui(t, 1) == 0;
      }
    }
  }
  mpz_clears(p, y, d, u, v, t, x2, e, nullptr);
  return ok;
}

}  // namespace djt::p2p
