/*
 * Helpers the worker tests share: StartWorker turns its arguments into worker flags, WorkerSpawn
 * adds this process's environment plus the test secret, and Process::Start runs the binary
 * WorkerPath names. UdpReceiver and GstPipeline stand on either side of the worker's media, as its
 * output target and as a live input. FakeCallback serves RequestKeyFrame on an ephemeral loopback
 * port, recording each call's time under mu_ and waking WaitCalls. WorkerClient opens a control
 * channel that carries the same secret the worker was started with.
 */
#include "harness.h"

#include "support/free_port.h"
#include "tools/workerproto/worker_secret.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

// Lets WorkerSpawn copy every variable of the test process into the worker's environment.
extern char** environ;

namespace vf::workertest {

std::string WorkerPath() {
  // An unset or empty variable falls back to the worker built under VF_BINARY_DIR.
  if (const char* path = std::getenv("VF_TEST_PIPEWORKER"); path != nullptr && *path != '\0') {
    return path;
  }
  return std::string(VF_BINARY_DIR) + "/cmd/pipeworker/pipeworker";
}

std::unique_ptr<Process> StartWorker(int port, const std::string& pipeline, int64_t pingTimeoutMs,
                                     const std::string& callback) {
  std::vector<std::string> args{"-port=" + std::to_string(port)};
  if (!callback.empty()) args.push_back("-callbackGrpcAddress=" + callback);
  args.push_back("-pipeline=" + pipeline);
  args.push_back("-pingTimeout=" + std::to_string(pingTimeoutMs));
  return Process::Start(WorkerSpawn(args));
}

Spawn WorkerSpawn(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The secret goes after the copied variables, so the worker receives it alongside the rest of
  // the test's environment.
  env.push_back(std::string(workerproto::kWorkerSecretVariable) + "=" + kTestWorkerSecret);
  Spawn spawn;
  spawn.path = WorkerPath();
  spawn.args = args;
  spawn.env = std::move(env);
  return spawn;
}

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
}  // namespace

int FreePort(int type) { return testsupport::FreeLoopbackPort(type); }

UdpReceiver::UdpReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  // Port 0 lets the kernel choose a free port, which boundPort reads back into port_.
  auto a = loopback(0);
  if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind");
  }
  port_ = boundPort(fd_.Get());
}

std::optional<std::vector<uint8_t>> UdpReceiver::Recv(Ms timeout) {
  pollfd p{fd_.Get(), POLLIN, 0};
  // A timeout and a poll error both yield nothing; a zero timeout checks without waiting.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // 65536 bytes hold any UDP datagram; the vector is then cut to the received length.
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(size_t(n));
  return buf;
}

GstPipeline::GstPipeline(const std::string& text) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(text.c_str(), &err);
  // Sinking the floating reference makes pipeline_ an owned reference that the destructor
  // releases.
  if (p != nullptr) p = GST_ELEMENT(gst_object_ref_sink(p));
  // Any parse error, even one that still produced a pipeline, leaves pipeline_ null, so Ok() is
  // false and nothing plays.
  if (err != nullptr) {
    g_error_free(err);
    if (p != nullptr) gst_object_unref(p);
    return;
  }
  pipeline_ = p;
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

GstPipeline::~GstPipeline() {
  if (pipeline_ == nullptr) return;
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

FakeCallback::FakeCallback() {
  grpc::ServerBuilder b;
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Port 0 picks a free port, which BuildAndStart writes into port_.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(this);
  server_ = b.BuildAndStart();
  if (!server_) throw std::runtime_error("fake callback server");
}

FakeCallback::~FakeCallback() { server_->Shutdown(); }

grpc::Status FakeCallback::RequestKeyFrame(grpc::ServerContext* ctx,
                                           const ::gstreamer::RequestKeyFrameRequest*,
                                           ::gstreamer::RequestKeyFrameResponse*) {
  // As the service's callback server: only the worker's calls count.
  if (auto st = workerproto::CheckWorkerSecret(*ctx, kTestWorkerSecret); !st.ok()) return st;
  std::function<void()> answer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    // The answer is copied under the lock but run after it is released, so a slow answer holds up
    // neither Calls nor WaitCalls.
    answer = answer_;
  }
  if (answer) answer();
  return grpc::Status::OK;
}

void FakeCallback::OnCall(std::function<void()> answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<std::chrono::steady_clock::time_point> FakeCallback::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeCallback::WaitCalls(size_t n, Ms timeout) {
  std::unique_lock lock(mu_);
  // Calls made before the wait count too: it returns at once when n are already recorded.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

std::unique_ptr<::gstreamer::Pipeworker::Stub> WorkerClient(int port, bool* connected) {
  auto ch = workerproto::WorkerSecretChannel("127.0.0.1:" + std::to_string(port), kTestWorkerSecret,
                                             grpc::ChannelArguments());
  *connected = ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
  // The stub is returned even when the connection failed; the caller must check connected.
  return ::gstreamer::Pipeworker::NewStub(ch);
}

}  // namespace vf::workertest
