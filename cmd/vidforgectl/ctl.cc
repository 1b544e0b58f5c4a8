/*
 * Implements the vidforgectl command line. Run reads the global flags, takes the first remaining
 * argument as the command name and hands the rest to that command's function from kCommands. Each
 * command parses its own flags through CommandFlags, which starts from the global values, so
 * shared flags may stand on either side of the command name. gRPC commands build a ClientOf stub
 * over credentials chosen from -ca, -cert and -key, and each call gets its own deadline; drain and
 * ls use HTTP to the admin listener instead. A bad command line is thrown as UsageError and Run
 * turns it into exit status 2; a failed call gives exit status 1.
 */
#include "ctl.h"

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "nlohmann/json.hpp"
#include "tools/flags/flags.h"
#include "tools/grpcstatus/grpc_status_text.h"
#include "tools/tls/pem_files.h"
#include "vidforge/vidforge.grpc.pb.h"

namespace vf::vidforgectl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "vidforgectl";
// Upper bound for -timeout: 24 × 3600 × 1000 = 86,400,000 ms, one day.
constexpr int64_t kMaxTimeoutMs = 24 * 3600 * 1000;

struct CodecName {
  const char* name;
  vidforge::Codecs codec;
};
// Maps the upper-case codec names to the enum; ParseCodec searches it, and CodecFlag lists its
// names in this order when a name is unknown.
constexpr CodecName kCodecNames[] = {
    {"H263", vidforge::H263}, {"H264", vidforge::H264},   {"H265", vidforge::H265},
    {"VP8", vidforge::VP8},   {"H263P", vidforge::H263P}, {"H264HP", vidforge::H264HP},
    {"VP9", vidforge::VP9},
};

// Thrown inside a command for a bad command line; Run turns it into the
// message and exit status 2.
struct UsageError {
  std::string message;
};

// The flags every command accepts, so they may stand before or after the
// command name.
struct Common {
  // The defaults are kDefaultAddr and kDefaultTimeoutMs; Run overwrites every field with the
  // global flags before any command sees them.
  std::string addr = std::string(kDefaultAddr);
  int64_t timeoutMs = kDefaultTimeoutMs;
  std::string ca;    // PEM file of the CAs that sign the service's certificate
  std::string cert;  // PEM client certificate (chain)
  std::string key;   // PEM private key of the client certificate
};

// Shared help strings, so the global usage and every command's -h describe the TLS flags alike.
constexpr const char* kCaHelp = "TLS: PEM file of the CAs that sign the service's certificate";
constexpr const char* kCertHelp = "TLS: PEM file of the client certificate (with -key)";
constexpr const char* kKeyHelp = "TLS: PEM file of the client certificate's private key";

