/*
 * Checks the environment binding from several sides: BindEnvFrom against a map-backed lookup,
 * BindFields against hand-built fields, BindEnv against the real process environment,
 * ParseDuration on its own, and the settings table against both the binding and the README. Most
 * binding cases start from kRequired, copied fresh into a map, and from a fresh NewConfig, so no
 * case sees another's changes. The error cases compare the whole joined message, so both its
 * wording and the order of its parts are part of what these tests hold fixed.
 */
#include "configs/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "configs/env_binding.h"

namespace vf::configs {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The returned lookup keeps a reference to `env`, so it must not be called after that map is gone;
// every use here calls it within the map's scope. Returning nullopt for a name that is not in the
// map, and the stored text (possibly "") for one that is, lets the tests tell an absent variable
// from one that is present but empty, which the binding treats differently.
EnvLookup lookupIn(const Env& env) {
  return [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Every required variable, in field order, with a valid value.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"VIDFORGE_VERSION", "1.4.2"},
    {"NET_INTERFACE_NAME", "eth0"},
    {"USE_NET_INTERFACE_LISTENERS", "true"},
    {"GRPC_PORT", "9000"},
    {"PPROF_PORT", "6060"},
    {"HTTP_PORT", "8080"},
    {"MK_GW_ADDRESSES", "mk:7000"},
    {"MK_GW_USE_TLS", "false"},
    {"CONSUL_ENABLED", "1"},
    {"CONSUL_AGENT_HTTP_ADDR", "127.0.0.1:8500"},
    {"CONSUL_TOKEN", "secret"},
    {"CONSUL_SERVICE_GROUP", "vidforge"},
    {"CONSUL_SERVICE_CHECK_PROTOCOL", "http"},
    {"CONSUL_SERVICE_CHECK_ENDPOINT", "/ping"},
    {"MIN_INTERNAL_UDP_PORT", "20000"},
    {"MAX_INTERNAL_UDP_PORT", "30000"},
    {"MAX_PING_TIME_MS", "5000"},
};

// A new map on each call, so a case can overwrite or erase entries without touching kRequired or
// the cases after it; the map's own ordering does not matter because it is only looked up by name.
Env requiredEnv() { return Env(kRequired.begin(), kRequired.end()); }

// With only the required variables set, each optional field must come out with the default its
// Config comment names, and each field without a default must stay empty or zero.
TEST(BindEnv, RequiredOnlyGivesDefaults) {
  Env env = requiredEnv();
  Config c = NewConfig();
  // Kept before binding to show that binding reads no variable for the node id and so leaves the
  // generated one in place.
  const std::string id = c.ServiceNodeID;
  ASSERT_TRUE(BindEnvFrom(c, lookupIn(env)).ok());

  EXPECT_EQ(c.ServiceNodeID, id);  // no variable behind it
  // NetAddr is derived from the interface after binding, so the binding itself leaves it empty.
  EXPECT_EQ(c.NetAddr, "");
  EXPECT_EQ(c.ServiceVersion, "1.4.2");
  EXPECT_EQ(c.NetInterfaceName, "eth0");
  EXPECT_EQ(c.NetInterfaceAddrIndex, 0);
  EXPECT_TRUE(c.UseNetInterfaceListeners);
  EXPECT_EQ(c.GRPCPort, 9000);
  EXPECT_EQ(c.GRPCDefaultTimeoutSec, 5);
  EXPECT_EQ(c.PprofPort, 6060);
  EXPECT_EQ(c.AdminBindAddress, "127.0.0.1");
  EXPECT_EQ(c.HTTPPort, 8080);
  EXPECT_EQ(c.RegulativePLIIntervalMs, 1000);
  EXPECT_EQ(c.RegulativeNackIntervalMs, 100);
  EXPECT_EQ(c.RetranslatorVideoBufferSizeMs, 30000);
  // 32 << 20 is 33554432, the same number shown as the variable's default.
  EXPECT_EQ(c.RetranslatorVideoBufferMaxBytes, 32 << 20);
  EXPECT_TRUE(c.UseGstImagefreeze);
  EXPECT_EQ(c.Profile, MediaProfile::kStandard);
  EXPECT_EQ(c.MKAdresses, std::vector<std::string>{"mk:7000"});
  EXPECT_FALSE(c.MKUseTLS);
  EXPECT_EQ(c.MKCACert, "");
  EXPECT_EQ(c.MKClientCert, "");
  EXPECT_EQ(c.MKClientKey, "");
  EXPECT_FALSE(c.MKInsecureSkipVerify);
  EXPECT_TRUE(c.ConsulEnabled);
  EXPECT_EQ(c.ConsulAgentHTTPADDR, "127.0.0.1:8500");
  EXPECT_EQ(c.ConsulToken, "secret");
  EXPECT_EQ(c.ConsulServiceGroup, "vidforge");
  EXPECT_EQ(c.ConsulServiceCheckProtocol, "http");
  EXPECT_EQ(c.ConsulServiceCheckEndpoint, "/ping");
  EXPECT_EQ(c.ConsulReRegisterTime, 10s);
  EXPECT_EQ(c.Organization, "");
  EXPECT_EQ(c.MinInternalUDPPort, 20000);
  EXPECT_EQ(c.MaxInternalUDPPort, 30000);
  EXPECT_EQ(c.MaxPingTimeMS, 5000);
  EXPECT_EQ(c.LogLevel, 0);
  EXPECT_EQ(c.LogUDP, "");
  EXPECT_EQ(c.ControlTLSCert, "");
  EXPECT_EQ(c.ControlTLSKey, "");
  EXPECT_EQ(c.ControlTLSClientCA, "");
  EXPECT_EQ(c.MaxCpuCost, 0);
  EXPECT_DOUBLE_EQ(c.CpuCostWarningShare, 0.8);
  EXPECT_EQ(c.CpuIdleFloorPercent, 0);
  EXPECT_EQ(c.WorkerMemoryLimitMB, 2048);
  // 4096 * 2304 = 9437184, the figure the empty MAX_INPUT_PIXELS case below expects.
  EXPECT_EQ(c.MaxInputPixels, 4096 * 2304);
}

// One variable per case, set (or erased, for nullopt) on top of the required set. A present but
// empty value leaves the field as NewConfig made it, so fields with an initializer keep it:
// MAX_INPUT_BITRATE_KBIT, ADMIN_BIND_ADDRESS, MEDIA_PROFILE and MAX_INPUT_PIXELS stay at their
// defaults, while the others stay zero.
TEST(BindEnv, OneVariableTable) {
  struct Case {
    std::string variable;
    std::optional<std::string> value;  // nullopt: remove the variable
    std::function<void(const Config&)> check;
    // A case may carry both an error and a check; the absent GRPC_PORT case uses this to show that
    // the field stays zero while the problem is reported.
    std::string error = {};  // expected error text; empty when binding succeeds
  } cases[] = {
      // Present but empty: the zero value, not the default.
      {"USE_GST_IMAGEFREEZE", "", [](const Config& c) { EXPECT_FALSE(c.UseGstImagefreeze); }},
      {"REGULATIVE_PLI_INTERVAL_MS", "",
       [](const Config& c) { EXPECT_EQ(c.RegulativePLIIntervalMs, 0); }},
      {"CONSUL_RE_REGISTER_TIME_SEC", "",
       [](const Config& c) { EXPECT_EQ(c.ConsulReRegisterTime, 0s); }},
      {"GRPC_PORT", "", [](const Config& c) { EXPECT_EQ(c.GRPCPort, 0); }},
      {"MK_GW_ADDRESSES", "", [](const Config& c) { EXPECT_TRUE(c.MKAdresses.empty()); }},
      {"USE_NET_INTERFACE_LISTENERS", "",
       [](const Config& c) { EXPECT_FALSE(c.UseNetInterfaceListeners); }},
      // Integers.
      {"GRPC_PORT", "+8080", [](const Config& c) { EXPECT_EQ(c.GRPCPort, 8080); }},
      {"GRPC_DEFAULT_TIMEOUT_SEC", "-1",
       [](const Config& c) { EXPECT_EQ(c.GRPCDefaultTimeoutSec, -1); }},
      {"GRPC_PORT", "007", [](const Config& c) { EXPECT_EQ(c.GRPCPort, 7); }},
      {"MAX_PING_TIME_MS", "2147483647",
       [](const Config& c) { EXPECT_EQ(c.MaxPingTimeMS, INT32_MAX); }},
      {"MAX_PING_TIME_MS", "-2147483648",
       [](const Config& c) { EXPECT_EQ(c.MaxPingTimeMS, INT32_MIN); }},
      {"HTTP_PORT", "2147483648", nullptr,
       "HTTP_PORT: integer \"2147483648\" out of the 32-bit range"},
      {"HTTP_PORT", "-2147483649", nullptr,
       "HTTP_PORT: integer \"-2147483649\" out of the 32-bit range"},
      {"HTTP_PORT", "99999999999999999999999", nullptr,
       "HTTP_PORT: integer \"99999999999999999999999\" out of the 32-bit range"},
      {"REGULATIVE_PLI_INTERVAL_MS", "2147483648",
       [](const Config& c) { EXPECT_EQ(c.RegulativePLIIntervalMs, 2147483648); }},
      {"TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS", "-9223372036854775808",
       [](const Config& c) { EXPECT_EQ(c.RegulativeNackIntervalMs, INT64_MIN); }},
      {"TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS", "9223372036854775808", nullptr,
       "TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS: integer \"9223372036854775808\" out of the "
       "64-bit range"},
      {"GRPC_PORT", "abc", nullptr, "GRPC_PORT: invalid integer \"abc\""},
      {"GRPC_PORT", " 80", nullptr, "GRPC_PORT: invalid integer \" 80\""},
      {"GRPC_PORT", "80 ", nullptr, "GRPC_PORT: invalid integer \"80 \""},
      {"GRPC_PORT", "0x10", nullptr, "GRPC_PORT: invalid integer \"0x10\""},
      {"GRPC_PORT", "1_000", nullptr, "GRPC_PORT: invalid integer \"1_000\""},
      {"GRPC_PORT", "+", nullptr, "GRPC_PORT: invalid integer \"+\""},
      {"GRPC_PORT", "--1", nullptr, "GRPC_PORT: invalid integer \"--1\""},
      {"LOG_LEVEL", "-1", [](const Config& c) { EXPECT_EQ(c.LogLevel, -1); }},
      // Ports: 1..65535 only; a value outside names its key.
      {"GRPC_PORT", "1", [](const Config& c) { EXPECT_EQ(c.GRPCPort, 1); }},
      {"HTTP_PORT", "65535", [](const Config& c) { EXPECT_EQ(c.HTTPPort, 65535); }},
      {"GRPC_PORT", "70000", nullptr, "GRPC_PORT: port \"70000\" out of the 1..65535 range"},
      {"GRPC_PORT", "-1", nullptr, "GRPC_PORT: port \"-1\" out of the 1..65535 range"},
      {"HTTP_PORT", "65536", nullptr, "HTTP_PORT: port \"65536\" out of the 1..65535 range"},
      {"HTTP_PORT", "2147483647", nullptr,
       "HTTP_PORT: port \"2147483647\" out of the 1..65535 range"},
      {"PPROF_PORT", "0", nullptr, "PPROF_PORT: port \"0\" out of the 1..65535 range"},
      {"MIN_INTERNAL_UDP_PORT", "-5", nullptr,
       "MIN_INTERNAL_UDP_PORT: port \"-5\" out of the 1..65535 range"},
      {"MAX_INTERNAL_UDP_PORT", "65536", nullptr,
       "MAX_INTERNAL_UDP_PORT: port \"65536\" out of the 1..65535 range"},
      {"RETRANSLATOR_VIDEO_BUFFER_MAX_BYTES", "1000000",
       [](const Config& c) { EXPECT_EQ(c.RetranslatorVideoBufferMaxBytes, 1000000); }},
      {"RETRANSLATOR_VIDEO_BUFFER_MAX_BYTES", "0",
       [](const Config& c) { EXPECT_EQ(c.RetranslatorVideoBufferMaxBytes, 0); }},
      {"RETRANSLATOR_VIDEO_BUFFER_MAX_BYTES", "-1", nullptr,
       "RETRANSLATOR_VIDEO_BUFFER_MAX_BYTES: byte count \"-1\" is negative"},
      {"RETRANSLATOR_VIDEO_BUFFER_MAX_BYTES", "32MB", nullptr,
       "RETRANSLATOR_VIDEO_BUFFER_MAX_BYTES: invalid integer \"32MB\""},
      {"INPUT_SOURCE_TAKEOVER_MS", "250",
       [](const Config& c) { EXPECT_EQ(c.InputSourceTakeoverMs, 250); }},
      {"INPUT_SOURCE_TAKEOVER_MS", "-1", nullptr,
       "INPUT_SOURCE_TAKEOVER_MS: milliseconds \"-1\" are negative"},
      {"MAX_INPUT_PACKET_RATE", "0", [](const Config& c) { EXPECT_EQ(c.MaxInputPacketRate, 0); }},
      {"MAX_INPUT_BITRATE_KBIT", "",
       [](const Config& c) { EXPECT_EQ(c.MaxInputBitrateKbit, 100000); }},
      {"MAX_INPUT_BITRATE_KBIT", "-5", nullptr,
       "MAX_INPUT_BITRATE_KBIT: bitrate \"-5\" out of the range 0..100000000"},
      {"NET_INTERFACE_ADDR_INDEX", "2",
       [](const Config& c) { EXPECT_EQ(c.NetInterfaceAddrIndex, 2); }},
      // Booleans.
      {"MK_GW_USE_TLS", "True", [](const Config& c) { EXPECT_TRUE(c.MKUseTLS); }},
      {"MK_GW_USE_TLS", "T", [](const Config& c) { EXPECT_TRUE(c.MKUseTLS); }},
      {"USE_NET_INTERFACE_LISTENERS", "F",
       [](const Config& c) { EXPECT_FALSE(c.UseNetInterfaceListeners); }},
      {"MK_GW_USE_TLS", "tRUE", nullptr, "MK_GW_USE_TLS: invalid boolean \"tRUE\""},
      {"MK_GW_USE_TLS", "yes", nullptr, "MK_GW_USE_TLS: invalid boolean \"yes\""},
      {"MK_GW_INSECURE_SKIP_VERIFY", "2", nullptr,
       "MK_GW_INSECURE_SKIP_VERIFY: invalid boolean \"2\""},
      // Durations.
      {"CONSUL_RE_REGISTER_TIME_SEC", "10", nullptr,
       "CONSUL_RE_REGISTER_TIME_SEC: missing unit in duration \"10\""},
      {"CONSUL_RE_REGISTER_TIME_SEC", "1m",
       [](const Config& c) { EXPECT_EQ(c.ConsulReRegisterTime, 1min); }},
      {"CONSUL_RE_REGISTER_TIME_SEC", "0",
       [](const Config& c) { EXPECT_EQ(c.ConsulReRegisterTime, 0s); }},
      // Lists keep their items as written.
      {"MK_GW_ADDRESSES", "a:1,b:2",
       [](const Config& c) {
         // A comma-separated value splits into its items with nothing added or removed.
         EXPECT_EQ(c.MKAdresses, (std::vector<std::string>{"a:1", "b:2"}));
       }},
      {"MK_GW_ADDRESSES", "a:1, b:2",
       [](const Config& c) {
         // Blanks are not trimmed, so ", " leaves a leading blank on the next address; the network
         // lists further down are parsed differently and accept the same spacing.
         EXPECT_EQ(c.MKAdresses, (std::vector<std::string>{"a:1", " b:2"}));
       }},
      {"MK_GW_ADDRESSES", ",a,,",
       [](const Config& c) {
         // Empty items at the start, between commas and at the end are kept: four commas-separated
         // slots give four items. An empty value, by contrast, gives an empty list, not one empty
         // item.
         EXPECT_EQ(c.MKAdresses, (std::vector<std::string>{"", "a", "", ""}));
       }},
      // The admin listener's address: an address literal, in canonical form.
      {"ADMIN_BIND_ADDRESS", "::", [](const Config& c) { EXPECT_EQ(c.AdminBindAddress, "::"); }},
      {"ADMIN_BIND_ADDRESS", "0.0.0.0",
       [](const Config& c) { EXPECT_EQ(c.AdminBindAddress, "0.0.0.0"); }},
      {"ADMIN_BIND_ADDRESS", "fd00:0:0:0::0:7",
       [](const Config& c) { EXPECT_EQ(c.AdminBindAddress, "fd00::7"); }},
      {"ADMIN_BIND_ADDRESS", "",
       [](const Config& c) { EXPECT_EQ(c.AdminBindAddress, "127.0.0.1"); }},
      {"ADMIN_BIND_ADDRESS", "localhost", nullptr,
       "ADMIN_BIND_ADDRESS: \"localhost\" is not an IPv4 or IPv6 address (127.0.0.1, ::1, "
       "0.0.0.0 or ::)"},
      {"ADMIN_BIND_ADDRESS", "[::1]", nullptr,
       "ADMIN_BIND_ADDRESS: \"[::1]\" is not an IPv4 or IPv6 address (127.0.0.1, ::1, "
       "0.0.0.0 or ::)"},
      {"ADMIN_BIND_ADDRESS", "127.0.0.1:6060", nullptr,
       "ADMIN_BIND_ADDRESS: \"127.0.0.1:6060\" is not an IPv4 or IPv6 address (127.0.0.1, "
       "::1, 0.0.0.0 or ::)"},
      // Media profiles by name only.
      {"MEDIA_PROFILE", "realtime",
       [](const Config& c) { EXPECT_EQ(c.Profile, MediaProfile::kRealtime); }},
      {"MEDIA_PROFILE", "standard",
       [](const Config& c) { EXPECT_EQ(c.Profile, MediaProfile::kStandard); }},
      {"MEDIA_PROFILE", "", [](const Config& c) { EXPECT_EQ(c.Profile, MediaProfile::kStandard); }},
      {"MEDIA_PROFILE", "Realtime", nullptr,
       "MEDIA_PROFILE: unknown media profile \"Realtime\": standard or realtime"},
      {"MEDIA_PROFILE", "low-latency", nullptr,
       "MEDIA_PROFILE: unknown media profile \"low-latency\": standard or realtime"},
      {"MEDIA_PROFILE", "realtime ", nullptr,
       "MEDIA_PROFILE: unknown media profile \"realtime \": standard or realtime"},
      // Texts are taken unchanged.
      {"ORGANIZATION", "  Acme, \"Inc\"  ",
       [](const Config& c) { EXPECT_EQ(c.Organization, "  Acme, \"Inc\"  "); }},
      {"LOG_UDP", "logs:514", [](const Config& c) { EXPECT_EQ(c.LogUDP, "logs:514"); }},
      {"CONTROL_TLS_CERT", "/etc/vf/api.pem",
       [](const Config& c) { EXPECT_EQ(c.ControlTLSCert, "/etc/vf/api.pem"); }},
      {"CONTROL_TLS_KEY", "/etc/vf/api.key",
       [](const Config& c) { EXPECT_EQ(c.ControlTLSKey, "/etc/vf/api.key"); }},
      {"CONTROL_TLS_CLIENT_CA", "/etc/vf/callers ca.pem",
       [](const Config& c) { EXPECT_EQ(c.ControlTLSClientCA, "/etc/vf/callers ca.pem"); }},
      // Capacity: decimals within their ranges.
      {"MAX_CPU_COST", "7.5", [](const Config& c) { EXPECT_DOUBLE_EQ(c.MaxCpuCost, 7.5); }},
      {"MAX_CPU_COST", "12", [](const Config& c) { EXPECT_DOUBLE_EQ(c.MaxCpuCost, 12); }},
      {"MAX_CPU_COST", ".25", [](const Config& c) { EXPECT_DOUBLE_EQ(c.MaxCpuCost, 0.25); }},
      {"MAX_CPU_COST", "0", [](const Config& c) { EXPECT_EQ(c.MaxCpuCost, 0); }},
      {"MAX_CPU_COST", "", [](const Config& c) { EXPECT_EQ(c.MaxCpuCost, 0); }},
      {"MAX_CPU_COST", "100000", [](const Config& c) { EXPECT_EQ(c.MaxCpuCost, 100000); }},
      {"MAX_CPU_COST", "-1", nullptr, "MAX_CPU_COST: invalid decimal \"-1\""},
      {"MAX_CPU_COST", "7,5", nullptr, "MAX_CPU_COST: invalid decimal \"7,5\""},
      {"MAX_CPU_COST", "1e3", nullptr, "MAX_CPU_COST: invalid decimal \"1e3\""},
      {"MAX_CPU_COST", "inf", nullptr, "MAX_CPU_COST: invalid decimal \"inf\""},
      {"MAX_CPU_COST", "nan", nullptr, "MAX_CPU_COST: invalid decimal \"nan\""},
      {"MAX_CPU_COST", ".", nullptr, "MAX_CPU_COST: invalid decimal \".\""},
      {"MAX_CPU_COST", "1.2.3", nullptr, "MAX_CPU_COST: invalid decimal \"1.2.3\""},
      {"MAX_CPU_COST", " 7", nullptr, "MAX_CPU_COST: invalid decimal \" 7\""},
      {"MAX_CPU_COST", std::string(40, '9'), nullptr,
       "MAX_CPU_COST: invalid decimal \"" + std::string(40, '9') + "\""},
      {"MAX_CPU_COST", "100000.5", nullptr,
       "MAX_CPU_COST: cores \"100000.5\" out of the range [0..100000]"},
      {"CPU_COST_WARNING_SHARE", "0.5",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.CpuCostWarningShare, 0.5); }},
      {"CPU_COST_WARNING_SHARE", "1",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.CpuCostWarningShare, 1); }},
      {"CPU_COST_WARNING_SHARE", "",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.CpuCostWarningShare, 0.8); }},
      {"CPU_COST_WARNING_SHARE", "0", nullptr,
       "CPU_COST_WARNING_SHARE: share \"0\" out of the range (0..1]"},
      {"CPU_COST_WARNING_SHARE", "1.01", nullptr,
       "CPU_COST_WARNING_SHARE: share \"1.01\" out of the range (0..1]"},
      {"CPU_IDLE_FLOOR_PERCENT", "15",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.CpuIdleFloorPercent, 15); }},
      {"CPU_IDLE_FLOOR_PERCENT", "99.9",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.CpuIdleFloorPercent, 99.9); }},
      {"WORKER_MEMORY_LIMIT_MB", "0", [](const Config& c) { EXPECT_EQ(c.WorkerMemoryLimitMB, 0); }},
      {"WORKER_MEMORY_LIMIT_MB", "1048576",
       [](const Config& c) { EXPECT_EQ(c.WorkerMemoryLimitMB, 1 << 20); }},
      {"WORKER_MEMORY_LIMIT_MB", "1048577", nullptr,
       "WORKER_MEMORY_LIMIT_MB: MiB \"1048577\" out of the 0..1048576 range"},
      {"WORKER_MEMORY_LIMIT_MB", "-1", nullptr,
       "WORKER_MEMORY_LIMIT_MB: MiB \"-1\" out of the 0..1048576 range"},
      {"CPU_IDLE_FLOOR_PERCENT", "100", nullptr,
       "CPU_IDLE_FLOOR_PERCENT: percent \"100\" out of the range [0..100)"},
      // The bounds of a request: defaults, the ends of each range, beyond.
      {"MAX_OUTPUT_WIDTH", std::nullopt,
       [](const Config& c) {
         // MAX_OUTPUT_WIDTH is not in the required set, so erasing it leaves the request bounds
         // unset; this one case checks every bound's default and the two empty network lists at
         // once.
         EXPECT_EQ(c.MaxOutputWidth, 4096);
         EXPECT_EQ(c.MaxOutputHeight, 2160);
         EXPECT_EQ(c.MaxOutputFrameRate, 60);
         EXPECT_EQ(c.MaxOutputBitrateKbit, 100000);
         EXPECT_EQ(c.MaxOutputsPerTarget, 64);
         EXPECT_TRUE(c.TargetAllowedNetworks.empty());
         EXPECT_TRUE(c.CallbackAllowedNetworks.empty());
       }},
      {"MAX_OUTPUT_WIDTH", "16383", [](const Config& c) { EXPECT_EQ(c.MaxOutputWidth, 16383); }},
      {"MAX_OUTPUT_WIDTH", "16384", nullptr,
       "MAX_OUTPUT_WIDTH: width \"16384\" out of the range 16..16383"},
      {"MAX_OUTPUT_HEIGHT", "15", nullptr,
       "MAX_OUTPUT_HEIGHT: height \"15\" out of the range 16..16383"},
      {"MAX_OUTPUT_FRAME_RATE", "120",
       [](const Config& c) { EXPECT_EQ(c.MaxOutputFrameRate, 120); }},
      {"MAX_OUTPUT_FRAME_RATE", "0", nullptr,
       "MAX_OUTPUT_FRAME_RATE: frame rate \"0\" out of the range 1..240"},
      {"MAX_OUTPUT_BITRATE_KBIT", "102400",
       [](const Config& c) { EXPECT_EQ(c.MaxOutputBitrateKbit, 102400); }},
      {"MAX_OUTPUT_BITRATE_KBIT", "2147484", nullptr,
       "MAX_OUTPUT_BITRATE_KBIT: bitrate \"2147484\" out of the range 1..102400"},
      {"MAX_OUTPUTS_PER_TARGET", "0", [](const Config& c) { EXPECT_EQ(c.MaxOutputsPerTarget, 0); }},
      {"MAX_OUTPUTS_PER_TARGET", "-1", nullptr,
       "MAX_OUTPUTS_PER_TARGET: count \"-1\" out of the range 0..1000000"},
      {"TARGET_ALLOWED_NETWORKS", "10.0.0.0/8, fd00::/8",
       [](const Config& c) {
         // ASSERT rather than EXPECT, so index 1 is never read from a shorter list; the entry
         // after ", " is still parsed as a network and printed back in its own text form.
         ASSERT_EQ(c.TargetAllowedNetworks.size(), 2u);
         EXPECT_EQ(c.TargetAllowedNetworks[1].Text(), "fd00::/8");
       }},
      {"CALLBACK_ALLOWED_NETWORKS", "192.0.2.0/24",
       [](const Config& c) { EXPECT_EQ(c.CallbackAllowedNetworks.size(), 1u); }},
      {"CALLBACK_ALLOWED_NETWORKS", "192.0.2.1/24", nullptr,
       "CALLBACK_ALLOWED_NETWORKS: \"192.0.2.1/24\" is not a network: host bits are set"},
      {"TARGET_ALLOWED_NETWORKS", "media.example", nullptr,
       "TARGET_ALLOWED_NETWORKS: \"media.example\" is not a network: no IP address before the "
       "\"/\""},
      {"MAX_INPUT_PIXELS", "8294400",
       [](const Config& c) { EXPECT_EQ(c.MaxInputPixels, 8294400); }},
      {"MAX_INPUT_PIXELS", "67108864",
       [](const Config& c) { EXPECT_EQ(c.MaxInputPixels, 67108864); }},
      {"MAX_INPUT_PIXELS", "", [](const Config& c) { EXPECT_EQ(c.MaxInputPixels, 9437184); }},
      {"MAX_INPUT_PIXELS", "0", nullptr,
       "MAX_INPUT_PIXELS: pixel count \"0\" out of the range [1..67108864]"},
      {"MAX_INPUT_PIXELS", "67108865", nullptr,
       "MAX_INPUT_PIXELS: pixel count \"67108865\" out of the range [1..67108864]"},
      {"MAX_INPUT_PIXELS", "4096x2304", nullptr, "MAX_INPUT_PIXELS: invalid integer \"4096x2304\""},
      // A bad value is quoted so that blanks and control bytes show.
      {"GRPC_PORT", "8\t0\"\n", nullptr, "GRPC_PORT: invalid integer \"8\\t0\\\"\\n\""},
      // Absent required variables.
      {"GRPC_PORT", std::nullopt, [](const Config& c) { EXPECT_EQ(c.GRPCPort, 0); },
       "required key GRPC_PORT missing value"},
      {"VIDFORGE_VERSION", std::nullopt, nullptr, "required key VIDFORGE_VERSION missing value"},
  };
  // Each pass rebuilds both the environment and the Config, so a failing case cannot change what
  // the next one sees.
  for (const Case& tc : cases) {
    // On failure gtest prints this, naming the variable and its value or "<absent>", since the
    // table itself has no case numbers.
    SCOPED_TRACE(tc.variable + "=" + tc.value.value_or("<absent>"));
    Env env = requiredEnv();
    if (tc.value) {
      env[tc.variable] = *tc.value;
    } else {
      env.erase(tc.variable);
    }
    Config c = NewConfig();
    const absl::Status status = BindEnvFrom(c, lookupIn(env));
    // An expected error is compared as the whole message, so quoting, range text and the "NAME: "
    // prefix are held fixed along with whether binding failed.
    if (tc.error.empty()) {
      ASSERT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.message(), tc.error);
    }
    // Runs after either outcome, so error cases with a check also test what the binding left in
    // the Config.
    if (tc.check) tc.check(c);
  }
}

