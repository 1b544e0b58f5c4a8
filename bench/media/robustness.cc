// Input robustness of the service, per media profile: one row per thing a
// live input meets in a conference, through the real service and worker. The
// input comes from the numbered-frame Sender through an ImpairedRelay; the
// output is read by the Receiver.
//
//   loss     2% of the input packets dropped at random, for the whole row
//   jitter   each input packet held 0-30 ms at random, so that packets
//            overtake each other, for the whole row
//   restart  the sender starts again: another SSRC, new sequence numbers
//            and time stamps, the frame numbering going on
//   resize   the input goes from 640x360 to 960x540 (its encoder starts
//            again, with a key frame)
//   pause    no input for 2 s, then the same stream goes on
//
// The sender answers every key-frame request the service makes to the
// caller (the key-frame callback) at once, as a conference client does; its
// own key frames are far apart (-robust_keyint frames). No NACKs are sent.
#include "robustness.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bench_service.h"
#include "e2e/service.h"
#include "impair.h"
#include "media.h"

namespace vf::mediabench {
namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Ms kPause{2000};
constexpr Ms kJitter{30};
constexpr double kLossPercent = 2;
constexpr uint32_t kRestartSsrc = 5353;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Pair {
  const char* name;
  const char* in;
  const char* out;
};
constexpr Pair kPairs[] = {{"vp8-h264", "vp8", "h264"}, {"h264-vp8", "h264", "vp8"}};
constexpr int kWidth = 640, kHeight = 360, kFps = 25, kInKbps = 1500, kOutKbps = 800;
constexpr const char* kEvents[] = {"loss", "jitter", "restart", "resize", "pause"};

// The output's counters on /metrics; nothing when the output has no series
// (it ended).
struct Counters {
  double workerStarts = 0, callerKeyFrames = 0;
};
std::optional<Counters> scrape(Instance& inst, const std::string& id) {
  httplib::Client http("127.0.0.1", inst.service->Port("HTTP_PORT"));
  http.set_read_timeout(5, 0);
  auto res = http.Get("/metrics");
  if (!res || res->status != 200) return std::nullopt;
  const std::string label = "output_id=\"" + id + "\"";
  std::optional<Counters> c;
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    if (line.find(label) == std::string::npos) continue;
    const double value = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    if (line.rfind("vidforge_output_worker_starts_total{", 0) == 0) {
      if (!c) c = Counters{};
      c->workerStarts = value;
    } else if (line.rfind("vidforge_output_caller_keyframe_requests_total{", 0) == 0) {
      if (!c) c = Counters{};
      c->callerKeyFrames = value;
    }
  }
  return c;
}

// The sender of a row (replaced on restart) and the thread that answers
// the output's key-frame callbacks with a key frame from it, noting when
// each came.
class Source {
 public:
  Source(fakes::FakeCallbacks& callbacks, std::string call)
      : callbacks_(callbacks), call_(std::move(call)) {
    seen_ = callbacks_.Calls().size();
    thread_ = std::thread([this] { answer(); });
  }
  ~Source() {
    stop_ = true;
    thread_.join();
    Replace(nullptr);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Puts `s` in place of the sender; the old one stops here.
  void Replace(std::shared_ptr<Sender> s) {
    std::shared_ptr<Sender> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(sender_, std::move(s));
    }
    if (old) old->Stop();
  }
  std::shared_ptr<Sender> Get() {
    std::lock_guard lock(mu_);
    return sender_;
  }
  // Each request: when it came, and the first frame sent after it.
  struct Request {
    Clock::time_point at;
    int64_t frame;
  };
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void answer() {
    while (!stop_) {
      if (!callbacks_.WaitCalls(seen_ + 1, 50ms)) continue;
      const auto calls = callbacks_.Calls();
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (size_t i = seen_; i < calls.size(); ++i)
        if (calls[i] == call_) requests_.push_back({now, sender_ ? sender_->NextFrame() : -1});
      seen_ = calls.size();
      if (sender_) sender_->ForceKeyFrame();
    }
  }

  fakes::FakeCallbacks& callbacks_;
  const std::string call_;
  size_t seen_ = 0;  // answer thread only, after the constructor
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::shared_ptr<Sender> sender_;  // guarded by mu_
  std::vector<Request> requests_;   // guarded by mu_
  std::thread thread_;
};