// The channel credentials of the common flags: plain text when none of -ca,
// -cert and -key is given; TLS otherwise, verifying the service against the
// CAs of -ca (the system's roots without it) and offering the client
// certificate of -cert and -key when given. Files that do not load are a bad
// command line.
std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const Common& c) {
  // With none of the three TLS flags the channel is plaintext; any one of them switches it to TLS.
  if (c.ca.empty() && c.cert.empty() && c.key.empty()) return grpc::InsecureChannelCredentials();
  // A certificate without its key, or a key without its certificate, cannot form an identity, so
  // the pair is all or nothing.
  if (c.cert.empty() != c.key.empty()) throw UsageError{"-cert and -key go together"};
  grpc::SslCredentialsOptions ssl;
  if (!c.ca.empty()) {
    absl::StatusOr<std::string> roots = tls::LoadCertificates(c.ca);
    if (!roots.ok()) throw UsageError{"-ca: " + std::string(roots.status().message())};
    // A readable file with no certificate would leave pem_root_certs empty, which gRPC takes as
    // the default roots, so it is refused instead of quietly changing what is trusted.
    if (roots->empty()) throw UsageError{"-ca: no certificate found in " + c.ca};
    ssl.pem_root_certs = *std::move(roots);
  }
  if (!c.cert.empty()) {
    absl::StatusOr<tls::Identity> id = tls::LoadIdentity(c.cert, c.key);
    if (!id.ok()) throw UsageError{"-cert, -key: " + std::string(id.status().message())};
    ssl.pem_cert_chain = std::move(id->certChain);
    ssl.pem_private_key = std::move(id->privateKey);
  }
  return grpc::SslCredentials(ssl);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::toupper defined for bytes above 0x7f, which a plain char
  // may hold as negative.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A command's flag set with the common flags defined in it.
class CommandFlags {
 public:
  // Each common flag is defined again here with the global value as its default, so a value given
  // after the command name overrides one given before it.
  CommandFlags(const std::string& command, const Common& common)
      : name_(command), set_(std::string(kProgram) + " " + command) {
    addr_ = set_.String("addr", common.addr, "control API address host:port");
    timeout_ = set_.Int("timeout", common.timeoutMs, "time limit of each call in milliseconds");
    ca_ = set_.String("ca", common.ca, kCaHelp);
    cert_ = set_.String("cert", common.cert, kCertHelp);
    key_ = set_.String("key", common.key, kKeyHelp);
  }

  flags::FlagSet& Set() { return set_; }

  // Parses the arguments; returns false when help was asked for (the usage
  // has then been written to `out`).
  // `notes` follow the flags in the help text.
  bool Parse(const std::vector<std::string>& args, std::ostream& out, const char* synopsis,
             std::string_view notes = {}) {
    // On Help the usage is written and false returned, so the caller exits 0 without running; a
    // parse error becomes a UsageError.
    switch (set_.Parse(args)) {
      case flags::FlagSet::Outcome::Help:
        out << "usage: " << kProgram << " " << synopsis << "\n\n" << set_.Usage();
        if (!notes.empty()) out << "\n" << notes;
        return false;
      case flags::FlagSet::Outcome::Error:
        throw UsageError{set_.Error()};
      case flags::FlagSet::Outcome::Ok:
        break;
    }
    // Any argument after the positional ones that starts with '-' and is longer than one character
    // is refused; a lone "-" passes. For example "remove a -event=e" fails instead of taking
    // "-event=e" as an id.
    for (const std::string& a : set_.Args()) {
      if (a.size() > 1 && a[0] == '-') {
        throw UsageError{"flag " + a + " after the arguments: flags go before them"};
      }
    }
    // Checked here, not per command, so every command gets a timeout in 1..86,400,000 ms.
    if (*timeout_ <= 0 || *timeout_ > kMaxTimeoutMs) {
      throw UsageError{"-timeout must be a positive number of milliseconds, at most " +
                       std::to_string(kMaxTimeoutMs)};
    }
    std::string host;
    int port = 0;
    // Only the syntax is checked; host and port are thrown away and the channel gets the address
    // text as typed.
    if (!ParseHostPort(*addr_, &host, &port)) {
      throw UsageError{"-addr: want host:port, got \"" + *addr_ + "\""};
    }
    // Built from the parsed values, so TLS flags given after the command name count too; a file
    // that fails to load surfaces here as a UsageError.
    credentials_ = ChannelCredentials(Common{*addr_, *timeout_, *ca_, *cert_, *key_});
    return true;
  }

  const std::vector<std::string>& Args() const { return set_.Args(); }
  const std::string& Addr() const { return *addr_; }
  std::chrono::milliseconds Timeout() const { return std::chrono::milliseconds(*timeout_); }
  const std::shared_ptr<grpc::ChannelCredentials>& Credentials() const { return credentials_; }

  // An integer flag that must be given, within [lo, hi].
  int64_t Required(const char* flag, const int64_t* value, int64_t lo, int64_t hi) {
    // IsSet is needed because the defaults are 0, which lies in range for -pt: without it, an
    // omitted -pt would silently send payload type 0.
    if (!set_.IsSet(flag)) throw UsageError{std::string("missing -") + flag};
    return InRange(flag, *value, lo, hi);
  }
  const std::string& Required(const char* flag, const std::string* value) {
    // A string flag given empty, such as "-id=", counts as missing.
    if (!set_.IsSet(flag) || value->empty()) throw UsageError{std::string("missing -") + flag};
    return *value;
  }
  // Static, so commands can range-check optional flags that need no IsSet test, as live does with
  // -every and -count.
  static int64_t InRange(const char* flag, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) {
      throw UsageError{std::string("-") + flag + " must be within " + std::to_string(lo) + ".." +
                       std::to_string(hi) + ", got " + std::to_string(v)};
    }
    return v;
  }

 private:
  std::string name_;
  flags::FlagSet set_;
  // Returned by set_ when the flags were defined; they hold usable values only after Parse.
  std::string* addr_;
  int64_t* timeout_;
  std::string* ca_;
  std::string* cert_;
  std::string* key_;
  std::shared_ptr<grpc::ChannelCredentials> credentials_;  // set by a successful Parse
};

// One connection to the service, used for every call of a command.
template <typename Service>
class ClientOf {
 public:
  // Credentials come from a successful Parse, so a ClientOf must be built only after it.
  explicit ClientOf(const CommandFlags& f)
      : stub_(Service::NewStub(grpc::CreateChannel(f.Addr(), f.Credentials()))),
        timeout_(f.Timeout()) {}

  // method is a pointer to a Stub member such as &vidforge::Vidforge::Stub::AddVideoOutput;
  // Request and Response are deduced from the arguments.
  template <typename Request, typename Response, typename Method>
  grpc::Status Call(Method method, const Request& request, Response* response) {
    // Each call gets a new context: a grpc::ClientContext must not be reused, and each call gets
    // the full timeout counted from its own start.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout_);
    return (stub_.get()->*method)(&context, request, response);
  }

 private:
  std::unique_ptr<typename Service::Stub> stub_;
  std::chrono::milliseconds timeout_;
};

using Client = ClientOf<vidforge::Vidforge>;

// Parses a positional number and checks it against [lo, hi], with `what` naming it in messages;
// e.g. a nack sequence number "70000" fails the 0..65535 range.
int64_t ParseNumber(const std::string& what, const std::string& text, int64_t lo, int64_t hi) {
  int64_t v = 0;
  if (!flags::ParseInt(text, v)) throw UsageError{what + ": not an integer: \"" + text + "\""};
  if (v < lo || v > hi) {
    throw UsageError{what + " must be within " + std::to_string(lo) + ".." + std::to_string(hi) +
                     ", got " + text};
  }
  return v;
}

// ParseHostPort has already stripped the IPv6 brackets, so "[::1]:5004" becomes ip "::1" and port
// 5004.
vidforge::Address AddressFlag(const char* flag, const std::string& text) {
  std::string host;
  int port = 0;
  if (!ParseHostPort(text, &host, &port)) {
    throw UsageError{std::string("-") + flag + ": want ip:port, got \"" + text + "\""};
  }
  vidforge::Address a;
  a.set_ip(host);
  a.set_port(port);
  return a;
}

vidforge::Codecs CodecFlag(const char* flag, const std::string& text) {
  vidforge::Codecs codec;
  if (!ParseCodec(text, &codec)) {
    std::string names;
    // Builds "H263 H264 H265 VP8 H263P H264HP VP9" for the message, with spaces only between
    // names.
    for (const auto& c : kCodecNames) names += std::string(names.empty() ? "" : " ") + c.name;
    throw UsageError{std::string("-") + flag + ": unknown codec \"" + text + "\" (one of " + names +
                     ")"};
  }
  return codec;
}

