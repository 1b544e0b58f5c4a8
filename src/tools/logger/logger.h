#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"

namespace vf::logger {

enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5,
};

// "DEBUG", "INFO", ...
const char* LevelName(Level level);

// The level of an integer setting: its low 8 bits read as a signed byte, so
// 255 is -1 (debug) and 256 is 0 (info).
int8_t LevelFromConfig(int32_t value);

struct LoggerOptions {
  int8_t Level = 0;        // lowest level written
  std::string UDPAddress;  // host:port of a UDP collector; empty: none
  bool FileEnabled = false;
  std::string FilePath;
};

// Where encoded lines go. Write receives one complete line (LF included) and
// must hand it on in one piece; it is called from many threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A context field attached to a child logger.
struct Field {
  using Value = std::variant<std::string, int64_t, double, bool>;
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string k, I v)
      : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  std::string key;
  Value value;
};

// A format text together with the call site of the logging call. Built at
// compile time from a string literal, so the format is checked by fmt.
template <typename... Args>
struct FormatLoc {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// The line shape a logger writes.
enum class Encoding {
  Json,  // the service's JSON object per line
  Tab,   // the worker's "dir/file.cc:line<TAB>message"
};

// A logger handle: cheap to copy, safe to share between threads. Children
// made with Named/With share the sinks and the level of their parent.
//
// Calls take an fmt format and arguments; a message whose level is filtered
// out is not formatted at all. Fatal writes its line (when the level lets it
// through) and ends the process with status 1 in every case.
class Logger {
 public:
  template <typename... Args>
  void Debug(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Debug, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Info, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Warn, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Error, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Fatal, f.loc, f.fmt, std::forward<Args>(args)...);
    exitFatal();
  }

  // Writes an already built message (no formatting). Fatal exits as above.
  void Log(Level level, std::string_view msg,
           std::source_location loc = std::source_location::current()) const;

  // Writes a fatal entry, as Fatal does, and returns: for the process edge,
  // which then ends the process with its own status.
  template <typename... Args>
  void FatalEntry(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Fatal, f.loc, f.fmt, std::forward<Args>(args)...);
  }

  // A child whose entries carry the logger name; a further name is joined
  // to this one with "." (a then b gives "a.b").
  Logger Named(std::string_view name) const;
  // A child whose entries carry these fields after the message.
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(const std::vector<Field>& fields) const;

  bool Enabled(Level level) const;
  const std::string& Name() const { return name_; }

  // Builds a logger on given sinks; used by NewLogger, the worker and tests.
  static Logger Make(std::vector<std::shared_ptr<Sink>> sinks, int8_t level,
                     Encoding encoding = Encoding::Json);

  // A logger that writes nothing (tests, benchmarks).
  static Logger Discard();

  Logger() : Logger(Discard()) {}

 private:
  struct Core;
  explicit Logger(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

  template <typename... Args>
  void log(Level level, const std::source_location& loc, fmt::format_string<Args...> f,
           Args&&... args) const {
    if (!Enabled(level)) return;
    fmt::memory_buffer msg;
    fmt::vformat_to(std::back_inserter(msg), fmt::string_view(f), fmt::make_format_args(args...));
    write(level, loc, std::string_view(msg.data(), msg.size()));
  }
  void write(Level level, const std::source_location& loc, std::string_view msg) const;
  [[noreturn]] static void exitFatal();

  std::shared_ptr<const Core> core_;
  std::string name_;
  std::string fields_;  // pre-encoded ,"key":value members
};

// Sink writing each line to standard output with one write(2).
std::shared_ptr<Sink> NewStdoutSink();

// The service logger: standard output, then the UDP collector when
// UDPAddress is set, then the file when FileEnabled is set.
absl::StatusOr<Logger> NewLogger(const LoggerOptions& options);

// "[YYYY-MM-DD hh:mm:ss.mmm±hh:mm]" (or "...Z]" in UTC) for Unix ms, local zone.
void AppendSyslogTime(std::string& out, int64_t unix_ms);

// "dir/file.cc:123" from a full path: the last directory and the file name,
// or the whole path when it has fewer than two "/".
void AppendCaller(std::string& out, std::string_view file, uint32_t line);

// The four value encoders of the JSON line. Each appends one member value as
// plain text (JSON escaping is applied by the line writer):
//   SyslogTimeEncoder   "[2024-03-01 12:00:00.123+03:00]" (same as AppendSyslogTime)
//   CustomLevelEncoder  "[WARN]"
//   CustomNameEncoder   "[eventID=e1, trID=o1]"
//   CustomEncodeCaller  "[transcoder/transcoder.cc:12]"
void SyslogTimeEncoder(std::string& out, int64_t unix_ms);
void CustomLevelEncoder(std::string& out, Level level);
void CustomNameEncoder(std::string& out, std::string_view name);
void CustomEncodeCaller(std::string& out, std::string_view file, uint32_t line);

namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void appendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, absl::Status>) {
    out.append(v.message().data(), v.message().size());
  } else if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
}  // namespace detail

// The message of a list of values: their default text forms joined, with one
// space between two neighbours only when neither of them is a text. A status
// contributes its message.
template <typename... V>
std::string Sprint(const V&... values) {
  std::string out;
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] bool prev_text = false;
  (
      [&] {
        bool text = detail::kIsText<V>;
        if (!first && !prev_text && !text) out += ' ';
        detail::appendValue(out, values);
        prev_text = text;
        first = false;
      }(),
      ...);
  return out;
}

// The plain standard-error line logger: "YYYY/MM/DD hh:mm:ss msg\n".
void PlainPrint(std::string_view msg);
[[noreturn]] void PlainFatal(std::string_view msg);

}  // namespace vf::logger
