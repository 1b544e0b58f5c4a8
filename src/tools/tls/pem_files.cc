/*
 * Reads PEM files of at most kMaxPemFileBytes and rebuilds their contents as fresh PEM text.
 * Certificates are parsed block by block from a memory BIO, and the private key is parsed with
 * pass-phrase prompting turned off. Both are written out again from the parsed objects. unique_ptr
 * deleters free every OpenSSL object on each return path, and each public entry point clears this
 * thread's OpenSSL error queue when it returns.
 */
#include "tools/tls/pem_files.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "absl/status/status.h"
#include "tools/sys/errno_status.h"
#include "tools/sys/unique_fd.h"

namespace vf::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Leaves no OpenSSL errors behind on this thread for gRPC's own TLS code.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

BioPtr memBio(const std::string& data) {
  // The BIO reads the string in place, so the string must outlive it; the int cast holds because
  // ReadPemFile caps texts at kMaxPemFileBytes.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Every CERTIFICATE block of a PEM text that parses; other blocks are skipped.
std::vector<X509Ptr> certificatesOf(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = memBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Anything but 1, at the end of the text or at a block that cannot be read, ends the scan, so
    // blocks after an unreadable one are never reached.
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    // Only blocks named exactly CERTIFICATE with no headers count; a d2i failure just drops that
    // block, and kept certificates stay in file order.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = der;
      if (X509* x = d2i_X509(nullptr, &p, len)) certs.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  return certs;
}

std::string pemOf(const std::vector<X509Ptr>& certs) {
  BioPtr out(BIO_new(BIO_s_mem()));
  for (const X509Ptr& c : certs) PEM_write_bio_X509(out.get(), c.get());
  return bioText(out.get());
}

// Reporting a pass phrase of length 0 makes an encrypted key fail to load instead of prompting.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

absl::StatusOr<std::string> ReadPemFile(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::ErrnoStatus("open " + path);
  std::string data;
  char buf[16384];
  for (;;) {
    // Opening a directory read-only succeeds; the read then fails with EISDIR and is reported as a
    // read error.
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoStatus("read " + path);
    }
    if (n == 0) break;
    // Checked before appending, so a file of exactly kMaxPemFileBytes loads and one of 1048577
    // bytes is refused.
    if (data.size() + static_cast<size_t>(n) > kMaxPemFileBytes) {
      return absl::InvalidArgumentError(
          fmt::format("{}: larger than {} bytes", path, kMaxPemFileBytes));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

absl::StatusOr<Identity> LoadIdentity(const std::string& certPath, const std::string& keyPath) {
  ErrorQueueGuard clearErrors;
  absl::StatusOr<std::string> certPem = ReadPemFile(certPath);
  if (!certPem.ok()) return certPem.status();
  absl::StatusOr<std::string> keyPem = ReadPemFile(keyPath);
  if (!keyPem.ok()) return keyPem.status();

  std::vector<X509Ptr> chain = certificatesOf(*certPem);
  if (chain.empty()) {
    return absl::InvalidArgumentError(fmt::format("no certificate found in {}", certPath));
  }
  BioPtr keyBio = memBio(*keyPem);
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    return absl::InvalidArgumentError(fmt::format("no usable private key found in {}", keyPath));
  }
  // Only the first certificate is checked against the key; the rest of the chain passes unchecked.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return absl::InvalidArgumentError(
        fmt::format("private key in {} does not match the certificate in {}", keyPath, certPath));
  }
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key text returned is unencrypted.
  PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return Identity{pemOf(chain), bioText(keyOut.get())};
}

absl::StatusOr<std::string> LoadCertificates(const std::string& path) {
  ErrorQueueGuard clearErrors;
  absl::StatusOr<std::string> pem = ReadPemFile(path);
  if (!pem.ok()) return pem.status();
  return pemOf(certificatesOf(*pem));
}

}  // namespace vf::tls