std::string HostPortText(const vidforge::Address& a) {
  const bool v6 = a.ip().find(':') != std::string::npos;
  return (v6 ? "[" + a.ip() + "]" : a.ip()) + ":" + std::to_string(a.port());
}

void ReportFailure(Io& io, const std::string& what, const grpc::Status& st) {
  io.err << kProgram << " " << what << ": " << grpcstatus::GrpcErrorText(st) << "\n";
}

std::vector<std::string> Ids(const CommandFlags& f, const char* command) {
  // The ids are the positional arguments, returned as a copy.
  if (f.Args().empty()) throw UsageError{std::string(command) + " needs at least one output id"};
  return f.Args();
}

constexpr const char* kAddSynopsis =
    "add -id=ID -event=EVENT -in=CODEC -out=CODEC -width=W -height=H -fps=N -bitrate=KBIT "
    "-target=IP:PORT -pt=N -ssrc=N [-callback=IP:PORT]";

int RunAdd(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("add", common);
  auto& s = f.Set();
  auto* id = s.String("id", "", "output id");
  auto* event = s.String("event", "", "event id");
  auto* in = s.String("in", "", "input codec: H263 H264 H265 VP8 H263P H264HP VP9");
  auto* out = s.String("out", "", "output codec: H263 H264 H265 VP8 H263P H264HP VP9");
  auto* width = s.Int("width", 0, "output width in pixels");
  auto* height = s.Int("height", 0, "output height in pixels");
  auto* fps = s.Int("fps", 0, "output frames per second");
  auto* bitrate = s.Int("bitrate", 0, "output bitrate in kbit/s");
  auto* target = s.String("target", "", "where the output RTP goes, ip:port");
  auto* pt = s.Int("pt", 0, "RTP payload type of the output, 0..127");
  auto* ssrc = s.Int("ssrc", 0, "RTP SSRC of the output, 0..4294967295");
  auto* callback = s.String("callback", "", "key-frame callback service, ip:port (optional)");
  // Help exits 0 before any flag is checked.
  if (!f.Parse(args, io.out, kAddSynopsis)) return kExitOk;
  if (!f.Args().empty()) throw UsageError{"add takes no arguments besides its flags"};

  // All missing flags are named in one message, e.g. "missing -width -height", instead of stopping
  // at the first; -callback is optional and not listed.
  std::string missing;
  for (const char* name :
       {"id", "event", "in", "out", "width", "height", "fps", "bitrate", "target", "pt", "ssrc"}) {
    if (!s.IsSet(name)) missing += std::string(missing.empty() ? "" : " ") + "-" + name;
  }
  if (!missing.empty()) throw UsageError{"missing " + missing};

  vidforge::AddVideoOutputRequest req;
  // Required still runs: it also rejects an empty -id and, for the numbers, values out of range.
  req.set_id(f.Required("id", id));
  req.set_eventid(*event);
  req.set_incodec(CodecFlag("in", f.Required("in", in)));
  req.set_outcodec(CodecFlag("out", f.Required("out", out)));
  auto* q = req.mutable_quality();
  // The range checks keep the casts to int32 exact, since every bound here fits in 32 bits.
  q->set_width(static_cast<int32_t>(f.Required("width", width, 1, 16384)));
  q->set_height(static_cast<int32_t>(f.Required("height", height, 1, 16384)));
  q->set_framerate(static_cast<int32_t>(f.Required("fps", fps, 1, 1000)));
  q->set_bitratekbitsec(static_cast<int32_t>(f.Required("bitrate", bitrate, 1, 2000000)));
  *req.mutable_targetaddress() = AddressFlag("target", f.Required("target", target));
  req.set_outpayload(static_cast<int32_t>(f.Required("pt", pt, 0, 127)));
  // The wire field is a signed 32-bit number; SSRCs above 2^31-1 travel as
  // their two's complement.
  req.set_outssrc(static_cast<int32_t>(
      static_cast<uint32_t>(f.Required("ssrc", ssrc, 0, int64_t{UINT32_MAX}))));
  // Tested with IsSet rather than emptiness: "-callback=" given empty reaches AddressFlag and
  // fails there.
  if (s.IsSet("callback")) {
    *req.mutable_callbackaddress() = AddressFlag("callback", *callback);
  }

  // The client is made only after every flag has checked out, so a bad command line never creates
  // a channel.
  Client client(f);
  vidforge::AddVideoOutputResponse resp;
  grpc::Status st = client.Call(&vidforge::Vidforge::Stub::AddVideoOutput, req, &resp);
  if (!st.ok()) {
    ReportFailure(io, "add " + req.id(), st);
    return kExitCallFailed;
  }
  // On success the only output is one line: the address to send the input RTP to.
  io.out << HostPortText(resp.inputaddress()) << "\n";
  io.out.flush();
  return kExitOk;
}

void ReportSuccess(Io& io, const char* command, const std::string& id) {
  io.out << command << " " << id << ": ok\n";
}

// Calls `one` for each id in turn and reports each id's result: "COMMAND ID:
// ok" on `out`, a failure on `err`; a failure does not stop the others.
// Returns whether all succeeded.
template <typename One>
bool ForEachId(const std::vector<std::string>& ids, const char* command, Io& io, One one) {
  bool ok = true;
  for (const std::string& id : ids) {
    grpc::Status st = one(id);
    if (st.ok()) {
      ReportSuccess(io, command, id);
    } else {
      ReportFailure(io, std::string(command) + " " + id, st);
      ok = false;
    }
  }
  io.out.flush();
  return ok;
}

