/*
 * Wraps a node's Ed25519 key in a self-signed X.509 certificate for GnuTLS, and takes the node id
 * back out of the certificate a peer shows. What create produces has to stay within what
 * peer_node_id accepts on the other side: a single certificate with a 32-byte Ed25519 key.
 */
#include "p2p/net/tls_identity.hpp"

#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

#include "platform/bytes.hpp"

namespace djt::net {
namespace {

Error tls_failure(const char* what, int rv) {
  return fail(std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

Expected<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key) {
  std::shared_ptr<TlsIdentity> self(new TlsIdentity());
  NodeId pub = public_key(key);
  gnutls_x509_privkey_t xkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Both handles start null, so this can run at any failure point and frees just what exists by
  // then.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (xkey) gnutls_x509_privkey_deinit(xkey);
  };
  int rv = gnutls_x509_privkey_init(&xkey);
  if (rv < 0) return cleanup(), tls_failure("key", rv);
  gnutls_datum_t x{const_cast<unsigned char*>(pub.bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.bytes.data()), 32};
  rv = gnutls_x509_privkey_import_ecc_raw(xkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return cleanup(), tls_failure("key", rv);

  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return cleanup(), tls_failure("certificate", rv);
  std::array<std::uint8_t, 16> serial{};
  random_bytes(serial);
  // A set top bit would make the DER integer negative; 0xff becomes 0x7f here.
  serial[0] &= 0x7f;
  std::string cn = pub.to_hex();
  std::time_t now = std::time(nullptr);
  // The chain stops at the first failure and leaves its code in rv. Signing comes last because the
  // signature covers the fields set before it. The start lies a day back, so a peer whose clock
  // runs some hours behind still finds the certificate valid.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 20LL * 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, xkey)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, xkey, GNUTLS_DIG_SHA512, 0)) < 0)
    return cleanup(), tls_failure("certificate", rv);

  rv = gnutls_certificate_allocate_credentials(&self->cred_);
  if (rv < 0) return cleanup(), tls_failure("credentials", rv);
  // The credentials keep their own copies, so the local handles are freed whether or not this
  // succeeds.
  rv = gnutls_certificate_set_x509_key(self->cred_, &crt, 1, xkey);
  cleanup();
  if (rv < 0) return tls_failure("credentials", rv);
  return self;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::optional<NodeId> peer_node_id(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) return std::nullopt;
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  std::optional<NodeId> id;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, nullptr) >= 0) {
      // The size check guards the fixed 32-byte copy below.
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        NodeId n;
        std::memcpy(n.bytes.data(), x.data, 32);
        id = n;
      }
      // GnuTLS allocated this buffer for the caller, so it is freed even when the curve or size is
      // refused.
      gnutls_free(x.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return id;
}

}  // namespace djt::net
