/*
 * Builds the media controller client and makes its one call. NewMKClient turns the configured
 * addresses into a channel target, gets credentials for that target, and for a list adds
 * round-robin balancing and a fixed authority. It then wraps a channel that connects lazily in an
 * MK. RemoveTransServer makes one blocking unary call each time it is called, with its own
 * deadline.
 */
#include "vidforge/grpcClients/mk.h"

#include <chrono>

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "vidforge/grpcClients/mk_credentials.h"
#include "vidforge/grpcClients/mk_target.h"

namespace vf::grpcClients {
namespace {

// Replaces the default pick-first policy, so a list target spreads calls over all its addresses
// instead of staying on the first one that connects.
constexpr char kRoundRobinConfig[] = R"({"loadBalancingConfig": [{"round_robin":{}}]})";

}  // namespace

MK::MK(std::unique_ptr<mediacontroller::mediacontroller::StubInterface> client,
       int32_t grpcTimeoutSec)
    : client_(std::move(client)), grpcTimeout_(grpcTimeoutSec) {}

absl::Status MK::RemoveTransServer(const std::string& id, const std::string& eventID) const {
  // A ClientContext serves a single call, so each call makes a fresh one. This is also why
  // concurrent calls on the shared stub do not interfere.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(grpcTimeout_));
  vidforge::RemoveOutputRequest request;
  request.set_eventid(eventID);
  request.set_id(id);
  vidforge::RemoveOutputResponse response;
  grpc::Status st = client_->RemoveOutputTransServer(&ctx, request, &response);
  if (st.ok()) return absl::OkStatus();
  // gRPC and absl share the canonical code numbering, so the cast keeps the code (NOT_FOUND
  // becomes kNotFound), and the message is passed on unchanged.
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()), st.error_message());
}

absl::StatusOr<std::shared_ptr<MK>> NewMKClient(const configs::Config& config) {
  absl::StatusOr<MKTarget> target = MakeMKTarget(config.MKAdresses);
  if (!target.ok()) return target.status();
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> creds =
      MakeMKCredentials(config, *target);
  if (!creds.ok()) return creds.status();

  grpc::ChannelArguments args;
  if (target->roundRobin) {
    args.SetServiceConfigJSON(kRoundRobinConfig);
    // A list target reads "ipv4:a:p,b:p". This makes the authority sent with each call host:port
    // of the first item instead of that list.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target->authority);
  }
  // Connects lazily: the controller need not be up yet.
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target->target, *creds, args);
  return std::make_shared<MK>(mediacontroller::mediacontroller::NewStub(channel),
                              config.GRPCDefaultTimeoutSec);
}

}  // namespace vf::grpcClients
