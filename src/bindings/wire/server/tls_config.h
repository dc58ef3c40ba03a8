// The server's TLS configuration, built from PEM files: every CERTIFICATE block of the certificate
// file (in order, other blocks skipped) and the first private key of the key file (PKCS#1 "RSA
// PRIVATE KEY", PKCS#8 "PRIVATE KEY" or SEC1 "EC PRIVATE KEY"), TLS 1.2 and 1.3 with the
// library's default cipher suites, no client certificates.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace nimbat::py {

// The configuration, or the text of the RuntimeError the server's constructor raises:
//   "cannot read TLS cert {path}: {system text}" / "cannot read TLS key {path}: {system text}"
//                                   also "not a regular file" (a FIFO or a device, which could
//                                   block the start for ever or never end)
//   "invalid TLS certificate: {}"   a malformed certificate file
//   "invalid TLS private key: {}"   a malformed key file
//   "TLS private key is encrypted: {}"   a key protected by a password, which the server has no
//                                   way to be given
//   "no private key found in TLS key file"
//   "TLS configuration error: the private key does not match the certificate"
//   "TLS configuration error: {}"   a chain or key the library refuses (an empty chain too)
// A certificate that is not valid now (expired, or not yet valid) still serves, as clients decide
// what they accept, but its text goes into `warnings`.
struct TlsConfig {
  std::shared_ptr<asio::ssl::context> context;
  std::vector<std::string> warnings;
};
Result<TlsConfig, std::string> load_tls_config(const std::string& cert_file,
                                               const std::string& key_file);

}  // namespace nimbat::py