// The minimum and maximum internal UDP ports are checked against each other after the single-field
// checks; equal bounds pass, giving a range of one port.
TEST(BindEnv, InternalUdpPortRangeMustNotBeEmpty) {
  struct Case {
    const char* min;
    const char* max;
    // A bad HTTP_PORT is set alongside the port bounds to show where the cross-field problem lands
    // in the joined message: after every single-field problem.
    const char* httpPort;
    std::string error;  // empty: binding succeeds
  } cases[] = {
      {"20000", "30000", "8080", ""},
      {"20000", "20000", "8080", ""},
      {"30000", "20000", "8080",
       "MIN_INTERNAL_UDP_PORT 30000 is above MAX_INTERNAL_UDP_PORT 20000"},
      // After the problems of single fields.
      {"30001", "30000", "word",
       "HTTP_PORT: invalid integer \"word\". MIN_INTERNAL_UDP_PORT 30001 is above "
       "MAX_INTERNAL_UDP_PORT 30000"},
      // An unset bound leaves nothing to compare.
      {"30000", "", "8080", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.min) + ".." + tc.max);
    Env env = requiredEnv();
    // Both bounds are set even when empty; an empty MAX_INTERNAL_UDP_PORT binds to 0 without a
    // range error, and the last case shows that the cross check does not fire on it.
    env["MIN_INTERNAL_UDP_PORT"] = tc.min;
    env["MAX_INTERNAL_UDP_PORT"] = tc.max;
    env["HTTP_PORT"] = tc.httpPort;
    Config c = NewConfig();
    const absl::Status status = BindEnvFrom(c, lookupIn(env));
    if (tc.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.message(), tc.error);
    }
  }
}