constexpr const char* kRemoveSynopsis = "remove [-event=EVENT] ID...";

int RunRemove(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("remove", common);
  auto* event = f.Set().String("event", "", "event id");
  if (!f.Parse(args, io.out, kRemoveSynopsis)) return kExitOk;
  auto ids = Ids(f, "remove");
  Client client(f);
  // The same -event goes with every id.
  bool ok = ForEachId(ids, "remove", io, [&](const std::string& id) {
    vidforge::RemoveOutputRequest req;
    req.set_eventid(*event);
    req.set_id(id);
    vidforge::RemoveOutputResponse resp;
    return client.Call(&vidforge::Vidforge::Stub::RemoveOutput, req, &resp);
  });
  return ok ? kExitOk : kExitCallFailed;
}

constexpr const char* kLiveSynopsis = "live [-event=EVENT] [-every=MS [-count=N]] ID...";

int RunLive(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("live", common);
  auto* event = f.Set().String("event", "", "event id");
  auto* every = f.Set().Int("every", 0,
                            "repeat every MS milliseconds until stopped (0: once); keep it "
                            "well below the service's MAX_PING_TIME_MS");
  auto* count = f.Set().Int("count", 0, "with -every: stop after N rounds (0: until stopped)");
  if (!f.Parse(args, io.out, kLiveSynopsis,
               "Each id's result is printed: \"live ID: ok\" on standard output, a failure on\n"
               "standard error. With -every, an ok is printed again only after a failure,\n"
               "and an id that answers NOT_FOUND (its output has ended) is no longer pinged;\n"
               "the command ends when no id is left. Exit status 0 only when the last round\n"
               "succeeded for every id and none was dropped.\n")) {
    return kExitOk;
  }
  auto ids = Ids(f, "live");
  // -every may be 0 up to one day in ms; -count may be any non-negative number, with 0 meaning no
  // limit.
  CommandFlags::InRange("every", *every, 0, 24 * 3600 * 1000);
  CommandFlags::InRange("count", *count, 0, INT64_MAX);
  // -count limits the repeated rounds, so it has no meaning for the single pass.
  if (*count != 0 && *every == 0) throw UsageError{"-count needs -every"};

  Client client(f);
  // Shared by the single pass and the repeated rounds, so both send the same request.
  const auto ping = [&](const std::string& id) {
    vidforge::SetOutputLiveRequest req;
    req.set_eventid(*event);
    req.set_id(id);
    vidforge::SetOutputLiveResponse resp;
    return client.Call(&vidforge::Vidforge::Stub::SetOutputLive, req, &resp);
  };
  // Without -every: one pass that reports every id, whether it succeeds or not.
  if (*every == 0) return ForEachId(ids, "live", io, ping) ? kExitOk : kExitCallFailed;

  // Rounds start on a fixed schedule; a round that overran its slot is
  // followed at once by the next one. An id whose output is gone (NOT_FOUND)
  // leaves the rounds: pinging it again cannot bring it back.
  struct Target {
    std::string id;
    bool lastOk = false;  // an ok is reported only after a failure or first
    // Together with lastOk this prints ok on an id's first success and after each failure; for ok,
    // ok, fail, ok the output is ok, nothing, the failure, ok.
    bool reported = false;
  };
  std::vector<Target> targets;
  for (const std::string& id : ids) targets.push_back({id});
  bool dropped = false;
  // One ping per remaining id; erase returns the next iterator, so a NOT_FOUND id drops out while
  // the loop goes on. Returns false when any id failed in this round.
  const auto round = [&] {
    bool ok = true;
    for (auto it = targets.begin(); it != targets.end();) {
      const grpc::Status st = ping(it->id);
      if (st.ok()) {
        if (!it->reported || !it->lastOk) ReportSuccess(io, "live", it->id);
        it->lastOk = it->reported = true;
        ++it;
        continue;
      }
      ok = false;
      ReportFailure(io, "live " + it->id, st);
      // Only NOT_FOUND drops an id; other errors, such as a missed deadline, keep it in the
      // rounds.
      if (st.error_code() == grpc::StatusCode::NOT_FOUND) {
        io.err << kProgram << " live " << it->id << ": output not found, no longer pinged\n";
        // dropped stays true for the rest of the command, so no later round can make the exit
        // status 0.
        dropped = true;
        it = targets.erase(it);
        continue;
      }
      it->lastOk = false;
      it->reported = true;
      ++it;
    }
    // Flushed after each round so that results show as they happen.
    io.out.flush();
    io.err.flush();
    return ok;
  };
  // io.now, when set, supplies the clock; otherwise the steady clock is used, which does not jump
  // when the wall clock is changed.
  const Now clock = io.now ? io.now : Now(&Clock::now);
  const std::chrono::milliseconds period(*every);
  auto next = clock();
  // n counts rounds from 1, so -count=3 stops right after the third.
  for (int64_t n = 1;; ++n) {
    const bool ok = round() && !dropped;
    // No ids left means nothing more to do; this is always a failure, since each id left through
    // NOT_FOUND.
    if (targets.empty()) {
      io.err << kProgram << " live: no output left to ping\n";
      return kExitCallFailed;
    }
    // The exit status reflects the last round only, plus any earlier drop.
    if (*count != 0 && n >= *count) return ok ? kExitOk : kExitCallFailed;
    // With -every=1000 and 200 ms rounds, rounds start at 0, 1000 and 2000 ms. A 1500 ms round
    // leaves next at 1000, behind now at 1500, so next becomes 1500 and the wait is 0.
    next += period;
    const auto now = clock();
    if (next < now) next = now;
    // Rounded up, so a remaining 0.4 ms becomes a 1 ms wait rather than 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    // When io.wait returns false, the command ends with the status of the last completed round.
    if (!io.wait(wait)) return ok ? kExitOk : kExitCallFailed;
  }
}

