#include "tools/logger/logger.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tools/logger/file_writer.h"
#include "tools/net/udp.h"
#include "tools/sys/unique_fd.h"
#include "tools/sys/write_all.h"
#include "tools/text/escape.h"

namespace vf::logger {

namespace {

int64_t nowUnixMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void writeAll(int fd, std::string_view data) { (void)sys::WriteAll(fd, data); }

// Standard output. The lock keeps a line that the kernel accepts in several
// pieces (a large line into a pipe) from being split by another thread's line.
class StdoutSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    writeAll(1, line);
  }

 private:
  std::mutex mu_;
};

// One connected datagram socket; every line is one datagram.
class UdpSink : public Sink {
 public:
  explicit UdpSink(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  void Write(std::string_view line) override {
    for (;;) {
      ssize_t n = ::send(fd_.Get(), line.data(), line.size(), MSG_NOSIGNAL);
      if (n >= 0) return;
      if (errno == EINTR) continue;
      reportWriteError("udp", std::strerror(errno));
      return;
    }
  }

 private:
  sys::UniqueFd fd_;
};

class DiscardSink : public Sink {
 public:
  void Write(std::string_view) override {}
};

void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Identity of the local zone as the C library last loaded it. tzset() after
// a change of TZ replaces these values, which invalidates the cached seconds.
struct ZoneKey {
  long offset = 0;
  int dst = 0;
  const char* name0 = nullptr;
  const char* name1 = nullptr;
  bool operator==(const ZoneKey&) const = default;
};

ZoneKey currentZone() { return ZoneKey{::timezone, ::daylight, ::tzname[0], ::tzname[1]}; }

// Broken-down local time of one second, cached per thread: formatting the
// date and the zone costs a localtime_r call only once per second (and again
// whenever the zone has been reloaded).
struct SecondCache {
  int64_t sec = INT64_MIN;
  ZoneKey zone_key;
  char date[80];   // "YYYY-MM-DD hh:mm:ss"
  char zone[16];   // "+hh:mm" or "Z"
  char plain[80];  // "YYYY/MM/DD hh:mm:ss"
};

const SecondCache& secondOf(int64_t sec) {
  thread_local SecondCache c;
  if (c.sec == sec && c.zone_key == currentZone()) return c;
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::snprintf(c.date, sizeof c.date, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(c.plain, sizeof c.plain, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::strcpy(c.zone, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(c.zone, sizeof c.zone, "%c%02ld:%02ld", sign, (off / 3600) % 100,
                  (off % 3600) / 60);
  }
  c.sec = sec;
  // Read after localtime_r, which may itself (re)load the zone.
  c.zone_key = currentZone();
  return c;
}

// True when text::AppendJsonEscaped may change `s` (any byte from 0x80 on
// counts: the escaper checks UTF-8 itself).
bool needsEscape(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return true;
  }
  return false;
}

// Runs an encoder that appends plain text to `out`, then escapes what it
// appended when that is needed (rarely: names and paths are plain text).
template <typename Encode>
void appendEscapedValue(std::string& out, Encode encode) {
  std::size_t at = out.size();
  encode(out);
  if (!needsEscape(std::string_view(out).substr(at))) return;
  std::string raw = out.substr(at);
  out.resize(at);
  text::AppendJsonEscaped(out, raw);
}

void appendField(std::string& out, const Field& f) {
  out += ",\"";
  text::AppendJsonEscaped(out, f.key);
  out += "\":";
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out += '"';
          text::AppendJsonEscaped(out, v);
          out += '"';
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no literal for these.
          if (std::isnan(v))
            out += "\"NaN\"";
          else if (std::isinf(v))
            out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
          else
            fmt::format_to(std::back_inserter(out), "{}", v);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      f.value);
}

}  // namespace

void reportWriteError(std::string_view sink, std::string_view error) {
  std::string line;
  AppendSyslogTime(line, nowUnixMs());
  line += ' ';
  line += sink;
  line += " sink write error: ";
  line += error;
  line += '\n';
  writeAll(2, line);
}

int8_t LevelFromConfig(int32_t value) {
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xFFu));
}

struct Logger::Core {
  std::vector<std::shared_ptr<Sink>> sinks;
  int8_t level;
  Encoding encoding;
};

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::DPanic:
      return "DPANIC";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

void AppendSyslogTime(std::string& out, int64_t unix_ms) {
  int64_t sec = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  int ms = static_cast<int>(unix_ms - sec * 1000);
  const SecondCache& c = secondOf(sec);
  out += '[';
  out.append(c.date, 19);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  append2(out, ms % 100);
  out += c.zone;
  out += ']';
}

void SyslogTimeEncoder(std::string& out, int64_t unix_ms) { AppendSyslogTime(out, unix_ms); }

