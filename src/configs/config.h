#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/media_profile.h"
#include "tools/net/interface_addr.h"
#include "tools/net/ip_network.h"
#include "tools/workerproto/picture_bound.h"

namespace vf::configs {

// Datagram bytes an output's retransmission buffer holds at most: a 30 s
// buffer of an 8 Mbit/s stream (30 MB, the top layer of a 1080p conference
// stream at its highest rate) with some room to spare.
inline constexpr int64_t kDefaultRetranslatorVideoBufferMaxBytes = 32 << 20;

// Silence in milliseconds after which another source may take over an
// output's input from the sender that latched it.
inline constexpr int64_t kDefaultInputSourceTakeoverMs = 1000;

// The rate an output's input may bring in, in packets and kbit per second:
// five times a 1080p60 stream at 20 Mbit/s (about 2,100 packets of 1,200
// bytes a second), and a whole second of either as burst, so no real camera
// or screen share reaches them, while a flood costs the relay at most what
// these rates cost (see README, "The input relay").
inline constexpr int32_t kDefaultMaxInputPacketRate = 10000;
inline constexpr int32_t kDefaultMaxInputBitrateKbit = 100000;

// Share of MAX_CPU_COST above which "/ping" says the instance is busy.
inline constexpr double kDefaultCpuCostWarningShare = 0.8;

// The bounds of an output request (see README, "Limits of a request"): DCI
// 4K pictures, 60 fps (the fastest camera or screen share a conference
// sends; more only repeats pictures), 100 Mbit/s (twice a 4K60 H.264 stream,
// below x265's ceiling of 102400 kbit/s and below the 32-bit bit/s values of
// the other encoders), and 64 outputs towards one address.
inline constexpr int32_t kDefaultMaxOutputWidth = 4096;
inline constexpr int32_t kDefaultMaxOutputHeight = 2160;
inline constexpr int32_t kDefaultMaxOutputFrameRate = 60;
inline constexpr int32_t kDefaultMaxOutputBitrateKbit = 100000;
inline constexpr int32_t kDefaultMaxOutputsPerTarget = 64;
// Data memory (MiB) a worker may take: its RLIMIT_DATA, which counts heap,
// anonymous mappings and thread stacks (8 MiB of address each), not the
// shared libraries. Measured on 2 cores at the peak of a 3840x2160 input
// (the largest picture a decoder accepts) scaled to a 3840x2160 output:
// H.264 529, H.265 702, VP9 1400 (its 25-frame look-ahead); a 640x360
// H.264 worker takes 215, mostly stacks. More cores mean more encoder and
// decoder threads, each with a stack and frames in flight: 2048 leaves the
// largest of them about 45% headroom.
inline constexpr int32_t kDefaultWorkerMemoryLimitMB = 2048;

// The service configuration: filled once at start-up from the environment
// (BindEnv), completed with NetAddr, then shared read-only by every component
// for the life of the process. Fields in declaration order of the variable
// table; each comment names the variable.
struct Config {
  std::string ServiceNodeID;                         // generated UUID v4
  std::string ServiceVersion;                        // VIDFORGE_VERSION (required)
  std::string NetAddr;                               // derived: address of the interface, text form
  std::string NetInterfaceName;                      // NET_INTERFACE_NAME (required)
  int32_t NetInterfaceAddrIndex = 0;                 // NET_INTERFACE_ADDR_INDEX (0)
  bool UseNetInterfaceListeners = false;             // USE_NET_INTERFACE_LISTENERS (required)
  int32_t GRPCPort = 0;                              // GRPC_PORT (required)
  int32_t GRPCDefaultTimeoutSec = 0;                 // GRPC_DEFAULT_TIMEOUT_SEC (5)
  int32_t PprofPort = 0;                             // PPROF_PORT (required)
  std::string AdminBindAddress = "127.0.0.1";        // ADMIN_BIND_ADDRESS (127.0.0.1)
  int32_t HTTPPort = 0;                              // HTTP_PORT (required)
  int64_t RegulativePLIIntervalMs = 0;               // REGULATIVE_PLI_INTERVAL_MS (1000)
  int64_t RegulativeNackIntervalMs = 0;              // TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS (100)
  int32_t RetranslatorVideoBufferSizeMs = 0;         // RETRANSLATOR_VIDEO_BUFFER_SIZE_MS (30000)
  int64_t RetranslatorVideoBufferMaxBytes =          // RETRANSLATOR_VIDEO_BUFFER_MAX_BYTES
      kDefaultRetranslatorVideoBufferMaxBytes;       // (33554432), also when built by hand
  int64_t InputSourceTakeoverMs =                    // INPUT_SOURCE_TAKEOVER_MS (1000),
      kDefaultInputSourceTakeoverMs;                 // also when built by hand
  int32_t MaxInputPacketRate =                       // MAX_INPUT_PACKET_RATE (10000) and
      kDefaultMaxInputPacketRate;                    // MAX_INPUT_BITRATE_KBIT (100000),
  int32_t MaxInputBitrateKbit =                      // also when built by hand; 0: no
      kDefaultMaxInputBitrateKbit;                   // bound
  bool UseGstImagefreeze = false;                    // USE_GST_IMAGEFREEZE (true)
  MediaProfile Profile = MediaProfile::kStandard;    // MEDIA_PROFILE (standard)
  std::vector<std::string> MKAdresses;               // MK_GW_ADDRESSES (required)
  bool MKUseTLS = false;                             // MK_GW_USE_TLS (required)
  std::string MKCACert;                              // MK_GW_CA_CERT
  std::string MKClientCert;                          // MK_GW_CLIENT_CERT
  std::string MKClientKey;                           // MK_GW_CLIENT_KEY
  bool MKInsecureSkipVerify = false;                 // MK_GW_INSECURE_SKIP_VERIFY
  bool ConsulEnabled = false;                        // CONSUL_ENABLED (required)
  std::string ConsulAgentHTTPADDR;                   // CONSUL_AGENT_HTTP_ADDR (required)
  std::string ConsulToken;                           // CONSUL_TOKEN (required)
  std::string ConsulServiceGroup;                    // CONSUL_SERVICE_GROUP (required)
  std::string ConsulServiceCheckProtocol;            // CONSUL_SERVICE_CHECK_PROTOCOL (required)
  std::string ConsulServiceCheckEndpoint;            // CONSUL_SERVICE_CHECK_ENDPOINT (required)
  std::chrono::nanoseconds ConsulReRegisterTime{0};  // CONSUL_RE_REGISTER_TIME_SEC ("10s")
  std::string Organization;                          // ORGANIZATION
  int32_t MinInternalUDPPort = 0;                    // MIN_INTERNAL_UDP_PORT (required)
  int32_t MaxInternalUDPPort = 0;                    // MAX_INTERNAL_UDP_PORT (required)
  int32_t MaxPingTimeMS = 0;                         // MAX_PING_TIME_MS (required)
  int32_t LogLevel = 0;                              // LOG_LEVEL
  std::string LogUDP;                                // LOG_UDP
  std::string ControlTLSCert;                        // CONTROL_TLS_CERT
  std::string ControlTLSKey;                         // CONTROL_TLS_KEY
  std::string ControlTLSClientCA;                    // CONTROL_TLS_CLIENT_CA
  double MaxCpuCost = 0;                             // MAX_CPU_COST (0: no admission)
  double CpuCostWarningShare =                       // CPU_COST_WARNING_SHARE
      kDefaultCpuCostWarningShare;                   // (0.8), also when built by hand
  double CpuIdleFloorPercent = 0;                    // CPU_IDLE_FLOOR_PERCENT (0: off)
  // MAX_OUTPUT_WIDTH, _HEIGHT, _FRAME_RATE, _BITRATE_KBIT, MAX_OUTPUTS_PER_TARGET
  // (0: no bound), TARGET_ALLOWED_NETWORKS, CALLBACK_ALLOWED_NETWORKS (empty:
  // any); defaults above, also when built by hand.
  int32_t MaxOutputWidth = kDefaultMaxOutputWidth;
  int32_t MaxOutputHeight = kDefaultMaxOutputHeight;
  int32_t MaxOutputFrameRate = kDefaultMaxOutputFrameRate;
  int32_t MaxOutputBitrateKbit = kDefaultMaxOutputBitrateKbit;
  int32_t MaxOutputsPerTarget = kDefaultMaxOutputsPerTarget;
  std::vector<net::IpNetwork> TargetAllowedNetworks;
  std::vector<net::IpNetwork> CallbackAllowedNetworks;
  int32_t WorkerMemoryLimitMB =             // WORKER_MEMORY_LIMIT_MB (2048),
      kDefaultWorkerMemoryLimitMB;          // also when built by hand; 0: none
  int64_t MaxInputPixels =                  // MAX_INPUT_PIXELS (4096 x 2304),
      workerproto::kDefaultMaxInputPixels;  // also when built by hand
};

// A Config with every field zero except a fresh ServiceNodeID, the buffer
// bound, the warning share, the worker memory limit and the input picture
// bound, which have their defaults.
Config NewConfig();

// One setting as the operator sees it: the variable, whether it must be
// present, the text used when an optional one is absent (empty: the field
// stays empty or zero) and a one-line meaning.
struct Setting {
  std::string variable;
  bool required = false;
  std::string defaultValue;
  std::string meaning;
};

// Every setting, in the order of the table that binds them, so that what
// the operator reads cannot differ from what the service does.
std::vector<Setting> Settings();

// The default column for the operator: "required", "(empty)" or the default.
std::string DefaultText(const Setting& setting);

// Fills `config` from the process environment; one error listing every
// problem (joined with ". ") or OK.
absl::Status BindEnv(Config& config);

// Loads an environment file into the process environment; variables already
// set in the process environment win. Call before any thread starts.
absl::Status LoadEnvFile(const std::string& path);

// Address number indexes[0] (0 when empty) of the interface `name`, as text.
using net::NetAddrOfInterface;

}  // namespace vf::configs