// Problems come out in the order of the field table, not the order the variables are set or their
// names, and binding does not stop at the first one.
TEST(BindEnv, ProblemsJoinedInFieldOrder) {
  Env env = requiredEnv();
  env.erase("GRPC_PORT");
  env["HTTP_PORT"] = "word";
  // NET_INTERFACE_ADDR_INDEX comes before GRPC_PORT in the field table, so its problem must lead
  // the message even though it was set last.
  env["NET_INTERFACE_ADDR_INDEX"] = "x";  // a field before both
  // 9999999999 is above INT32_MAX (2147483647), so it fails the 32-bit check rather than being
  // truncated.
  env["LOG_LEVEL"] = "9999999999";        // the last integer field
  Config c = NewConfig();
  const absl::Status status = BindEnvFrom(c, lookupIn(env));
  EXPECT_EQ(status.message(),
            "NET_INTERFACE_ADDR_INDEX: invalid integer \"x\". "
            "required key GRPC_PORT missing value. "
            "HTTP_PORT: invalid integer \"word\". "
            "LOG_LEVEL: integer \"9999999999\" out of the 32-bit range");
  // Binding went on through every field.
  EXPECT_EQ(c.PprofPort, 6060);
  // Fields after the failing ones were still bound from their values, so one bad variable does not
  // hide the state of the rest.
  EXPECT_EQ(c.MaxPingTimeMS, 5000);
  // A value that fails to parse is not assigned: the field keeps its zero from NewConfig.
  EXPECT_EQ(c.HTTPPort, 0);
}

