#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace vf::workertest {

std::unique_ptr<Process> Process::Start(const std::string& path,
                                        const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::unique_ptr<Process> p(new Process());
  p->started_ = std::chrono::steady_clock::now();
  int rc = ::posix_spawn(&p->pid_, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("posix_spawn " + path);
  }
  Process* raw = p.get();
  p->outReader_ = std::thread([raw, fd = outPipe[0]] { raw->readInto(fd, raw->out_); });
  p->errReader_ = std::thread([raw, fd = errPipe[0]] { raw->readInto(fd, raw->err_); });
  return p;
}

void Process::readInto(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    out.append(buf, size_t(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  ++readersDone_;
  cv_.notify_all();
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // The pipes reach end of file once the child (and its inheritors) are gone.
  outReader_.join();
  errReader_.join();
}

bool Process::WaitStdout(const std::string& part, Ms timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return out_.find(part) != std::string::npos; });
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<int> Process::WaitExit(Ms timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // The child is gone; what it wrote is still in the pipes. Let the
      // readers take it in (a descendant holding a pipe open bounds the wait).
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, Ms(2000), [&] { return readersDone_ == 2; });
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(Ms(5));
  }
  return status_;
}

bool Process::Running() { return !WaitExit(Ms(0)).has_value(); }

std::string WorkerPath() { return std::string(VF_BINARY_DIR) + "/cmd/pipeworker/pipeworker"; }

std::unique_ptr<Process> StartWorker(int port, const std::string& pipeline, int64_t pingTimeoutMs,
                                     const std::string& callback) {
  std::vector<std::string> args{"-port=" + std::to_string(port)};
  if (!callback.empty()) args.push_back("-callbackGrpcAddress=" + callback);
  args.push_back("-pipeline=" + pipeline);
  args.push_back("-pingTimeout=" + std::to_string(pingTimeoutMs));
  return Process::Start(WorkerPath(), args);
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

int FreePort(int type) {
  sys::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  auto a = loopback(0);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind");
  }
  return boundPort(fd.Get());
}

UdpReceiver::UdpReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  auto a = loopback(0);
  if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind");
  }
  port_ = boundPort(fd_.Get());
}

std::optional<std::vector<uint8_t>> UdpReceiver::Recv(Ms timeout) {
  pollfd p{fd_.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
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
  if (p != nullptr) p = GST_ELEMENT(gst_object_ref_sink(p));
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
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(this);
  server_ = b.BuildAndStart();
  if (!server_) throw std::runtime_error("fake callback server");
}

FakeCallback::~FakeCallback() { server_->Shutdown(); }

grpc::Status FakeCallback::RequestKeyFrame(grpc::ServerContext*,
                                           const ::gstreamer::RequestKeyFrameRequest*,
                                           ::gstreamer::RequestKeyFrameResponse*) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::chrono::steady_clock::now());
  cv_.notify_all();
  return grpc::Status::OK;
}

std::vector<std::chrono::steady_clock::time_point> FakeCallback::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeCallback::WaitCalls(size_t n, Ms timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

std::unique_ptr<::gstreamer::Pipeworker::Stub> WorkerClient(int port, bool* connected) {
  auto ch =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  *connected = ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return ::gstreamer::Pipeworker::NewStub(ch);
}

}  // namespace vf::workertest
