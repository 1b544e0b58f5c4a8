/*
 * Runs the service for the media benchmarks: StartService starts a fake media controller, an
 * optional callback fake and the service process with one media profile, waits for it to be ready,
 * then starts a pinger on its API. AddedOutput adds one output through that API, registers it with
 * the pinger, and on destruction unregisters, removes it and waits for the service's workers to
 * end. The Instance destructor stops the pinger before the service gets SIGTERM.
 */
#include "bench_service.h"

#include <csignal>
#include <stdexcept>
#include <thread>

#include "configs/config.h"
#include "media.h"

namespace vf::mediabench {

using namespace std::chrono_literals;

Instance::~Instance() {
  // The pinger goes first so it stops calling the service's API before the service is told to
  // exit.
  pinger.reset();
  if (service && service->Running()) {
    service->Signal(SIGTERM);
    service->WaitExit(10s);
  }
}

namespace {

bool serviceKnowsProfiles() {
  for (const auto& s : configs::Settings())
    if (s.variable == "MEDIA_PROFILE") return true;
  return false;
}

}  // namespace

std::unique_ptr<Instance> StartService(const std::string& profile, const InstanceOptions& o,
                                       std::string* why, std::string* serviceSaid) {
  const bool known = serviceKnowsProfiles();
  // A service without profile support can still run the "standard" side; that service then gets no
  // MEDIA_PROFILE variable.
  if (!known && profile != "standard") {
    *why = "service has no MEDIA_PROFILE";
    return nullptr;
  }
  auto inst = std::make_unique<Instance>();
  auto mc = fakes::FakeMediaController::Start();
  // A failed fake controller throws, unlike a refused profile, which returns nullptr with `why`.
  if (!mc.ok()) throw std::runtime_error("fake media controller: " + mc.status().ToString());
  inst->mc = std::move(*mc);
  if (o.callbacks) inst->callbacks = std::make_unique<fakes::FakeCallbacks>();
  e2e::ServicePorts ports;
  ports.minUdp = e2e::FreePortRange(o.udpPorts);
  // For example, 64 ports from 40000 give the span 40000 to 40064.
  ports.maxUdp = ports.minUdp + o.udpPorts;
  e2e::Env env = e2e::BaseEnv(ports, inst->mc->Address(), 3000);
  if (known) env["MEDIA_PROFILE"] = profile;
  env["USE_GST_IMAGEFREEZE"] = o.imagefreeze ? "true" : "false";
  inst->service = e2e::Service::Start(env);
  // Not ready within 20 s counts as a refusal; the dropped instance's destructor then sends
  // SIGTERM if the service still runs.
  if (!inst->service->WaitReady(20s)) {
    *why = "service refused MEDIA_PROFILE=" + profile;
    if (serviceSaid)
      *serviceSaid =
          e2e::LineWith(inst->service->Stderr() + inst->service->Stdout(), "MEDIA_PROFILE");
    return nullptr;
  }
  inst->pinger = std::make_unique<e2e::Pinger>(inst->service->Api(), 1000ms);
  return inst;
}

std::string SideLabel(const std::string& profile, bool imagefreeze) {
  return profile + (imagefreeze ? "+if" : "-if");
}

std::pair<std::string, bool> ParseSideLabel(const std::string& label) {
  // The length check keeps a bare "+if" whole; "realtime+if" gives {"realtime", true}.
  if (label.size() > 3) {
    const std::string tail = label.substr(label.size() - 3);
    if (tail == "+if" || tail == "-if") return {label.substr(0, label.size() - 3), tail == "+if"};
  }
  return {label, false};
}

vidforge::Codecs ProtoCodec(const std::string& n) {
  if (n == "vp8") return vidforge::VP8;
  if (n == "vp9") return vidforge::VP9;
  if (n == "h265") return vidforge::H265;
  // Any other name, "h264" included, gives H.264.
  return vidforge::H264;
}

vidforge::AddVideoOutputRequest OutputRequest(const std::string& id, int target,
                                              const OutputShape& s) {
  auto r = e2e::AddRequest(id, "mediabench", target, ProtoCodec(s.in), ProtoCodec(s.out));
  auto* q = r.mutable_quality();
  q->set_width(s.width);
  q->set_height(s.height);
  q->set_framerate(s.fps);
  q->set_bitratekbitsec(s.outKbps);
  r.set_outpayload(96);
  r.set_outssrc(1234);
  return r;
}

AddedOutput::AddedOutput(Instance& inst, const vidforge::AddVideoOutputRequest& req)
    : inst_(inst), id_(req.id()) {
  vidforge::AddVideoOutputResponse resp;
  auto st = inst.service->Api().AddVideoOutput(e2e::Ctx(10s).get(), req, &resp);
  if (!st.ok()) throw std::runtime_error("AddVideoOutput: " + st.error_message());
  port_ = resp.inputaddress().port();
  inst.pinger->Add(id_);
}

AddedOutput::~AddedOutput() {
  inst_.pinger->Remove(id_);
  vidforge::RemoveOutputRequest req;
  req.set_id(id_);
  vidforge::RemoveOutputResponse resp;
  inst_.service->Api().RemoveOutput(e2e::Ctx(5s).get(), req, &resp);
  const auto until = Clock::now() + 5s;
  // This waits for every worker of the service, not only this output's, and gives up silently
  // after 5 s.
  while (!inst_.service->Workers().empty() && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
}

}  // namespace vf::mediabench