// With nothing set, the message lists one "missing value" per required variable in kRequired
// order, which this test thereby ties to the field order of the binding.
TEST(BindEnv, EmptyEnvironmentNamesEveryRequiredVariable) {
  Env env;
  Config c = NewConfig();
  std::string want;
  for (const auto& [name, value] : kRequired) {
    // Parts are joined with ". " and no separator goes before the first one, matching how
    // BindEnvFrom joins its problems.
    if (!want.empty()) want += ". ";
    want += "required key " + name + " missing value";
  }
  EXPECT_EQ(BindEnvFrom(c, lookupIn(env)).message(), want);
  // Optional fields still got their defaults.
  EXPECT_EQ(c.GRPCDefaultTimeoutSec, 5);
  EXPECT_TRUE(c.UseGstImagefreeze);
}

// Pins the presence rules of BindFields itself, using fields whose setter only records
// "name=value" and succeeds, so what matters is which setters run and in what order.
TEST(BindFields, RequiredDefaultIsNotAFallback) {
  std::vector<std::string> assigned;
  // The setter captures `assigned` by reference and the name by value, so each recorded entry
  // names its own field.
  auto field = [&assigned](std::string name, bool required, std::string def) {
    return EnvField{name, required, std::move(def),
                    [&assigned, name](std::string_view v) {
                      assigned.push_back(name + "=" + std::string(v));
                      return absl::OkStatus();
                    },
                    "test field"};
  };
  const std::vector<EnvField> fields = {
      field("REQ_WITH_DEFAULT", true, "7"),    // absent: reported, default unused
      field("OPT_WITH_DEFAULT", false, "8"),   // absent: default
      field("OPT_EMPTY", false, "9"),          // present but empty: untouched
      field("REQ_EMPTY_DEFAULT", true, "10"),  // present but empty: untouched
      field("REQ_PRESENT", true, "11"),        // present: its value
      field("OPT_NO_DEFAULT", false, ""),      // absent, no default: untouched
  };
  // OPT_WITH_DEFAULT and REQ_WITH_DEFAULT are left out of the map on purpose; the other three are
  // present, two of them empty.
  Env env = {{"OPT_EMPTY", ""}, {"REQ_EMPTY_DEFAULT", ""}, {"REQ_PRESENT", "x"}};
  // Only the required field that is absent is reported; a required field that is present but empty
  // counts as present.
  EXPECT_EQ(BindFields(fields, lookupIn(env)).message(),
            "required key REQ_WITH_DEFAULT missing value");
  // Exactly two setters ran, in field order: the optional default for an absent variable and a
  // present non-empty value; empty values and the required field's default never reach a setter.
  EXPECT_EQ(assigned, (std::vector<std::string>{"OPT_WITH_DEFAULT=8", "REQ_PRESENT=x"}));
}

