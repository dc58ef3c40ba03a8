/*
 * Turns a certificate file and a key file into a TLS server context, or into one text saying what
 * went wrong. Both files are read before either is parsed, so an unreadable key file is reported
 * ahead of a malformed certificate. Each text is split into PEM blocks, the blocks are decoded
 * into a chain and a key, and the pair is matched before the context is built. OpenSSL queues its
 * errors per thread, so the queue is cleared ahead of the main groups of calls; a leftover would
 * otherwise end up in an unrelated message.
 */
#include "bindings/wire/server/tls_config.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimbat::py {
namespace {

// These deleters let unique_ptr own OpenSSL objects, so an early return in the functions below
// frees whatever was already decoded.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The library's queued errors as one text (cleared), or `fallback` when none is queued.
std::string ssl_errors(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the oldest entry and gives 0 once the queue is empty, so the loop ends
  // with the queue drained. Two entries A and B become "A; B", in the order they were raised.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

// The whole file, or the system's text of the failure. Only a regular file is read: opening a
// FIFO would wait for a writer, and a device may never end. The open itself does not wait.
Result<std::string, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::generic_category().message(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // close() may overwrite errno, so the value is saved before the descriptor is released.
    const int error = errno;
    ::close(fd);
    return fail(std::generic_category().message(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(std::string("not a regular file"));
  }
  std::string data;
  char buffer[16384];
  for (;;) {
    // A read may return less than the buffer holds, so only a read of 0 bytes marks the end: a
    // 40000-byte file usually comes as 16384, 16384 and 7232 bytes, then 0.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(std::generic_category().message(error));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

struct PemBlock {
  std::string name;
  bool encrypted = false;  // a traditional block whose headers say "Proc-Type: 4,ENCRYPTED"
  std::vector<unsigned char> der;
};

// Every PEM block of `text` in order; text outside blocks is ignored. A block that cannot be
// decoded is the error.
Result<std::vector<PemBlock>, std::string> pem_blocks(const std::string& text) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail(ssl_errors("out of memory"));
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // Running out of blocks is reported as an error too, with the reason that no start line was
      // found. That one reason is the normal end of the loop, so a text without any block gives an
      // empty list, and the callers decide what that means.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return fail(ssl_errors("malformed PEM block"));
    }
    // The block copies what PEM_read_bio allocated, so the three buffers can be freed right after.
    // The DER bytes are copied by length because they may contain zeros.
    PemBlock block{name, std::string_view(header).find("ENCRYPTED") != std::string_view::npos,
                   std::vector<unsigned char>(data, data + length)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
}

// Keeps the order of the file: element 0 is later used as the server's own certificate and the
// rest as its chain. The result may be empty, which load_tls_config refuses.
Result<std::vector<X509Ptr>, std::string> certificate_chain(const std::string& text) {
  auto blocks = pem_blocks(text);
  if (!blocks) return fail("invalid TLS certificate: " + blocks.error());
  std::vector<X509Ptr> chain;
  for (const PemBlock& block : *blocks) {
    if (block.name != "CERTIFICATE") continue;
    const unsigned char* p = block.der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    // d2i_X509 moves `p` past what it decoded. If a block has 900 bytes and the certificate ends
    // after 890, `p` stops short of the end and the block is refused.
    if (!cert || p != block.der.data() + block.der.size()) {
      return fail("invalid TLS certificate: " + ssl_errors("malformed certificate"));
    }
    chain.push_back(std::move(cert));
  }
  return chain;
}

constexpr std::string_view ENCRYPTED_KEY_TEXT =
    "TLS private key is encrypted: keys protected by a password are not supported; give the key "
    "unencrypted (openssl pkey -in KEY -out PLAIN_KEY)";

Result<KeyPtr, std::string> private_key(const std::string& text) {
  auto blocks = pem_blocks(text);
  if (!blocks) return fail("invalid TLS private key: " + blocks.error());
  for (const PemBlock& block : *blocks) {
    // Encryption shows in two ways: PKCS#8 has a block name of its own, while a traditional key
    // keeps its name and says so in its headers. Testing before decoding gives the user the advice
    // above instead of an obscure decoding error.
    if (block.name == "ENCRYPTED PRIVATE KEY" ||
        (block.encrypted && block.name.ends_with("PRIVATE KEY"))) {
      return fail(std::string(ENCRYPTED_KEY_TEXT));
    }
    int type = EVP_PKEY_NONE;  // PKCS#8 names its algorithm itself
    if (block.name == "RSA PRIVATE KEY") {
      type = EVP_PKEY_RSA;
    } else if (block.name == "EC PRIVATE KEY") {
      type = EVP_PKEY_EC;
    } else if (block.name != "PRIVATE KEY") {
      // Other blocks may come before the key, such as the "EC PARAMETERS" block that openssl
      // ecparam writes.
      continue;
    }
    const unsigned char* p = block.der.data();
    const auto size = static_cast<long>(block.der.size());
    KeyPtr key(type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, size)
                                     : d2i_PrivateKey(type, nullptr, &p, size));
    if (!key) return fail("invalid TLS private key: " + ssl_errors("malformed private key"));
    return key;
  }
  return fail(std::string("no private key found in TLS key file"));
}

// The time `t` as "YYYY-MM-DD HH:MM:SS UTC".
std::string asn1_time_text(const ASN1_TIME* t) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(t, &parts) != 1) return "an unreadable time";
  // The text takes 23 characters with a four-digit year, so it fits with its terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// A warning when the certificate is not valid at this moment.
std::optional<std::string> validity_warning(const std::string& cert_file, X509* cert) {
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  const ASN1_TIME* not_before = X509_get0_notBefore(cert);
  // X509_cmp_current_time is negative for a time at or before now, positive for a later one and 0
  // when it cannot read the time. A 0 passes both tests here, so it gives no warning.
  if (X509_cmp_current_time(not_after) < 0) {
    return "the TLS certificate " + cert_file + " expired on " + asn1_time_text(not_after) +
           ": clients that check it will refuse to connect";
  }
  if (X509_cmp_current_time(not_before) > 0) {
    return "the TLS certificate " + cert_file + " is not valid before " +
           asn1_time_text(not_before) + ": clients that check it will refuse to connect";
  }
  return std::nullopt;
}

}  // namespace

Result<TlsConfig, std::string> load_tls_config(const std::string& cert_file,
                                               const std::string& key_file) {
  auto cert_text = read_file(cert_file);
  if (!cert_text) return fail("cannot read TLS cert " + cert_file + ": " + cert_text.error());
  auto key_text = read_file(key_file);
  if (!key_text) return fail("cannot read TLS key " + key_file + ": " + key_text.error());
  auto chain = certificate_chain(*cert_text);
  if (!chain) return fail(std::move(chain).error());
  auto key = private_key(*key_text);
  if (!key) return fail(std::move(key).error());
  // Has to come before the first use of (*chain)[0]. As the key is parsed by now, a malformed key
  // is reported ahead of an empty chain.
  if (chain->empty()) {
    return fail(std::string("TLS configuration error: no certificate in the certificate file"));
  }
  // Checked here, before the library sees the key: given a key of another type than the
  // certificate's, it files the key beside a certificate slot of that type, and then reports that
  // slot's missing certificate instead of the mismatch.
  ERR_clear_error();
  if (X509_check_private_key((*chain)[0].get(), key->get()) != 1) {
    ERR_clear_error();
    return fail(
        std::string("TLS configuration error: the private key does not match the certificate"));
  }

  ERR_clear_error();
  std::shared_ptr<asio::ssl::context> config;
  // The asio constructor reports failure by throwing, while this function returns its errors, so
  // the exception becomes a text here.
  try {
    config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::system_error& e) {
    return fail(std::string("TLS configuration error: ") + e.what());
  }
  SSL_CTX* ctx = config->native_handle();
  auto refused = [](std::string_view fallback) {
    return fail("TLS configuration error: " + ssl_errors(fallback));
  };
  // Only the lower bound is set, which leaves TLS 1.3 available.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return refused("protocol versions");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The context takes its own reference to this certificate, to the chain certificates (the "add1"
  // call) and to the key, so the smart pointers can release theirs on return.
  if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) return refused("certificate refused");
  // Starts at 1 because element 0 was installed above: a file with three certificates adds two
  // here.
  for (size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return refused("chain certificate refused");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) return refused("private key refused");
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return refused("the private key does not match the certificate");
  }
  TlsConfig out{std::move(config), {}};
  // Only the server's own certificate is checked against the clock, not the rest of the chain.
  if (auto warning = validity_warning(cert_file, (*chain)[0].get())) {
    out.warnings.push_back(std::move(*warning));
  }
  return out;
}

}  // namespace nimbat::py