constexpr const char* kKeyframeSynopsis = "keyframe [-event=EVENT] ID...";

int RunKeyframe(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("keyframe", common);
  auto* event = f.Set().String("event", "", "event id");
  if (!f.Parse(args, io.out, kKeyframeSynopsis)) return kExitOk;
  auto ids = Ids(f, "keyframe");
  Client client(f);
  // Same pattern as remove: one RequestKeyFrame per id over one client, with each id reported.
  bool ok = ForEachId(ids, "keyframe", io, [&](const std::string& id) {
    vidforge::RequestKeyFrameRequest req;
    req.set_eventid(*event);
    req.set_id(id);
    vidforge::RequestKeyFrameResponse resp;
    return client.Call(&vidforge::Vidforge::Stub::RequestKeyFrame, req, &resp);
  });
  return ok ? kExitOk : kExitCallFailed;
}

constexpr const char* kBitrateSynopsis = "bitrate [-event=EVENT] ID BITRATE";

// The unit of BITRATE per output codec: the service hands the value
// unchanged to the encoder's rate property, and the encoders differ.
constexpr const char* kBitrateUnits =
    "BITRATE goes unchanged to the output encoder's rate property, whose unit\n"
    "depends on the output codec (-out of add):\n"
    "  H263    bit/s    avenc_h263 bitrate     (1500 kbit/s: 1500000)\n"
    "  H264    kbit/s   x264enc bitrate        (1500 kbit/s: 1500)\n"
    "  H265    kbit/s   x265enc bitrate        (1500 kbit/s: 1500)\n"
    "  VP8     bit/s    vp8enc target-bitrate  (1500 kbit/s: 1500000)\n"
    "  H263P   bit/s    avenc_h263p bitrate    (1500 kbit/s: 1500000)\n"
    "  H264HP  kbit/s   x264enc bitrate        (1500 kbit/s: 1500)\n"
    "  VP9     bit/s    vp9enc target-bitrate  (1500 kbit/s: 1500000)\n";

int RunBitrate(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("bitrate", common);
  auto* event = f.Set().String("event", "", "event id");
  if (!f.Parse(args, io.out, kBitrateSynopsis, kBitrateUnits)) return kExitOk;
  // Exactly ID and BITRATE; the unit depends on the output's codec, as kBitrateUnits shows.
  if (f.Args().size() != 2) throw UsageError{"bitrate needs an output id and a bitrate"};
  vidforge::SetBitrateRequest req;
  req.set_eventid(*event);
  req.set_outputid(f.Args()[0]);
  // The range 0..INT32_MAX keeps the int32 cast exact. For example, 1500 means 1500 kbit/s for an
  // H264 output but 1500 bit/s for a VP8 one.
  req.set_bitrate(static_cast<int32_t>(ParseNumber("bitrate", f.Args()[1], 0, INT32_MAX)));
  Client client(f);
  google::protobuf::Empty resp;
  grpc::Status st = client.Call(&vidforge::Vidforge::Stub::SetBitrate, req, &resp);
  if (!st.ok()) {
    // Unlike the id commands, success prints nothing; the exit status is the only result.
    ReportFailure(io, "bitrate " + req.outputid(), st);
    return kExitCallFailed;
  }
  return kExitOk;
}

constexpr const char* kNackSynopsis = "nack ID SEQ[:MASK]...";

int RunNack(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("nack", common);
  if (!f.Parse(args, io.out, kNackSynopsis,
               "SEQ is a sequence number of the output's input RTP stream (the packets sent\n"
               "to the address add printed), not of the stream the output sends; MASK is\n"
               "the 16-bit bitmask of the lost packets that follow SEQ (bit 0: SEQ+1).\n")) {
    return kExitOk;
  }
  // One id and at least one SEQ[:MASK] item, all sent in a single request.
  if (f.Args().size() < 2) {
    throw UsageError{"nack needs an output id and at least one lost packet SEQ[:MASK]"};
  }
  vidforge::RequestNackRequest req;
  req.set_id(f.Args()[0]);
  for (size_t i = 1; i < f.Args().size(); ++i) {
    const std::string& item = f.Args()[i];
    // Item "100:5" gives packetid 100 and mask 5 (binary 101), so 101 and 103 were lost as well;
    // "100" alone leaves the mask unset, and substr then takes the whole item.
    const auto colon = item.find(':');
    auto* pair = req.add_nacks();
    // Both parts are limited to 0..65535 because RTP sequence numbers and the mask are 16 bits;
    // the casts to uint32 are exact.
    pair->set_packetid(static_cast<uint32_t>(
        ParseNumber("sequence number", item.substr(0, colon), 0, UINT16_MAX)));
    if (colon != std::string::npos) {
      pair->set_lostpackets(
          static_cast<uint32_t>(ParseNumber("mask", item.substr(colon + 1), 0, UINT16_MAX)));
    }
  }
  Client client(f);
  google::protobuf::Empty resp;
  grpc::Status st = client.Call(&vidforge::Vidforge::Stub::RequestNack, req, &resp);
  if (!st.ok()) {
    ReportFailure(io, "nack " + req.id(), st);
    return kExitCallFailed;
  }
  return kExitOk;
}