struct Row {
  std::string na;
  bool lasting = false;  // an impairment for the whole row, not one event
  int restarts = -1;     // -1: the output ended
  double freezeMs = kNaN, recoveryMs = kNaN, lat0 = kNaN, lat1 = kNaN;
  int64_t keyFrames = 0;
  double firstKeyFrameMs = kNaN;
  // The longest time from a key-frame request to the first frame read that
  // was sent after it.
  double keyFrameToOutputMs = kNaN;
  int64_t got = 0, expected = 0, unreadable = 0;
  int64_t relayLost = 0, relayReordered = 0;
  // The pause row's pictures decoded during the pause (a frozen picture
  // repeated), per second over the requested rate; from 200 ms into it.
  double pauseFpsHeld = kNaN;
};

double medianLatency(Sender& tx, Receiver& rx, int64_t from, int64_t to) {
  std::vector<double> lat;
  for (int64_t k = from; k < to; ++k) {
    auto s = tx.SentAt(k);
    auto r = rx.ReadAt(k);
    if (s && r) lat.push_back(msBetween(*s, *r));
  }
  if (lat.empty()) return kNaN;
  std::nth_element(lat.begin(), lat.begin() + long(lat.size() / 2), lat.end());
  return lat[lat.size() / 2];
}

Row runRow(Instance& inst, const Pair& pair, const std::string& event, const RobustnessOptions& o) {
  Row row;
  row.lasting = event == "loss" || event == "jitter";
  const Codec* in = CodecByName(pair.in);
  const Codec* out = CodecByName(pair.out);
  Receiver rx(*out, "", 0);
  if (!rx.Ok()) {
    row.na = "receiver failed";
    return row;
  }
  const std::string id = fmt::format("robust-{}-{}", pair.name, event);
  auto req = OutputRequest(id, rx.Port(), {pair.in, pair.out, kWidth, kHeight, kFps, kOutKbps});
  req.mutable_callbackaddress()->set_ip("127.0.0.1");
  req.mutable_callbackaddress()->set_port(inst.callbacks->Port());
  std::optional<AddedOutput> output;
  try {
    output.emplace(inst, req);
  } catch (const std::runtime_error& e) {
    row.na = e.what();
    return row;
  }

  ImpairedRelay relay(output->InputPort(), {0, Ms(0), 42, 4096});
  Source source(*inst.callbacks, "mediabench/" + id);
  Sender::Options so{in, kWidth, kHeight, kFps, kInKbps, o.keyInterval};
  source.Replace(std::make_shared<Sender>(so, relay.Port()));
  if (!source.Get()->Ok()) {
    row.na = "sender failed";
    return row;
  }
  if (!rx.WaitFirst(20s)) {
    row.na = "no output";
    return row;
  }
  sleepFor(2);  // warm-up
  const auto c0 = scrape(inst, id);
  const int64_t k0 = source.Get()->NextFrame();
  sleepFor(o.before);
  auto tx = source.Get();
  row.lat0 = medianLatency(*tx, rx, k0, tx->NextFrame() - 5);

  // The event. `eventAt` is when the input is back (or starts to be
  // impaired); `eventFrame` the first frame sent from then on.
  rx.StartWindow();
  const auto start = Clock::now();
  auto eventAt = start;
  int64_t eventFrame = tx->NextFrame();
  const int64_t freezeFrom = eventFrame - kFps;  // a second before
  if (event == "loss") {
    relay.Set(kLossPercent, Ms(0));
  } else if (event == "jitter") {
    relay.Set(0, kJitter);
  } else if (event == "restart") {
    source.Replace(nullptr);
    so.ssrc = kRestartSsrc;
    so.firstFrame = eventFrame = tx->NextFrame();
    eventAt = Clock::now();
    tx = std::make_shared<Sender>(so, relay.Port());
    source.Replace(tx);
  } else if (event == "resize") {
    tx->Resize(kWidth * 3 / 2, kHeight * 3 / 2);
    eventFrame = tx->NextFrame();
  } else if (event == "pause") {
    tx->Pause(kPause);
    eventAt = start + kPause;
  }
  std::this_thread::sleep_until(eventAt + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(o.after)));
  const auto end = Clock::now();
  relay.Set(0, Ms(0));
  const int64_t endFrame = tx->NextFrame();
  const auto c1 = scrape(inst, id);
  std::this_thread::sleep_for(500ms);  // what is on its way
  rx.EndWindow();
  source.Replace(nullptr);
  const auto window = rx.Result();
  row.unreadable = window.unreadable;
  if (event == "pause") {
    const auto from = start + 200ms, to = start + kPause;
    const auto n = std::count_if(window.pictures.begin(), window.pictures.end(),
                                 [&](auto t) { return t >= from && t < to; });
    row.pauseFpsHeld = double(n) / std::chrono::duration<double>(to - from).count() / kFps;
  }
  row.relayLost = relay.Lost();
  row.relayReordered = relay.Reordered();

  if (event == "pause") {
    // The first frame sent after the pause.
    for (int64_t k = eventFrame; k < endFrame; ++k)
      if (tx->SentAt(k)) {
        eventFrame = k;
        break;
      }
  }
  if (c0 && c1) row.restarts = int(c1->workerStarts - c0->workerStarts);

  // Progress at the receiver: frames newer than any read before them.
  std::vector<std::pair<Clock::time_point, int64_t>> reads;
  for (int64_t k = freezeFrom; k < endFrame; ++k)
    if (auto r = rx.ReadAt(k)) reads.emplace_back(*r, k);
  std::sort(reads.begin(), reads.end());
  int64_t newest = -1;
  std::optional<Clock::time_point> prev;
  double freeze = 0;
  for (const auto& [at, k] : reads) {
    if (k <= newest) continue;
    newest = k;
    if (prev) freeze = std::max(freeze, msBetween(*prev, at));
    prev = at;
  }
  row.freezeMs = prev ? std::max(freeze, msBetween(*prev, end)) : msBetween(start, end);

  if (!row.lasting) {
    std::optional<Clock::time_point> first;
    for (int64_t k = eventFrame; k < endFrame; ++k)
      if (auto r = rx.ReadAt(k); r && (!first || *r < *first)) first = r;
    if (first) row.recoveryMs = msBetween(eventAt, *first);
  }
  for (int64_t k = eventFrame; k < endFrame; ++k) {
    auto s = tx->SentAt(k);
    if (!s || *s > end - 500ms) continue;
    ++row.expected;
    if (rx.ReadAt(k)) ++row.got;
  }
  row.lat1 = medianLatency(*tx, rx, std::max(eventFrame, endFrame - 3 * kFps), endFrame - 5);
  for (const auto& q : source.Requests()) {
    if (q.at < start) continue;
    if (row.keyFrames == 0) row.firstKeyFrameMs = msBetween(eventAt, q.at);
    ++row.keyFrames;
    if (q.at > end - 1s || q.frame < 0) continue;
    std::optional<Clock::time_point> first;
    for (int64_t k = q.frame; k < endFrame; ++k)
      if (auto r = rx.ReadAt(k); r && (!first || *r < *first)) first = r;
    const double ms = first ? msBetween(q.at, *first) : msBetween(q.at, end);
    if (std::isnan(row.keyFrameToOutputMs) || ms > row.keyFrameToOutputMs)
      row.keyFrameToOutputMs = ms;
  }
  return row;
}

