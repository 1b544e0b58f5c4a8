/*
 * Produces a bounded one-line text of a protobuf message for the call log, plus the per-call
 * interceptor that uses it. CallLogText prints through PrefixKeepingStream, which stores only the
 * first limit+1 bytes and counts the rest, so the reported length is exact while memory stays
 * small. The factory creates one CallLogInterceptor per logged call; it captures texts at the
 * receive and send hooks, and just before the status goes out it records the elapsed time and
 * writes the log line.
 */
#include "vidforge/grpcServer/interceptor.h"

#include <fmt/format.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <optional>

#include "tools/grpcstatus/grpc_status_text.h"
#include "vidforge/metrics/metrics.h"

namespace vf::grpcServer {

using grpc::experimental::InterceptionHookPoints;

// Converts through nanoseconds and divides, so the remainder is dropped: 1,999,999 ns gives 1.
int64_t WholeMilliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1000000;
}

namespace {

// An output stream that keeps the first `keep` bytes written to it and only
// counts the rest, writing them over one scratch buffer.
class PrefixKeepingStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit PrefixKeepingStream(std::size_t keep) : keep_(keep) {}

  // Offers the unfilled tail of kept_ until keep_ bytes are kept, then the same scratch buffer
  // every time. The previous buffer's last byte is saved first because scratch gets overwritten.
  // total_ counts every offered byte, and BackUp takes the unused ones back.
  bool Next(void** data, int* size) override {
    if (lastSize_ > 0) lastByte_ = lastData_[lastSize_ - 1];
    if (kept_.size() < keep_) {
      const std::size_t from = kept_.size();
      kept_.resize(keep_);
      lastData_ = kept_.data() + from;
      lastSize_ = static_cast<int>(keep_ - from);
      inKept_ = true;
    } else {
      lastData_ = scratch_;
      lastSize_ = static_cast<int>(sizeof scratch_);
      inKept_ = false;
    }
    *data = lastData_;
    *size = lastSize_;
    total_ += lastSize_;
    return true;
  }

  // Only the buffer of the last Next may be given back.
  void BackUp(int count) override {
    total_ -= count;
    lastSize_ -= count;
    if (inKept_) kept_.resize(kept_.size() - static_cast<std::size_t>(count));
  }

  int64_t ByteCount() const override { return total_; }

  const std::string& Kept() const { return kept_; }
  // The last byte written, or none.
  std::optional<char> LastByte() const {
    if (lastSize_ > 0) return lastData_[lastSize_ - 1];
    return lastByte_;
  }

 private:
  const std::size_t keep_;
  std::string kept_;
  char scratch_[4096];
  char* lastData_ = nullptr;
  int lastSize_ = 0;
  bool inKept_ = false;
  std::optional<char> lastByte_;
  int64_t total_ = 0;
};

}  // namespace

std::string CallLogText(const google::protobuf::Message& msg, std::size_t limit) {
  // The printer of ShortDebugString, which leaves one blank at the end.
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  // One byte past the limit is kept. When the text fits, that byte is room for the printer's final
  // blank; when it doesn't fit, text[limit] exists for the UTF-8 check below.
  PrefixKeepingStream out(limit + 1);
  printer.Print(msg, &out);
  std::size_t whole = static_cast<std::size_t>(out.ByteCount());
  if (whole > 0 && out.LastByte() == ' ') --whole;
  std::string text = out.Kept();
  if (whole <= limit) {
    text.resize(whole);
    return text;
  }
  // Bytes of the form 10xxxxxx continue a UTF-8 character, and stepping back past them moves the
  // cut to a character's first byte. With limit 5 and ID: "ab", text[5] is 'a', so 5 bytes stay
  // and the suffix reports 8 bytes.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += fmt::format("...<truncated, {} bytes>", whole);
  return text;
}

namespace {

class CallLogInterceptor : public grpc::experimental::Interceptor {
 public:
  CallLogInterceptor(const logger::Logger& logger, std::string method)
      : logger_(logger), method_(std::move(method)), start_(std::chrono::steady_clock::now()) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // Each received message overwrites request_, so a call with several messages logs the last
      // one.
      if (auto* msg = static_cast<const google::protobuf::Message*>(methods->GetRecvMessage()))
        request_ = CallLogText(*msg);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      if (auto* msg = static_cast<const google::protobuf::Message*>(methods->GetSendMessage()))
        response_ = CallLogText(*msg);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      // Time runs from the interceptor's creation for this call until its status is sent.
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

bool IsCallLogged(std::string_view method) { return !method.starts_with("/grpc."); }

grpc::experimental::Interceptor* CallLogInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  // A null interceptor leaves this call without logging or timing.
  if (!IsCallLogged(info->method())) return nullptr;
  // The interceptor keeps a reference to this factory's logger_, so the factory must outlive the
  // calls it intercepts.
  return new CallLogInterceptor(logger_, info->method());
}

}  // namespace vf::grpcServer