// The operator's view of the settings (vidforge -h, the README) is the
// binding's own table: every variable the binding reads, in its order, with
// the same presence rule.
TEST(Settings, AreEveryVariableTheBindingReads) {
  // Names in the order the binding asks for them, one entry per call, so a variable read twice
  // would show up twice.
  std::vector<std::string> read;
  Config c = NewConfig();
  const Env empty;
  // The environment is empty, so the binding reports every required variable, and its message can
  // be rebuilt from Settings alone.
  const absl::Status st = BindEnvFrom(c, [&](const std::string& name) {
    read.push_back(name);
    return lookupIn(empty)(name);
  });
  std::vector<std::string> listed;
  std::string requiredMessage;
  // Built from each setting's own `required` flag, so a setting marked differently from how the
  // binding treats it changes this message.
  for (const Setting& s : Settings()) {
    listed.push_back(s.variable);
    if (s.required) {
      if (!requiredMessage.empty()) requiredMessage += ". ";
      requiredMessage += "required key " + s.variable + " missing value";
    }
  }
  // Settings and the binding agree on the set of variables, on their order, and on reading each
  // exactly once.
  EXPECT_EQ(listed, read);
  EXPECT_EQ(st.message(), requiredMessage);
}

TEST(Settings, EachHasOneLineOfMeaningAndAShownDefault) {
  for (const Setting& s : Settings()) {
    EXPECT_FALSE(s.meaning.empty()) << s.variable;
    // A meaning goes into one row of a README table, so a line break or a "|" would split or break
    // that row.
    EXPECT_EQ(s.meaning.find_first_of("\n|"), std::string::npos) << s.variable;
    // A required setting's default is never used when the variable is absent (see the BindFields
    // test above), so showing one would mislead the operator.
    EXPECT_FALSE(s.required && !s.defaultValue.empty()) << s.variable << ": unused default";
  }
  struct Case {
    Setting setting;
    std::string shown;
  } cases[] = {
      {{"A", true, "", "m"}, "required"},
      {{"B", false, "", "m"}, "(empty)"},
      {{"C", false, "10s", "m"}, "10s"},
  };
  // The three shown forms: "required" wins over any text, an empty default shows as "(empty)", and
  // any other default shows as written.
  for (const auto& c : cases) EXPECT_EQ(DefaultText(c.setting), c.shown) << c.setting.variable;
}