constexpr const char* kHealthSynopsis = "health [-service=NAME]";

int RunHealth(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("health", common);
  auto* service = f.Set().String(
      "service", "", "service to ask about (empty: the whole server; or vidforge.Vidforge)");
  if (!f.Parse(args, io.out, kHealthSynopsis)) return kExitOk;
  if (!f.Args().empty()) throw UsageError{"health takes no arguments"};
  // Same connection settings, but the standard gRPC health checking stub instead of the vidforge
  // one.
  ClientOf<grpc::health::v1::Health> client(f);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(*service);
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status st = client.Call(&grpc::health::v1::Health::Stub::Check, req, &resp);
  if (!st.ok()) {
    ReportFailure(io, "health", st);
    return kExitCallFailed;
  }
  // ServingStatus_Name prints the enum name, e.g. SERVING or NOT_SERVING.
  io.out << grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()) << "\n";
  // Any status but SERVING, UNKNOWN included, exits 1 even though the call itself succeeded.
  return resp.status() == grpc::health::v1::HealthCheckResponse::SERVING ? kExitOk
                                                                         : kExitCallFailed;
}

// A client of the service's HTTP listener named by -http, with the command's
// time-out on connecting, reading and writing.
std::unique_ptr<httplib::Client> HttpClientOf(CommandFlags& f, const std::string* http) {
  std::string host;
  int port = 0;
  // Required rejects a missing or empty -http before its syntax is checked.
  if (!ParseHostPort(f.Required("http", http), &host, &port)) {
    throw UsageError{"-http: want host:port, got \"" + *http + "\""};
  }
  auto client = std::make_unique<httplib::Client>(host, port);
  // The whole limit is passed as microseconds with 0 seconds; e.g. 5000 ms becomes (0, 5000000).
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(f.Timeout());
  client->set_connection_timeout(0, limit.count());
  client->set_read_timeout(0, limit.count());
  client->set_write_timeout(0, limit.count());
  return client;
}

constexpr const char* kDrainSynopsis = "drain -http=HOST:PORT";

// The drain goes over HTTP to the service's admin listener (PPROF_PORT, bound
// to ADMIN_BIND_ADDRESS), which is meant for the operator alone.
int RunDrain(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("drain", common);
  auto* http = f.Set().String("http", "", "the service's admin listener host:port (PPROF_PORT)");
  if (!f.Parse(args, io.out, kDrainSynopsis)) return kExitOk;
  if (!f.Args().empty()) throw UsageError{"drain takes no arguments"};
  auto client = HttpClientOf(f, http);
  // A POST with an empty body; the path alone asks for the drain.
  auto res = client->Post("/drain");
  // No response at all, a connection or transfer error, is told apart from an HTTP error status.
  if (!res) {
    io.err << kProgram << " drain: " << httplib::to_string(res.error()) << "\n";
    return kExitCallFailed;
  }
  // Only 202 Accepted counts as success; any other status prints its code and body on err.
  if (res->status != 202) {
    io.err << kProgram << " drain: HTTP " << res->status << " " << res->body << "\n";
    return kExitCallFailed;
  }
  // The service's text is passed through unchanged.
  io.out << res->body;
  return kExitOk;
}

constexpr const char* kLsSynopsis = "ls -http=HOST:PORT [-json]";

// The most of an answer of "/outputs" that ls reads: far above one row per
// port of the largest port range.
constexpr std::size_t kMaxOutputsAnswer = 64 << 20;

