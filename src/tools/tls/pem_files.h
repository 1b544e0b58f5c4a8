#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace vf::tls {

// The largest PEM file read: certificate bundles are a few KiB, so a bigger
// file is a wrong path rather than a certificate.
inline constexpr size_t kMaxPemFileBytes = 1 << 20;

// The bytes of a file of at most kMaxPemFileBytes. Errors: "open PATH: ...",
// "read PATH: ...", "PATH: larger than 1048576 bytes".
absl::StatusOr<std::string> ReadPemFile(const std::string& path);

// A certificate chain with its private key, both as PEM text.
struct Identity {
  std::string certChain;  // every certificate of the file, leaf first
  std::string privateKey;
};

// Loads the certificate chain of `certPath` and the private key of `keyPath`
// and checks that the key belongs to the first certificate. Encrypted keys
// are refused rather than prompting for a pass phrase. The errors name the
// files, never their contents.
absl::StatusOr<Identity> LoadIdentity(const std::string& certPath, const std::string& keyPath);

// Every certificate of the PEM file `path` (blocks of other kinds are
// skipped), re-encoded as PEM; the empty text when it holds none.
absl::StatusOr<std::string> LoadCertificates(const std::string& path);

}  // namespace vf::tls
