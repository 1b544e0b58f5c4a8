#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "nlohmann/json_fwd.hpp"
#include "vidforge/vidforge.pb.h"

namespace vf::vidforgectl {

// The control API address used when -addr is not given: the loopback port of
// the bundled demo configuration (config/demo.env, GRPC_PORT).
inline constexpr std::string_view kDefaultAddr = "127.0.0.1:47100";

// Per-call time limit used when -timeout is not given.
inline constexpr int64_t kDefaultTimeoutMs = 3000;

// Exit statuses of the client.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCallFailed = 1;
inline constexpr int kExitUsage = 2;

// Waits up to the given time between two rounds of a repeated command.
// Returns false when the process has been asked to stop meanwhile.
using Waiter = std::function<bool(std::chrono::milliseconds)>;

// The clock that schedules the rounds of a repeated command.
using Now = std::function<std::chrono::steady_clock::time_point()>;

// Where a command writes, how it waits and what time it is. The program entry
// wires standard output and error, a signal-aware waiter and the steady clock
// (an empty `now`); tests wire string streams, a recording waiter and a clock
// of their own.
struct Io {
  std::ostream& out;
  std::ostream& err;
  Waiter wait;
  Now now = {};
};

// Runs one command line of the client (the arguments after the program name)
// and returns the exit status: kExitOk, kExitCallFailed when a call to the
// service failed (the status code name and message go to `err`), kExitUsage
// for a bad command line (a message saying what is wrong goes to `err`).
// Machine-readable results (the input address of `add`) go to `out`.
int Run(const std::vector<std::string>& args, Io& io);

// The full usage text.
std::string Usage();

// Parses a codec name (H263 H264 H265 VP8 H263P H264HP VP9, any letter case).
bool ParseCodec(std::string_view text, vidforge::Codecs* codec);

// Splits "host:port" or "[v6-host]:port" into a host (brackets removed) and a
// port in 1..65535.
bool ParseHostPort(std::string_view text, std::string* host, int* port);

// `text` for one table column of at most `width` characters: bytes outside
// printable ASCII as \xHH and '\' as \\, so that no id moves the columns or
// drives the terminal; cut to the width with '~' as its last character.
std::string ShownText(std::string_view text, std::size_t width);

// The table `ls` prints for an answer of "/outputs": a head line and one line
// of fixed columns per output, in the order of the answer. Throws
// nlohmann::json::exception when the answer has no list of outputs.
std::string OutputsTable(const nlohmann::json& answer);

}  // namespace vf::vidforgectl