std::string num(double v, int prec, int width) {
  if (std::isnan(v)) return fmt::format("{:>{}}", "-", width);
  return fmt::format("{:>{}.{}f}", v, width, prec);
}

// The realtime goal: no worker restart, and the output back within one
// key-frame request plus 100 ms. After an event: the recovery beyond the
// usual latency is at most 100 ms past the first key-frame request (when one
// was needed), with at most one request. Under a lasting impairment: every
// key-frame request is answered by output within the usual latency + 100 ms,
// and the output never stands still for longer than that and two frame
// intervals (a broken frame, then the request); a freeze that no request
// ends is a miss.
std::string verdict(const Row& r) {
  if (r.restarts != 0) return "miss";
  if (r.lasting) {
    const double bound = r.lat0 + 100;
    const bool answered = r.keyFrames == 0 || r.keyFrameToOutputMs <= bound;
    return answered && r.freezeMs <= bound + 2000.0 / kFps ? "ok" : "miss";
  }
  if (std::isnan(r.recoveryMs)) return "miss";
  const double allowed = 100 + (r.keyFrames > 0 ? std::max(0.0, r.firstKeyFrameMs) : 0);
  return r.keyFrames <= 1 && r.recoveryMs - r.lat0 <= allowed ? "ok" : "miss";
}

void printRow(const std::string& pair, const std::string& event, const std::string& profile,
              const Row& r) {
  if (!r.na.empty()) {
    fmt::print("{:<9} {:<8} {:<11} n/a ({})\n", pair, event, profile, r.na);
    return;
  }
  const double pauseless = event == "pause" ? r.freezeMs - double(kPause.count()) : kNaN;
  fmt::print(
      "{:<9} {:<8} {:<11} {:>4} {} {} {} {} {:>3} {} {} {:>5}/{:<5} {} {} {:>4} {:>5} {} {}\n",
      pair, event, profile, r.restarts < 0 ? std::string("end") : std::to_string(r.restarts),
      num(r.freezeMs, 0, 7), num(pauseless, 0, 7), num(r.recoveryMs, 0, 6),
      num(r.recoveryMs - r.lat0, 0, 7), r.keyFrames, num(r.firstKeyFrameMs, 0, 6),
      num(r.keyFrameToOutputMs, 0, 6), r.got, r.expected, num(r.lat0, 0, 5), num(r.lat1, 0, 5),
      r.unreadable, r.relayLost + r.relayReordered, num(r.pauseFpsHeld, 2, 5), verdict(r));
}

}  // namespace

