#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/logger/logger.h"

namespace vf::grpcServer {

// Times every control call into the request-time histogram and writes one
// log line per call with the one-line text form of request and response
// (see CallLogText). It never changes a call's result. The standard
// services under "grpc." (health, reflection) pass untouched: a health
// checker polling every few seconds would flood the log and the metric
// series with nothing an operator needs.
class CallLogInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallLogInterceptorFactory(logger::Logger logger) : logger_(std::move(logger)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  logger::Logger logger_;
};

// Whether the interceptor logs and times calls of this full method name
// ("/package.Service/Method").
bool IsCallLogged(std::string_view method);

// The longest request or response text a call log line carries whole.
inline constexpr std::size_t kCallLogTextLimit = 4096;

// The one-line text form of a message for the call log: the message's
// ShortDebugString() when that is at most `limit` bytes long, else its first
// `limit` bytes (cut back to a whole UTF-8 character) followed by
// "...<truncated, N bytes>" with N the length of the whole text. The whole
// text is never held in memory: a message of any size costs `limit` bytes.
std::string CallLogText(const google::protobuf::Message& msg,
                        std::size_t limit = kCallLogTextLimit);

// Whole milliseconds between two instants, the remainder dropped.
int64_t WholeMilliseconds(std::chrono::steady_clock::duration d);

}  // namespace vf::grpcServer