// Fetches "/outputs" from the service's admin listener (PPROF_PORT) and prints
// it as a table, or as it came with -json.
int RunLs(const std::vector<std::string>& args, const Common& common, Io& io) {
  CommandFlags f("ls", common);
  auto* http = f.Set().String("http", "", "the service's admin listener host:port (PPROF_PORT)");
  auto* json = f.Set().Bool("json", false, "print the service's JSON answer as it came");
  if (!f.Parse(args, io.out, kLsSynopsis)) return kExitOk;
  if (!f.Args().empty()) throw UsageError{"ls takes no arguments"};
  auto client = HttpClientOf(f, http);
  std::string body;
  bool tooLong = false;
  // The body is collected through a receiver so its size can be capped at 64 << 20 = 67,108,864
  // bytes; returning false stops the transfer.
  auto res = client->Get("/outputs", [&](const char* data, std::size_t n) {
    if (body.size() + n > kMaxOutputsAnswer) {
      tooLong = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  // Tested before res because a stopped transfer also makes the request fail, and the length is
  // the more telling reason.
  if (tooLong) {
    io.err << kProgram << " ls: the answer is longer than " << kMaxOutputsAnswer << " bytes\n";
    return kExitCallFailed;
  }
  if (!res) {
    io.err << kProgram << " ls: " << httplib::to_string(res.error()) << "\n";
    return kExitCallFailed;
  }
  if (res->status != 200) {
    // The error body is shown escaped and cut to 200 columns, so a long or binary answer stays one
    // readable line.
    io.err << kProgram << " ls: HTTP " << res->status << " " << ShownText(body, 200) << "\n";
    return kExitCallFailed;
  }
  // -json prints the body byte for byte, without checking that it parses.
  if (*json) {
    io.out << body;
    return kExitOk;
  }
  // A parse error, or an "outputs" that is missing or not an array, raises a json exception and is
  // reported as a bad answer with exit 1.
  try {
    io.out << OutputsTable(nlohmann::json::parse(body));
  } catch (const nlohmann::json::exception& e) {
    io.err << kProgram << " ls: not an answer of /outputs: " << e.what() << "\n";
    return kExitCallFailed;
  }
  return kExitOk;
}

struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  // Each run function gets the arguments after the command name and the global flag values.
  int (*run)(const std::vector<std::string>&, const Common&, Io&);
};

// Dispatch table for Run and the command list in Usage, the only place that shows the summaries.
constexpr Command kCommands[] = {
    {"add", kAddSynopsis, "create an output; prints the address to send its input RTP to, ip:port",
     RunAdd},
    {"remove", kRemoveSynopsis, "remove outputs; prints \"remove ID: ok\" per removed one",
     RunRemove},
    {"live", kLiveSynopsis,
     "confirm that outputs are still wanted, once or repeatedly; an output that is gone "
     "(NOT_FOUND) is no longer pinged",
     RunLive},
    {"keyframe", kKeyframeSynopsis, "ask outputs' encoders for a key frame", RunKeyframe},
    {"bitrate", kBitrateSynopsis,
     "set an output's encoder rate, passed unchanged: kbit/s for H264, H264HP and H265 "
     "outputs, bit/s for H263, H263P, VP8 and VP9 outputs",
     RunBitrate},
    {"nack", kNackSynopsis,
     "re-send lost input packets: SEQ is a sequence number of the output's input RTP "
     "stream, MASK the 16-bit bitmask of the following lost packets",
     RunNack},
    {"health", kHealthSynopsis,
     "ask the standard health service; prints SERVING or NOT_SERVING (draining or shutting "
     "down), exit 0 only when SERVING",
     RunHealth},
    {"drain", kDrainSynopsis,
     "drain the instance for an upgrade: no new outputs, running ones go on; the service "
     "exits 0 when the last has ended",
     RunDrain},
    {"ls", kLsSynopsis,
     "list the running outputs from the service's admin listener: one row per output, or the "
     "JSON answer with -json",
     RunLs},
};

}  // namespace

std::string ShownText(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t shown = 0;            // columns taken: one per character, escapes included
  std::vector<std::size_t> pieces;  // the length of each piece written
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII stays as it is, a backslash is doubled so escapes stay unambiguous, and any
    // other byte becomes \xHH; a newline takes 4 columns as "\x0a".
    std::string piece = c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, static_cast<char>(c))
                        : c == '\\'                        ? std::string("\\\\")
                                                           : fmt::format("\\x{:02x}", c);
    // Stops at the first piece that does not fit whole, so an escape is never split.
    if (shown + piece.size() > width) break;
    out += piece;
    shown += piece.size();
    pieces.push_back(piece.size());
  }
  if (i < text.size()) {
    // Cut, never inside an escape: the last column says so.
    while (!pieces.empty() && shown + 1 > width) {
      shown -= pieces.back();
      out.resize(shown);
      pieces.pop_back();
    }
    // Width 0 shows nothing at all, not even the mark.
    if (width > 0) out += '~';
  }
  return out;
}