int PartRobustness(const RobustnessOptions& o) {
  std::vector<const Pair*> pairs;
  for (const auto& p : kPairs)
    if (o.pairs.empty() || std::find(o.pairs.begin(), o.pairs.end(), p.name) != o.pairs.end())
      pairs.push_back(&p);
  std::vector<std::string> events;
  for (const char* e : kEvents)
    if (o.events.empty() || std::find(o.events.begin(), o.events.end(), e) != o.events.end())
      events.push_back(e);
  if (pairs.empty() || events.empty()) {
    fmt::print(stderr, "media_bench: no robustness pair or event chosen\n");
    return 2;
  }
  fmt::print(
      "\n== robustness: {}x{}@{} input, {} s steady then the event, {} s measured from it; "
      "sender key frames every {} frames and on each key-frame request; load {}\n"
      "loss: {}% of input packets dropped; jitter: each input packet held 0-{} ms; restart: new "
      "SSRC, sequence numbers and time stamps; resize: input to {}x{}; pause: no input for {} "
      "ms\n",
      kWidth, kHeight, kFps, o.before, o.after, o.keyInterval, loadAverage(), kLossPercent,
      kJitter.count(), kWidth * 3 / 2, kHeight * 3 / 2, kPause.count());
  std::map<std::string, std::unique_ptr<Instance>> instances;
  std::map<std::string, std::string> refused;
  for (const auto& profile : o.profiles) {
    std::string why;
    const auto [name, imagefreeze] = ParseSideLabel(profile);
    // "before": the realtime profile of the build in o.beforeDir.
    const bool before = name == "before";
    if (before) e2e::UseServiceDir(o.beforeDir);
    auto inst = StartService(before ? "realtime" : name,
                             {.udpPorts = 64, .callbacks = true, .imagefreeze = imagefreeze}, &why);
    if (before) e2e::UseServiceDir("");
    if (inst)
      instances[profile] = std::move(inst);
    else
      refused[profile] = why;
  }
  fmt::print(
      "{:<9} {:<8} {:<11} {:>4} {:>7} {:>7} {:>6} {:>7} {:>3} {:>6} {:>6} {:>11} {:>5} {:>5} "
      "{:>4} {:>5} {:>5} {}\n",
      "pair", "event", "profile", "rst", "freeze", "frz-2s", "rec", "rec-lat", "kf", "kf@",
      "kf>out", "got/exp", "lat0", "lat1", "unrd", "imp", "pzfps", "goal");
  for (const Pair* p : pairs)
    for (const auto& e : events)
      for (const auto& profile : o.profiles) {
        Row r;
        if (refused.count(profile))
          r.na = refused[profile];
        else
          r = runRow(*instances[profile], *p, e, o);
        printRow(p->name, e, profile, r);
        std::fflush(stdout);
      }
  fmt::print(
      "(ms throughout. profile: +if with USE_GST_IMAGEFREEZE=true (the service's default), -if "
      "with false. rst: worker starts for the output during the row beyond the first "
      "(vidforge_output_worker_starts_total; end: the output ended); freeze: longest time without "
      "a newer frame read at the receiver, from a second before the event to the end; frz-2s: the "
      "pause row's freeze less the 2 s without input; rec: from the event (the restart, the first "
      "frame at the new size, the end of the pause) to the first frame read that was sent after "
      "it; rec-lat: rec less lat0; kf: key-frame requests passed to the caller from the event "
      "on; kf@: the first, from the event; kf>out: the longest from a request to the first "
      "frame read that was sent after it; got/exp: frames read / sent from the event on; "
      "lat0/lat1: p50 latency before the event and over the last 3 s; unrd: pictures whose number "
      "could not be read; imp: packets the relay dropped or reordered; pzfps: in the pause "
      "row, pictures decoded during the pause from 200 ms into it (the frozen picture repeated), "
      "per second over the requested rate; goal (realtime's): no "
      "worker restart; after an event rec-lat <= kf@ + 100 ms with at most one request; under "
      "loss or jitter kf>out <= lat0 + 100 ms and freeze <= lat0 + 100 ms + two frames. "
      "Machine shared with other work: see the load average above.)\n");
  return 0;
}

}  // namespace vf::mediabench
