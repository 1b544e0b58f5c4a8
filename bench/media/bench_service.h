#pragma once

// The service as the media benchmark runs it: a process with one media
// profile, its fake media controller and (when asked) the caller's
// key-frame callback service; outputs added on it and removed again.

#include <memory>
#include <string>
#include <utility>

#include "e2e/service.h"
#include "fakes/callbacks/fake_callbacks.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"

namespace vf::mediabench {

struct Instance {
  std::unique_ptr<fakes::FakeMediaController> mc;
  std::unique_ptr<fakes::FakeCallbacks> callbacks;  // only when asked for
  std::unique_ptr<e2e::Service> service;
  std::unique_ptr<e2e::Pinger> pinger;
  ~Instance();
};

struct InstanceOptions {
  int udpPorts = 64;         // the span of UDP ports the service may give out
  bool callbacks = false;    // start a key-frame callback service too
  bool imagefreeze = false;  // USE_GST_IMAGEFREEZE of the service (the service's default: true)
};

// A side of the benchmarks is a media profile with image-freeze on or off,
// labelled "realtime+if" (USE_GST_IMAGEFREEZE=true, the service's default) or
// "realtime-if" (false); the side "before" is labelled the same way.
std::string SideLabel(const std::string& profile, bool imagefreeze);
// The profile and image-freeze setting of a label; a label without either
// suffix (ffmpeg, floor) is returned whole with image-freeze off.
std::pair<std::string, bool> ParseSideLabel(const std::string& label);

// Starts the service with MEDIA_PROFILE=profile; nullptr and `why` when it
// does not know profiles or refuses this one. On a refusal, `serviceSaid`
// (when given) gets the service's own line about MEDIA_PROFILE, if any.
std::unique_ptr<Instance> StartService(const std::string& profile, const InstanceOptions& o,
                                       std::string* why, std::string* serviceSaid = nullptr);

// The protocol's codec of a codec name ("vp8", "vp9", "h265"; H.264 else).
vidforge::Codecs ProtoCodec(const std::string& name);

// An output of `in` to `out` at w x h, `fps` and `outKbps`, sent to
// 127.0.0.1:target as payload type 96, SSRC 1234.
struct OutputShape {
  std::string in, out;
  int width, height, fps, outKbps;
};
vidforge::AddVideoOutputRequest OutputRequest(const std::string& id, int target,
                                              const OutputShape& s);

// An output added on an instance and pinged while it lives. Its end removes
// it and waits (up to 5 s) for the service's workers to go, so that what
// runs next does not share the machine with it.
class AddedOutput {
 public:
  // Throws std::runtime_error("AddVideoOutput: ...") when the service
  // refuses the output.
  AddedOutput(Instance& inst, const vidforge::AddVideoOutputRequest& req);
  ~AddedOutput();
  AddedOutput(const AddedOutput&) = delete;
  AddedOutput& operator=(const AddedOutput&) = delete;

  // Where the output's input goes.
  int InputPort() const { return port_; }

 private:
  Instance& inst_;
  std::string id_;
  int port_ = 0;
};

}  // namespace vf::mediabench
