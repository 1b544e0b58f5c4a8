#pragma once

#include <grpcpp/support/channel_arguments.h>

namespace vf::net {

// The arguments of a gRPC channel to a peer on loopback that may come up a
// little after the channel is made (the service and its worker processes
// reach each other this way): reconnect after 100 ms, backing off to at most
// 1 s, instead of gRPC's default of a second growing to two minutes. The
// minimum reconnect backoff stays at gRPC's default: gRPC also takes it as
// the least time a connection attempt may take, and a busy machine needs
// more than 100 ms to complete a handshake.
//
// Header-only on purpose: the worker links its own static gRPC and the
// service the shared one, and each caller's build supplies the gRPC headers.
inline grpc::ChannelArguments LoopbackChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  return args;
}

}  // namespace vf::net