// The README's "Run by hand" table is the settings table, row for row.
TEST(Settings, ReadmeTableMatchesTheCode) {
  // Reads README.md from the source directory given at build time, so the test fails rather than
  // passes when the file is not found.
  std::ifstream readme(std::string(VF_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.good());
  std::vector<std::string> rows;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    // Any "## " heading ends the current section; only "## Run by hand" starts the one whose rows
    // are collected.
    if (line.rfind("## ", 0) == 0) inSection = line == "## Run by hand";
    // Setting rows are the ones starting "| `"; the header and separator rows of the table do not,
    // so they are skipped.
    if (inSection && line.rfind("| `", 0) == 0) rows.push_back(line);
  }
  std::vector<std::string> want;
  for (const Setting& s : Settings()) {
    // Each row is rebuilt in exactly the README's format, so a changed default, meaning or
    // variable name shows up as a difference here.
    want.push_back("| `" + s.variable + "` | " + DefaultText(s) + " | " + s.meaning + " |");
  }
  // Without this, an empty settings table and a README with no rows would compare equal and pass.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(rows, want);
}

// A duration needs a unit on each number, except a lone zero with an optional sign. Signs go only
// at the front, units are case-sensitive, and parts add up. The result must fit in signed 64-bit
// nanoseconds: 2562047h is 9223369200000000000 ns, below INT64_MAX, and 2562048h is past it.
TEST(ParseDuration, Table) {
  using std::chrono::nanoseconds;
  struct Good {
    std::string text;
    nanoseconds want;
  } good[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"10s", 10s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2\xC2\xB5s", 2us},  // micro sign
      {"2\xCE\xBCs", 2us},  // Greek mu
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-1.5m", -90s},
      {"+2h3m4s5ms6us7ns", 2h + 3min + 4s + 5ms + 6us + 7ns},
      {"1s1s", 2s},
      {"0.000000001s", 1ns},
      {"0s", 0s},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h", 2562047h},
  };
  for (const Good& g : good) {
    // Checked on its own, apart from any variable, so its messages carry no "NAME: " prefix; the
    // binding adds that.
    auto got = ParseDuration(g.text);
    ASSERT_TRUE(got.ok()) << g.text << ": " << got.status();
    // Compares raw nanosecond counts, so a rounding difference as small as 1ns in a fractional
    // value like "0.000000001s" would fail.
    EXPECT_EQ(got->count(), g.want.count()) << g.text;
  }
  struct Bad {
    std::string text;
    std::string error;
  } bad[] = {
      {"10", "missing unit in duration \"10\""},
      {"1m30", "missing unit in duration \"1m30\""},
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1..5s", "missing unit in duration \"1..5s\""},
      {" 10s", "invalid duration \" 10s\""},
      {"10s ", "unknown unit \"s \" in duration \"10s \""},
      {"10 s", "unknown unit \" s\" in duration \"10 s\""},
      {"10S", "unknown unit \"S\" in duration \"10S\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"--1s", "invalid duration \"--1s\""},
      {"00", "missing unit in duration \"00\""},
      {"9223372036854775808ns", "duration \"9223372036854775808ns\" out of range"},
      {"2562048h", "duration \"2562048h\" out of range"},
      {"99999999999999999999s", "duration \"99999999999999999999s\" out of range"},
  };
  for (const Bad& b : bad) {
    auto got = ParseDuration(b.text);
    ASSERT_FALSE(got.ok()) << b.text << " gave " << got->count();
    // Each error names the whole input, and for an unknown unit also the unit text as read,
    // trailing or leading blanks included.
    EXPECT_EQ(got.status().message(), b.error);
  }
}

