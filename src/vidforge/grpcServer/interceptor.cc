#include "vidforge/grpcServer/interceptor.h"

#include <google/protobuf/message.h>

#include <optional>

#include "tools/grpcstatus/grpc_status_text.h"
#include "vidforge/metrics/metrics.h"

namespace vf::grpcServer {

using grpc::experimental::InterceptionHookPoints;

int64_t WholeMilliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1000000;
}

namespace {

class CallLogInterceptor : public grpc::experimental::Interceptor {
 public:
  CallLogInterceptor(const logger::Logger& logger, std::string method)
      : logger_(logger), method_(std::move(method)), start_(std::chrono::steady_clock::now()) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      if (auto* msg = static_cast<const google::protobuf::Message*>(methods->GetRecvMessage()))
        request_ = msg->ShortDebugString();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      if (auto* msg = static_cast<const google::protobuf::Message*>(methods->GetSendMessage()))
        response_ = msg->ShortDebugString();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      int64_t ms = WholeMilliseconds(std::chrono::steady_clock::now() - start_);
      metrics::SetRequestTime(method_, static_cast<double>(ms));
      grpc::Status status = methods->GetSendStatus();
      if (status.ok()) {
        logger_.Info("Method '{}' success, request='{}', response='{}', time='{}' ms", method_,
                     request_, response_.value_or("<nil>"), ms);
      } else {
        logger_.Warn("Method '{}' error,err='{}', request='{}', response='{}', time='{}' ms",
                     method_, grpcstatus::GrpcErrorText(status), request_, "<nil>", ms);
      }
    }
    methods->Proceed();
  }

 private:
  const logger::Logger& logger_;
  const std::string method_;
  const std::chrono::steady_clock::time_point start_;
  std::string request_;
  std::optional<std::string> response_;
};

}  // namespace

grpc::experimental::Interceptor* CallLogInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  return new CallLogInterceptor(logger_, info->method());
}

}  // namespace vf::grpcServer
