#pragma once

#include <memory>

#include <grpcpp/security/credentials.h>

#include "absl/status/statusor.h"
#include "configs/config.h"
#include "vidforge/grpcClients/mk_target.h"

namespace vf::grpcClients {

// Transport security towards the media controller.
//
// Plain text unless MKUseTLS. With TLS the client always offers the
// certificate MKClientCert with key MKClientKey (both must load and match),
// and trusts only the certificates of MKCACert (at least one). The server's
// certificate chain is checked against them and its name against the address
// unless MKInsecureSkipVerify; with several addresses, the certificate must
// name the host of one of them.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> MakeMKCredentials(
    const configs::Config& config, const MKTarget& target);

}  // namespace vf::grpcClients