// Sets variables for one test body and puts the previous state back.
class ScopedEnv {
 public:
  // The value before the test is saved only on the first Set of a name, so later Sets of that name
  // cannot overwrite what the destructor restores.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // An unset variable is saved as nullopt, so restoring unsets it instead of leaving it set to
      // an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Puts back every name this object touched, setting the saved text again or unsetting the name,
  // so later tests see the environment as it was.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The name's state before the first Set: its text, or nullopt when it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The same presence rules hold when BindEnv reads the real process environment instead of a map.
TEST(BindEnv, ReadsTheProcessEnvironment) {
  ScopedEnv env;
  for (const auto& [name, value] : kRequired) env.Set(name, value);
  // setenv with "" makes the variable present but empty, which gives 0, not the default 5 or an
  // error.
  env.Set("GRPC_PORT", "");
  env.Set("USE_GST_IMAGEFREEZE", "");
  // Unsetting makes it absent, so the default 1000 applies; this is the contrast to the empty
  // GRPC_PORT above.
  env.Set("REGULATIVE_PLI_INTERVAL_MS", std::nullopt);
  env.Set("MK_GW_ADDRESSES", "a:1,b:2");
  env.Set("CONSUL_RE_REGISTER_TIME_SEC", "1m30s");
  Config c = NewConfig();
  ASSERT_TRUE(BindEnv(c).ok());
  EXPECT_EQ(c.GRPCPort, 0);
  EXPECT_FALSE(c.UseGstImagefreeze);
  EXPECT_EQ(c.RegulativePLIIntervalMs, 1000);
  EXPECT_EQ(c.MKAdresses, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.ConsulReRegisterTime, 90s);

  // The same Config is bound again after HTTP_PORT is removed; only that one problem is reported,
  // because every other required variable is still set.
  env.Set("HTTP_PORT", std::nullopt);
  EXPECT_EQ(BindEnv(c).message(), "required key HTTP_PORT missing value");
}

// Accepts only the 36-character lowercase form: hyphens at 8, 13, 18 and 23, hex digits elsewhere,
// version digit '4' at 14 and one of 8, 9, a or b at 19.
bool isUuidV4Text(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char ch = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Two calls must give two valid ids that differ, so each Config gets a fresh node id.
TEST(NewConfig, FreshUuidAndZeroFields) {
  const Config a = NewConfig();
  const Config b = NewConfig();
  EXPECT_TRUE(isUuidV4Text(a.ServiceNodeID)) << a.ServiceNodeID;
  EXPECT_TRUE(isUuidV4Text(b.ServiceNodeID)) << b.ServiceNodeID;
  EXPECT_NE(a.ServiceNodeID, b.ServiceNodeID);
  // Fields without an initializer stay zero or empty until binding: GRPCDefaultTimeoutSec is 0 and
  // UseGstImagefreeze false here, though binding with the variable absent makes them 5 and true.
  EXPECT_EQ(a.ServiceVersion, "");
  EXPECT_EQ(a.GRPCDefaultTimeoutSec, 0);
  EXPECT_FALSE(a.UseGstImagefreeze);
  EXPECT_EQ(a.ConsulReRegisterTime, 0s);
  EXPECT_TRUE(a.MKAdresses.empty());
}

// Looks up address index 0 of the loopback interface of the host running the test, which this test
// expects to be named "lo" and to have 127.0.0.1.
TEST(NetAddrOfInterface, ReachableThroughTheConfigModule) {
  auto addr = NetAddrOfInterface("lo", {0});
  ASSERT_TRUE(addr.ok()) << addr.status();
  EXPECT_EQ(*addr, "127.0.0.1");
  // An interface with no IPv4 address found, here a name that should not exist, gives this error
  // text with the interface named in it.
  EXPECT_EQ(NetAddrOfInterface("vf-missing0", {0}).status().message(),
            "no ipv4 found on vf-missing0 interface");
}

}  // namespace
}  // namespace vf::configs
