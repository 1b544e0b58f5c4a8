/*
 * Chooses channel credentials for the media controller. Without MKUseTLS they are plain text.
 * Otherwise the client identity and CA roots are loaded first, so unusable material fails even
 * when verification is skipped. One address with verification gets standard SSL credentials, which
 * check both chain and name against the target. A list, or skipped verification, uses the
 * experimental TLS options: either nothing is checked, or AnyListedHostVerifier accepts a verified
 * chain whose names match any configured host.
 */
#include "vidforge/grpcClients/mk_credentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "absl/status/status.h"
#include "tools/tls/pem_files.h"

namespace vf::grpcClients {
namespace {

absl::StatusOr<tls::Identity> loadIdentity(const std::string& certPath,
                                           const std::string& keyPath) {
  // Empty paths are refused before any file is read.
  if (certPath.empty() || keyPath.empty()) {
    return absl::InvalidArgumentError(
        "TLS towards the media controller needs a client certificate and key");
  }
  return tls::LoadIdentity(certPath, keyPath);
}

absl::StatusOr<std::string> loadRoots(const std::string& caPath) {
  absl::StatusOr<std::string> roots = tls::LoadCertificates(caPath);
  // An ok result holding no certificate text, such as from an empty file, is turned into an error
  // that names the path.
  if (roots.ok() && roots->empty()) {
    return absl::InvalidArgumentError(
        fmt::format("failed to add CA certificates from {}: no certificate found", caPath));
  }
  return roots;
}

bool sameIP(std::string_view a, const std::string& b) {
  std::string as(a);
  unsigned char x[16];
  unsigned char y[16];
  // Both texts are parsed to bytes so that different spellings of one address match, such as "::1"
  // and "0:0:0:0:0:0:0:1". A host name fails both parses and so matches no IP name. An IPv4 name
  // never matches an IPv6 host.
  if (inet_pton(AF_INET, as.c_str(), x) == 1) {
    return inet_pton(AF_INET, b.c_str(), y) == 1 && std::memcmp(x, y, 4) == 0;
  }
  if (inet_pton(AF_INET6, as.c_str(), x) == 1) {
    return inet_pton(AF_INET6, b.c_str(), y) == 1 && std::memcmp(x, y, 16) == 0;
  }
  return false;
}

bool iequal(std::string_view a, std::string_view b) {
  // Compares case-insensitively only when the lengths are equal, so "MK.Example" matches
  // "mk.example" but a prefix never matches.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A DNS name of a certificate matches `host` exactly or as "*.rest", the
// wildcard standing for the whole first label.
bool dnsNameMatches(std::string_view name, std::string_view host) {
  if (name.starts_with("*.")) {
    size_t dot = host.find('.');
    // For "*.example.com", the host from its first dot on must equal ".example.com". So
    // "a.example.com" matches, while "example.com" and "a.b.example.com" do not. dot > 0 refuses a
    // host that starts with a dot.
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
    // Only the subject alternative names are checked here. For each host in configured order, the
    // IP names are tried before the DNS names.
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
    // Returning true means the check finished synchronously, with its outcome in syncStatus. The
    // callback is never used, which is why Cancel has nothing to stop.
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

  absl::StatusOr<tls::Identity> identity = loadIdentity(config.MKClientCert, config.MKClientKey);
  if (!identity.ok()) return identity.status();
  absl::StatusOr<std::string> roots = loadRoots(config.MKCACert);
  if (!roots.ok()) return roots.status();

  // The standard SSL credentials check the name against the single target, so they only serve for
  // one address with verification on.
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
  // Both the roots and the identity pair are taken from the provider set above.
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  // For a list, the authority names only the first item while the answering server may be any of
  // them. So the host check is left to the verifier, or skipped.
  options.set_check_call_host(false);
  if (config.MKInsecureSkipVerify) {
    // Neither the chain nor the name is checked, yet the client certificate is still offered.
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