void CustomLevelEncoder(std::string& out, Level level) {
  out += '[';
  int v = static_cast<int>(level);
  if (v >= -1 && v <= 5)
    out += LevelName(level);
  else
    fmt::format_to(std::back_inserter(out), "LEVEL({})", v);
  out += ']';
}

void CustomNameEncoder(std::string& out, std::string_view name) {
  out += '[';
  out.append(name);
  out += ']';
}

void CustomEncodeCaller(std::string& out, std::string_view file, uint32_t line) {
  out += '[';
  AppendCaller(out, file, line);
  out += ']';
}

void AppendCaller(std::string& out, std::string_view file, uint32_t line) {
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out.append(file);
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", line);
}

Logger Logger::Make(std::vector<std::shared_ptr<Sink>> sinks, int8_t level, Encoding encoding) {
  return Logger(std::make_shared<const Core>(Core{std::move(sinks), level, encoding}));
}

Logger Logger::Discard() {
  static const auto core =
      std::make_shared<const Core>(Core{{std::make_shared<DiscardSink>()}, 6, Encoding::Json});
  return Logger(core);
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(core_->level);
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (child.name_.empty()) {
    child.name_ = std::string(name);
  } else {
    child.name_ += '.';
    child.name_.append(name);
  }
  return child;
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger child = *this;
  for (const auto& f : fields) appendField(child.fields_, f);
  return child;
}

Logger Logger::With(const std::vector<Field>& fields) const {
  Logger child = *this;
  for (const auto& f : fields) appendField(child.fields_, f);
  return child;
}

void Logger::Log(Level level, std::string_view msg, std::source_location loc) const {
  if (Enabled(level)) write(level, loc, msg);
  if (level == Level::Fatal) exitFatal();
}

void Logger::write(Level level, const std::source_location& loc, std::string_view msg) const {
  // One line buffer per thread, reused: no allocation once it has grown.
  // A sink may log from its Write (it should not, but must not corrupt the
  // line being written), so a nested call uses a buffer of its own.
  thread_local std::string reused;
  thread_local bool busy = false;
  std::string own;
  std::string& line = busy ? own : reused;
  bool owner = !busy;
  busy = true;
  line.clear();
  if (core_->encoding == Encoding::Tab) {
    AppendCaller(line, loc.file_name(), loc.line());
    line += '\t';
    line.append(msg);
    line += '\n';
  } else {
    line += "{\"level\":\"";
    CustomLevelEncoder(line, level);
    line += "\",\"ts\":\"";
    SyslogTimeEncoder(line, nowUnixMs());
    line += '"';
    if (!name_.empty()) {
      line += ",\"logger\":\"";
      appendEscapedValue(line, [&](std::string& out) { CustomNameEncoder(out, name_); });
      line += '"';
    }
    line += ",\"caller\":\"";
    appendEscapedValue(
        line, [&](std::string& out) { CustomEncodeCaller(out, loc.file_name(), loc.line()); });
    line += "\",\"msg\":\"";
    text::AppendJsonEscaped(line, msg);
    line += '"';
    line += fields_;
    line += "}\n";
  }
  for (const auto& s : core_->sinks) s->Write(line);
  if (owner) {
    busy = false;
    // Do not keep a huge buffer alive for the rest of the thread's life.
    if (reused.capacity() > 64 * 1024) std::string().swap(reused);
  }
}

void Logger::exitFatal() { ::_exit(1); }

std::shared_ptr<Sink> NewStdoutSink() { return std::make_shared<StdoutSink>(); }

absl::StatusOr<Logger> NewLogger(const LoggerOptions& options) {
  std::vector<std::shared_ptr<Sink>> sinks;
  sinks.push_back(std::make_shared<StdoutSink>());
  if (!options.UDPAddress.empty()) {
    auto fd = net::DialUdp(options.UDPAddress);
    if (!fd.ok()) return fd.status();
    sinks.push_back(std::make_shared<UdpSink>(std::move(*fd)));
  }
  if (options.FileEnabled) {
    if (options.FilePath.empty()) return absl::InvalidArgumentError("empty logs file path");
    auto fw = NewFileWriter(options.FilePath);
    if (!fw.ok()) return fw.status();
    sinks.push_back(*fw);
  }
  return Logger::Make(std::move(sinks), options.Level, Encoding::Json);
}

void PlainPrint(std::string_view msg) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  const SecondCache& c = secondOf(tv.tv_sec);
  std::string line(c.plain, 19);
  line += ' ';
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  static std::mutex mu;  // whole lines, even when standard error takes them in pieces
  std::lock_guard lock(mu);
  writeAll(2, line);
}

void PlainFatal(std::string_view msg) {
  PlainPrint(msg);
  ::_exit(1);
}

}  // namespace vf::logger
