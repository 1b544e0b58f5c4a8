#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <string>

#include "tools/logger/logger.h"

namespace vf::grpcServer {

// Times every control call into the request-time histogram and writes one
// log line per call with the one-line text form of request and response.
// It never changes a call's result.
class CallLogInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallLogInterceptorFactory(logger::Logger logger) : logger_(std::move(logger)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  logger::Logger logger_;
};

// Whole milliseconds between two instants, the remainder dropped.
int64_t WholeMilliseconds(std::chrono::steady_clock::duration d);

}  // namespace vf::grpcServer
