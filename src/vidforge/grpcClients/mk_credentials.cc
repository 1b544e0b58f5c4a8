#include "vidforge/grpcClients/mk_credentials.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "absl/status/status.h"
#include "tools/sys/errno_status.h"
#include "tools/sys/unique_fd.h"

namespace vf::grpcClients {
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

absl::StatusOr<std::string> readFile(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::ErrnoStatus("open " + path);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoStatus("read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

BioPtr memBio(const std::string& data) {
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
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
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

// Encrypted keys are refused rather than prompting for a pass phrase.
int noPassphrase(char*, int, int, void*) { return 0; }

struct Identity {
  std::string certChain;
  std::string privateKey;
};

absl::StatusOr<Identity> loadIdentity(const std::string& certPath, const std::string& keyPath) {
  if (certPath.empty() || keyPath.empty()) {
    return absl::InvalidArgumentError(
        "TLS towards the media controller needs a client certificate and key");
  }
  absl::StatusOr<std::string> certPem = readFile(certPath);
  if (!certPem.ok()) return certPem.status();
  absl::StatusOr<std::string> keyPem = readFile(keyPath);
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
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return absl::InvalidArgumentError(
        fmt::format("private key in {} does not match the certificate in {}", keyPath, certPath));
  }
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return Identity{pemOf(chain), bioText(keyOut.get())};
}

absl::StatusOr<std::string> loadRoots(const std::string& caPath) {
  absl::StatusOr<std::string> pem = readFile(caPath);
  if (!pem.ok()) return pem.status();
  std::vector<X509Ptr> certs = certificatesOf(*pem);
  if (certs.empty()) {
    return absl::InvalidArgumentError(
        fmt::format("failed to add CA certificates from {}: no certificate found", caPath));
  }
  return pemOf(certs);
}

bool sameIP(std::string_view a, const std::string& b) {
  std::string as(a);
  unsigned char x[16];
  unsigned char y[16];
  if (inet_pton(AF_INET, as.c_str(), x) == 1) {
    return inet_pton(AF_INET, b.c_str(), y) == 1 && std::memcmp(x, y, 4) == 0;
  }
  if (inet_pton(AF_INET6, as.c_str(), x) == 1) {
    return inet_pton(AF_INET6, b.c_str(), y) == 1 && std::memcmp(x, y, 16) == 0;
  }
  return false;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A DNS name of a certificate matches `host` exactly or as "*.rest", the
// wildcard standing for the whole first label.
bool dnsNameMatches(std::string_view name, std::string_view host) {
  if (name.starts_with("*.")) {
    size_t dot = host.find('.');
    return dot != std::string_view::npos && dot > 0 && iequal(name.substr(1), host.substr(dot));
  }
  return iequal(name, host);
}

// With several controller addresses the channel has no single name to check
// the server's certificate against. After the chain has been verified with the
// configured roots, this accepts a certificate that names (as a DNS or IP
// subject alternative name) the host of any configured address.
class AnyListedHostVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit AnyListedHostVerifier(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* syncStatus) override {
    std::vector<grpc::string_ref> dns = request->dns_names();
    std::vector<grpc::string_ref> ips = request->ip_names();
    for (const std::string& host : hosts_) {
      for (const grpc::string_ref& ip : ips) {
        if (sameIP(std::string_view(ip.data(), ip.size()), host)) {
          *syncStatus = grpc::Status::OK;
          return true;
        }
      }
      for (const grpc::string_ref& name : dns) {
        if (dnsNameMatches(std::string_view(name.data(), name.size()), host)) {
          *syncStatus = grpc::Status::OK;
          return true;
        }
      }
    }
    *syncStatus = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                               "server certificate names none of the media controller hosts");
    return true;
  }

  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const std::vector<std::string> hosts_;
};

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> MakeMKCredentials(
    const configs::Config& config, const MKTarget& target) {
  if (!config.MKUseTLS) return grpc::InsecureChannelCredentials();

  ErrorQueueGuard clearErrors;
  absl::StatusOr<Identity> identity = loadIdentity(config.MKClientCert, config.MKClientKey);
  if (!identity.ok()) return identity.status();
  absl::StatusOr<std::string> roots = loadRoots(config.MKCACert);
  if (!roots.ok()) return roots.status();

  if (!config.MKInsecureSkipVerify && !target.roundRobin) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *roots;
    ssl.pem_private_key = identity->privateKey;
    ssl.pem_cert_chain = identity->certChain;
    return grpc::SslCredentials(ssl);
  }

  namespace gx = grpc::experimental;
  gx::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(std::make_shared<gx::StaticDataCertificateProvider>(
      *roots, std::vector<gx::IdentityKeyCertPair>{
                  gx::IdentityKeyCertPair{identity->privateKey, identity->certChain}}));
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_check_call_host(false);
  if (config.MKInsecureSkipVerify) {
    options.set_verify_server_certs(false);
    options.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  } else {
    options.set_verify_server_certs(true);
    options.set_certificate_verifier(
        gx::ExternalCertificateVerifier::Create<AnyListedHostVerifier>(target.hosts));
  }
  std::shared_ptr<grpc::ChannelCredentials> creds = gx::TlsCredentials(options);
  if (!creds) return absl::InternalError("can't make TLS credentials for the media controller");
  return creds;
}

}  // namespace vf::grpcClients