namespace {

// Shows whole seconds, with negatives as 0: 45 gives "45s", 125 gives "2m05s" and 3725 gives
// "1h02m", dropping the seconds from one hour on.
std::string AgeText(double seconds) {
  const auto s = static_cast<int64_t>(seconds < 0 ? 0 : seconds);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

// A missing or non-string field shows as empty instead of throwing.
std::string TextField(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only unsigned integers count; a missing field, a float or a negative number gives 0.
uint64_t Count(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

std::string OutputsTable(const nlohmann::json& answer) {
  // at throws when "outputs" is missing, and the type_error covers a non-array; RunLs catches both
  // as json exceptions.
  const auto& rows = answer.at("outputs");
  if (!rows.is_array())
    throw nlohmann::json::type_error::create(302, "outputs is not a list", &rows);
  // The text column widths match those passed to ShownText below (24, 16, 14, 14, 21, 21), so long
  // values are cut with '~' and those columns stay aligned.
  constexpr const char* kFormat =
      "{:<24} {:<16} {:<14} {:<14} {:<21} {:<21} {:>7} {:>7} {:>3} {:>10} {:>10} {:>6} {:>11} "
      "{:>9} {:>7} {:>7}\n";
  std::string out =
      fmt::format(kFormat, "ID", "EVENT", "CODECS", "SIZE", "INPUT", "TARGET", "AGE", "PID", "RST",
                  "IN_PKTS", "OUT_PKTS", "LOST", "NACK_RE/MIS", "KF_ENC/CL", "CPU_S", "RSS_MB");
  for (const auto& row : rows) {
    // Rows that are not objects are skipped rather than failing the whole table.
    if (!row.is_object()) continue;
    auto cpu = row.find("worker_cpu_seconds");
    auto rss = row.find("worker_rss_bytes");
    // What the worker sent: "-" while it runs none or did not answer in time.
    auto outPackets = row.find("sent_packets");
    // A pid of 0, or none at all, shows as "-".
    const uint64_t pid = Count(row, "worker_pid");
    // SIZE reads width x height @ frame rate, e.g. 1280x720@30. CPU_S and RSS_MB show one decimal,
    // RSS as bytes / 1048576 (52428800 gives 50.0), or "-" when the field is absent or not a
    // number.
    out += fmt::format(
        kFormat, ShownText(TextField(row, "id"), 24), ShownText(TextField(row, "event"), 16),
        ShownText(TextField(row, "in_codec") + ">" + TextField(row, "out_codec"), 14),
        ShownText(fmt::format("{}x{}@{}", Count(row, "width"), Count(row, "height"),
                              Count(row, "frame_rate")),
                  14),
        ShownText(TextField(row, "input_address"), 21),
        ShownText(TextField(row, "target_address"), 21), AgeText(row.value("age_seconds", 0.0)),
        pid == 0 ? "-" : std::to_string(pid), Count(row, "worker_restarts"),
        Count(row, "input_packets"),
        outPackets != row.end() && outPackets->is_number_unsigned()
            ? std::to_string(outPackets->get<uint64_t>())
            : "-",
        Count(row, "lost_packets"),
        fmt::format("{}/{}", Count(row, "nack_resent"), Count(row, "nack_missed")),
        fmt::format("{}/{}", Count(row, "keyframes_to_encoder"), Count(row, "keyframes_to_caller")),
        cpu != row.end() && cpu->is_number() ? fmt::format("{:.1f}", cpu->get<double>()) : "-",
        rss != row.end() && rss->is_number() ? fmt::format("{:.1f}", rss->get<double>() / 1048576)
                                             : "-");
  }
  return out;
}

// Built from kCommands, so each command's synopsis and summary appear just as defined there; the
// defaults of -addr and -timeout are filled in from the constants.
std::string Usage() {
  std::string out = std::string("usage: ") + kProgram +
                    " [-addr=HOST:PORT] [-timeout=MS] [-ca=FILE] [-cert=FILE -key=FILE] COMMAND "
                    "[flags] [arguments]\n\n"
                    "Drives the vidforge control API over gRPC: plain text, or TLS when any of\n"
                    "-ca, -cert and -key is given.\n"
                    "  -addr     control API address (default " +
                    std::string(kDefaultAddr) +
                    ")\n"
                    "  -timeout  time limit of each call in milliseconds (default " +
                    std::to_string(kDefaultTimeoutMs) +
                    ")\n"
                    "  -ca       " +
                    kCaHelp +
                    " (default: the system's)\n"
                    "  -cert     " +
                    kCertHelp +
                    "\n"
                    "  -key      " +
                    kKeyHelp + "\n\nCommands:\n";
  for (const Command& c : kCommands) {
    out += std::string("  ") + kProgram + " " + c.synopsis + "\n      " + c.summary + "\n";
  }
  out += std::string("\n'") + kProgram +
         " COMMAND -h' lists a command's flags. Commands with several ids print each id's "
         "result (\"COMMAND ID: ok\" on standard output, a failure on standard error) and "
         "serve every id. Exit status: 0 done (for every id), 1 a call failed (its gRPC "
         "status code and message are printed), 2 bad command line.\n";
  return out;
}

// Case-insensitive: "h264hp" matches H264HP. *codec is written only on a match.
bool ParseCodec(std::string_view text, vidforge::Codecs* codec) {
  const std::string upper = Upper(text);
  for (const auto& c : kCodecNames) {
    if (upper == c.name) {
      *codec = c.codec;
      return true;
    }
  }
  return false;
}

// Accepts host:port or [ipv6]:port. rfind takes the last colon, and a host that still contains ':'
// is refused, so "::1:80" fails while "[::1]:80" gives host "::1".
bool ParseHostPort(std::string_view text, std::string* host, int* port) {
  std::string_view h, p;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  }
  if (h.empty() || p.empty() || p.size() > 5) return false;
  // A port of 1 to 5 digits, checked before std::stoi, so stoi can neither throw nor overflow
  // here.
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(std::string(p));
  // host and port are written only after every check has passed.
  if (n < 1 || n > 65535) return false;
  *host = std::string(h);
  *port = n;
  return true;
}

int Run(const std::vector<std::string>& args, Io& io) {
  Common common;
  std::string command;
  std::vector<std::string> rest;
  try {
    // The global set defines the same five flags as CommandFlags; their values become the defaults
    // each command starts from.
    flags::FlagSet global(kProgram);
    auto* addr = global.String("addr", common.addr, "control API address host:port");
    auto* timeout =
        global.Int("timeout", common.timeoutMs, "time limit of each call in milliseconds");
    auto* ca = global.String("ca", common.ca, kCaHelp);
    auto* cert = global.String("cert", common.cert, kCertHelp);
    auto* key = global.String("key", common.key, kKeyHelp);
    switch (global.Parse(args)) {
      case flags::FlagSet::Outcome::Help:
        io.out << Usage();
        return kExitOk;
      case flags::FlagSet::Outcome::Error:
        throw UsageError{global.Error()};
      case flags::FlagSet::Outcome::Ok:
        break;
    }
    common.addr = *addr;
    common.timeoutMs = *timeout;
    common.ca = *ca;
    common.cert = *cert;
    common.key = *key;
    // The first positional argument names the command; the remaining arguments go to the command
    // to parse.
    if (global.Args().empty()) throw UsageError{"no command given"};
    command = global.Args().front();
    rest.assign(global.Args().begin() + 1, global.Args().end());
    // help is handled here and is not in kCommands: it prints the general usage, while "COMMAND
    // -h" prints a command's own.
    if (command == "help") {
      io.out << Usage();
      return kExitOk;
    }
    for (const Command& c : kCommands) {
      // A UsageError thrown inside the command also lands in the catch below, with command set so
      // that the message names it.
      if (command == c.name) return c.run(rest, common, io);
    }
    const std::string unknown = command;
    // Cleared so the message reads "vidforgectl: unknown command ..." without the bad name also
    // appearing as the prefix.
    command.clear();
    throw UsageError{"unknown command \"" + unknown + "\""};
  } catch (const UsageError& e) {
    // Usage errors print the message and a pointer to -h, then exit with kExitUsage.
    io.err << kProgram << (command.empty() ? "" : " " + command) << ": " << e.message << "\n"
           << "run '" << kProgram << (command.empty() ? "" : " " + command) << " -h' for usage\n";
    return kExitUsage;
  }
}

}  // namespace vf::vidforgectl
