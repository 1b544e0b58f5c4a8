/*
 * Exercises the logger through in-memory sinks, captured standard descriptors, a loopback UDP
 * collector and temporary directories. CaptureSink keeps every line a Logger emits, so tests can
 * match the exact JSON layout, level filtering, escaping and time zones. FdSink and FdCapture
 * route output through descriptors, both for death tests and for the stdout and stderr copies that
 * NewLogger sinks write. Collector, TempDir and ScopedTz set up outside state for one test and
 * undo it afterwards. ScopedTz changes the process-wide TZ, so these tests rely on running on one
 * thread.
 */
#include "tools/logger/logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/errors/status_format.h"
#include "tools/logger/file_writer.h"
#include "tools/sys/unique_fd.h"

namespace vf::logger {
namespace {

// Records each written line in call order. The mutex guards `lines` against concurrent Write
// calls; tests read `lines` directly once logging has finished.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Writes every line to a descriptor (used inside death tests, where only
// standard error can be matched).
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // Short writes and errors are ignored, since a death test can only match what reached the
    // descriptor before the process exited.
    [[maybe_unused]] auto n = ::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
};

// Redirects a descriptor (1 or 2) into an in-memory file (or onto `target`)
// until Take() or destruction.
class FdCapture {
 public:
  // Flushes stdio buffers first, so text buffered before the capture does not land in it. Keeps a
  // duplicate of the original descriptor in saved_, then points `fd` at the memfd or at `target`.
  // When `target` is given, nothing is written to the memfd, so Take returns an empty string.
  explicit FdCapture(int fd, int target = -1) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = sys::UniqueFd(::dup(fd));
    mem_ = sys::UniqueFd(::memfd_create("capture", MFD_CLOEXEC));
    ::dup2(target >= 0 ? target : mem_.Get(), fd);
  }
  ~FdCapture() { restore(); }
  // Restores the descriptor before reading, so later output goes back to its original place.
  // Reading starts from offset 0 because the redirected writes left the memfd offset at the end.
  std::string Take() {
    restore();
    std::string out;
    char buf[65536];
    ::lseek(mem_.Get(), 0, SEEK_SET);
    for (;;) {
      ssize_t n = ::read(mem_.Get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // Runs only once in effect: saved_ is reset after the first restore, so the destructor does
  // nothing after Take.
  void restore() {
    if (saved_) ::dup2(saved_.Get(), fd_);
    saved_.Reset();
  }
  int fd_;
  sys::UniqueFd saved_;
  sys::UniqueFd mem_;
};

LoggerOptions udpOptions(std::string address) {
  LoggerOptions o;
  o.UDPAddress = std::move(address);
  return o;
}

LoggerOptions fileOptions(std::string path) {
  LoggerOptions o;
  o.FileEnabled = true;
  o.FilePath = std::move(path);
  return o;
}

// Splits after each '\n' and keeps the terminator in each piece, so pieces compare equal to whole
// log lines and datagrams. A trailing piece without '\n' is kept as it is. For example, "a\nb"
// gives {"a\n", "b"}, and empty text gives no pieces.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Timestamp as the logger writes it: a bracketed local date and time with milliseconds, then Z or
// a ±hh:mm offset.
const char kTs[] = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)\])";
// The caller keeps only its last directory, the file name and the line number.
const char kCaller[] = R"(\[logger/logger_test\.cc:\d+\])";

// Member order is level, ts, logger, caller, msg, then the With fields in the order given. Numbers
// and booleans are written unquoted.
TEST(Logger, JsonLineHasExactMembersInOrder) {
  auto sink = std::make_shared<CaptureSink>();
  auto base = Logger::Make({sink}, 0);
  base.Named("eventID=e1, trID=o1")
      .With({{"k", "v"}, {"n", 3}, {"ok", true}})
      .Info("video {}", "exit");
  // No Named call here, so the second line has no logger member at all.
  base.With({{"consul-service-instance", "registered"}}).Info("");
  // Nested names are joined with '.', which gives [a.b].
  base.Named("a").Named("b").Warn("x");
  ASSERT_EQ(sink->lines.size(), 3u);
  std::string ts = kTs, caller = kCaller;
  EXPECT_TRUE(std::regex_match(
      sink->lines[0], std::regex(R"(\{"level":"\[INFO\]","ts":")" + ts +
                                 R"(","logger":"\[eventID=e1, trID=o1\]",)" + R"("caller":")" +
                                 caller + R"(","msg":"video exit","k":"v","n":3,"ok":true\}\n)")))
      << sink->lines[0];
  EXPECT_TRUE(std::regex_match(
      sink->lines[1],
      std::regex(R"(\{"level":"\[INFO\]","ts":")" + ts + R"(","caller":")" + caller +
                 R"(","msg":"","consul-service-instance":"registered"\}\n)")))
      << sink->lines[1];
  EXPECT_NE(sink->lines[2].find(R"("level":"[WARN]")"), std::string::npos);
  EXPECT_NE(sink->lines[2].find(R"(,"logger":"[a.b]",)"), std::string::npos) << sink->lines[2];
}

// A status passed to fmt or to a log call writes its message, the same text
// as std::string(st.message()), and takes the format specs of a string.
TEST(Logger, StatusArgumentWritesItsMessage) {
  struct Case {
    absl::Status st;
    std::string formatted;  // "err={}!"
  } cases[] = {
      {absl::NotFoundError("not exist"), "err=not exist!"},
      {absl::UnavailableError("listen tcp 127.0.0.1:1: cannot bind"),
       "err=listen tcp 127.0.0.1:1: cannot bind!"},
      {absl::OkStatus(), "err=!"},
      {absl::Status(absl::StatusCode::kInternal, std::string("a\0b", 3)),
       std::string("err=a\0b!", 8)},
  };
  // The cases include an OK status, whose message is empty, and a message with an embedded NUL,
  // which must be copied byte for byte rather than stopping at the NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st.ToString());
    EXPECT_EQ(fmt::format("err={}!", c.st), c.formatted);
    EXPECT_EQ(fmt::format("err={}!", c.st), "err=" + std::string(c.st.message()) + "!");
  }
  // Width and precision behave as for strings: ab is right-aligned to 6 columns, and abcdef is cut
  // to 3 characters.
  EXPECT_EQ(fmt::format("[{:>6}|{:.3}]", absl::CancelledError("ab"), absl::AbortedError("abcdef")),
            "[    ab|abc]");

  auto sink = std::make_shared<CaptureSink>();
  auto log = Logger::Make({sink}, 0);
  // Logging the status of a failed StatusOr writes only its message, with no code name.
  absl::StatusOr<int> failed = absl::InvalidArgumentError("bad port");
  log.Warn("error kill process {}", absl::NotFoundError("No such process"));
  log.Error("{}", failed.status());
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[0].find(R"("msg":"error kill process No such process")"), std::string::npos)
      << sink->lines[0];
  EXPECT_NE(sink->lines[1].find(R"("msg":"bad port")"), std::string::npos) << sink->lines[1];
}

TEST(Logger, MessageWithLineBreaksStaysOneLine) {
  auto sink = std::make_shared<CaptureSink>();
  // Line breaks in both the format string and the arguments are JSON-escaped, so the only raw '\n'
  // left is the line terminator.
  Logger::Make({sink}, 0).Error("first\nsecond\r\n{}", "third\n");
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& l = sink->lines[0];
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  EXPECT_NE(l.find(R"("msg":"first\nsecond\r\nthird\n"})"), std::string::npos) << l;
}

// The formatter below increments this counter on every format call and prints 1, which shows
// whether a filtered message was ever formatted.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace vf::logger

template <>
struct fmt::formatter<vf::logger::Counted> : fmt::formatter<int> {
  auto format(const vf::logger::Counted&, fmt::format_context& ctx) const {
    ++vf::logger::Counted::formatted;
    return fmt::formatter<int>::format(1, ctx);
  }
};

namespace vf::logger {
namespace {

// The configured value is reduced to a signed byte: 256 wraps to 0, 255 and 511 to -1, and 128 to
// -128. A line is written when its level is at least that byte, so Debug is -1, Info 0 and Error
// 2, and a level of 6 filters out every call. DPanic and Panic lines are logged here without
// ending the process.
TEST(Logger, LevelsFollowTheConfiguredByte) {
  // config value -> which of debug, info, warn, error, dpanic, panic are written
  struct Case {
    int32_t config;
    int8_t level;
    std::vector<std::string> written;
  } cases[] = {
      {0, 0, {"INFO", "WARN", "ERROR", "DPANIC", "PANIC"}},
      {255, -1, {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC"}},
      {256, 0, {"INFO", "WARN", "ERROR", "DPANIC", "PANIC"}},
      {2, 2, {"ERROR", "DPANIC", "PANIC"}},
      {-2, -2, {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC"}},
      {128, -128, {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC"}},
      {6, 6, {}},
      {511, -1, {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(LevelFromConfig(c.config), c.level);
    auto sink = std::make_shared<CaptureSink>();
    auto log = Logger::Make({sink}, LevelFromConfig(c.config));
    log.Debug("m");
    log.Info("m");
    log.Warn("m");
    log.Error("m");
    log.Log(Level::DPanic, "m");
    log.Log(Level::Panic, "m");
    // Each line must start with its bracketed level, in the same order as the calls.
    ASSERT_EQ(sink->lines.size(), c.written.size());
    for (std::size_t i = 0; i < c.written.size(); ++i)
      EXPECT_EQ(sink->lines[i].rfind("{\"level\":\"[" + c.written[i] + "]\"", 0), 0u)
          << sink->lines[i];
  }
}

// Level 1 drops Debug and Info before their arguments are formatted, so Counted's formatter runs
// only once, for Warn.
TEST(Logger, FilteredMessagesAreNotFormatted) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = Logger::Make({sink}, 1);
  Counted::formatted = 0;
  log.Debug("{}", Counted{});
  log.Info("{}", Counted{});
  EXPECT_EQ(Counted::formatted.load(), 0);
  EXPECT_TRUE(sink->lines.empty());
  log.Warn("{}", Counted{});
  EXPECT_EQ(Counted::formatted.load(), 1);
  EXPECT_EQ(sink->lines.size(), 1u);
}

// Fatal writes its line only when the level passes the filter, but it exits with status 1 either
// way. At level 6 stderr stays empty, which "^$" matches.
TEST(LoggerDeathTest, FatalExitsWithOneEvenWhenFiltered) {
  auto to_stderr = std::make_shared<FdSink>(2);
  EXPECT_EXIT(Logger::Make({to_stderr}, 0).Fatal("bye {}", 7), testing::ExitedWithCode(1),
              R"(\{"level":"\[FATAL\]".*"msg":"bye 7"\})");
  EXPECT_EXIT(Logger::Make({to_stderr}, 6).Fatal("bye {}", 7), testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Logger::Make({to_stderr}, 6).Log(Level::Fatal, "bye"), testing::ExitedWithCode(1),
              "^$");
}

// The line carries a local YYYY/MM/DD hh:mm:ss prefix and goes to stderr before the process exits
// with 1.
TEST(LoggerDeathTest, PlainFatalWritesDatedLineAndExitsWithOne) {
  EXPECT_EXIT(PlainFatal("boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
}

// Three calls give exactly three newlines: one is added to "one" and to "", and none to "two\n".
TEST(Logger, PlainPrintAddsLineEndOnlyWhenMissing) {
  FdCapture err(2);
  PlainPrint("one");
  PlainPrint("two\n");
  PlainPrint("");
  auto out = err.Take();
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (one|two|)\n){3})")))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

// Sets TZ for the test's duration; the tests run on one thread.
class ScopedTz {
 public:
  // tzset makes the C library reread TZ. The destructor restores the previous value, or unsets TZ
  // when there was none, and calls tzset again.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Logger, SyslogTimeInFixedZones) {
  const int64_t t0 = 1709283600000;  // 2024-03-01 09:00:00.000 UTC
  struct Case {
    const char* tz;
    int64_t ms;
    std::string want;
  } cases[] = {
      {"UTC", t0, "[2024-03-01 09:00:00.000Z]"},
      {"Etc/GMT-3", t0 + 123, "[2024-03-01 12:00:00.123+03:00]"},
      {"UTC", t0 + 7, "[2024-03-01 09:00:00.007Z]"},
      {"Etc/GMT+5", t0 + 999, "[2024-03-01 04:00:00.999-05:00]"},
      {"<-0330>3:30", t0 + 50, "[2024-03-01 05:30:00.050-03:30]"},
      {"Etc/GMT-3", t0 + 59999, "[2024-03-01 12:00:59.999+03:00]"},
      {"UTC", t0 - 1, "[2024-03-01 08:59:59.999Z]"},
  };
  // Each iteration gets its own ScopedTz, restored at the end of that iteration. In POSIX naming,
  // Etc/GMT-3 is three hours east, hence +03:00. Milliseconds are zero-padded, so t0+7 shows .007,
  // and t0-1 borrows into the previous second and shows 08:59:59.999.
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    std::string got;
    AppendSyslogTime(got, c.ms);
    EXPECT_EQ(got, c.want) << c.tz;
  }
}

// The zone is read at each log call, not when the logger is made, so the same logger writes Z and
// then +03:00. The 23 characters are "YYYY-MM-DD hh:mm:ss.mmm".
TEST(Logger, JsonLineTimeUsesTheLocalZone) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = Logger::Make({sink}, 0);
  {
    ScopedTz tz("UTC");
    log.Info("a");
  }
  {
    ScopedTz tz("Etc/GMT-3");
    log.Info("b");
  }
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(sink->lines[0], std::regex(R"("ts":"\[[^\]]{23}Z\]")")))
      << sink->lines[0];
  EXPECT_TRUE(std::regex_search(sink->lines[1], std::regex(R"("ts":"\[[^\]]{23}\+03:00\]")")))
      << sink->lines[1];
}

// Integers, doubles and booleans are unquoted, NaN becomes the string "NaN", and keys are escaped
// in the same way as values.
TEST(Logger, NonTextFieldsAreValidJson) {
  auto sink = std::make_shared<CaptureSink>();
  Logger::Make({sink}, 0)
      .With({{"i", -4}, {"d", 1.5}, {"nan", std::nan("")}, {"b", false}, {"q\"k", "v\n"}})
      .Info("m");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(R"("msg":"m","i":-4,"d":1.5,"nan":"NaN","b":false,"q\"k":"v\n"})"),
            std::string::npos)
      << sink->lines[0];
}

// Keeps the final directory and the file name. A path with no directory, or with only a root
// slash, is kept whole.
TEST(Logger, CallerKeepsLastDirectory) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"/x/y/transcoder/transcoder.cc", "transcoder/transcoder.cc:12"},
      {"/x/main.cc", "x/main.cc:12"},
      {"a/main.cc", "a/main.cc:12"},
      {"/main.cc", "/main.cc:12"},
      {"main.cc", "main.cc:12"},
  };
  for (const auto& c : cases) {
    std::string got;
    AppendCaller(got, c.file, 12);
    EXPECT_EQ(got, c.want);
  }
}

// A level outside the known set prints as LEVEL(n) with its number.
TEST(Logger, EncodersWriteBracketedValues) {
  std::string level, unknown, name, caller;
  CustomLevelEncoder(level, Level::DPanic);
  CustomLevelEncoder(unknown, static_cast<Level>(7));
  CustomNameEncoder(name, "eventID=e1, trID=o1");
  CustomEncodeCaller(caller, "/src/vidforge/transcoder/transcoder.cc", 88);
  EXPECT_EQ(level, "[DPANIC]");
  EXPECT_EQ(unknown, "[LEVEL(7)]");
  EXPECT_EQ(name, "[eventID=e1, trID=o1]");
  EXPECT_EQ(caller, "[transcoder/transcoder.cc:88]");

  // Names are escaped in the line like any other text.
  auto sink = std::make_shared<CaptureSink>();
  // The quote and the newline in the name are escaped inside the brackets.
  Logger::Make({sink}, 0).Named("id=\"x\"\n").Info("m");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(R"("logger":"[id=\"x\"\n]","caller")"), std::string::npos)
      << sink->lines[0];
}

// Tab encoding writes only the caller, a tab and the message. Level -1 lets Debug through.
TEST(Logger, TabEncodingIsCallerTabMessage) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = Logger::Make({sink}, -1, Encoding::Tab);
  log.Debug("Start serve at {}:{}", "", 40001);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      sink->lines[0], std::regex(R"(logger/logger_test\.cc:\d+\tStart serve at :40001\n)")))
      << sink->lines[0];
}

// A space goes between two adjacent arguments only when neither of them is text. Strings and
// statuses count as text, so "port " then 4 gives "port 4", 4 then 5 gives "4 5", and " x" then 6
// gives " x6".
TEST(Logger, SprintSpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("video exit"), "video exit");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2, 3.5), "1 2 3.5");
  EXPECT_EQ(Sprint("port ", 4, 5, std::string(" x"), 6), "port 4 5 x6");
  EXPECT_EQ(Sprint("err: ", absl::NotFoundError("not exist")), "err: not exist");
}

// A loopback UDP collector bound on an ephemeral port.
class Collector {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads back.
  // The 1 MiB receive buffer keeps queued datagrams from being dropped before the test reads them.
  Collector() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int big = 1 << 20;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Next datagram, or nullopt after `wait_ms` without one.
  std::optional<std::string> Receive(int wait_ms = 2000) {
    // SO_RCVTIMEO bounds the wait. With MSG_TRUNC, recv returns the real datagram length, so a
    // datagram larger than the 70000-byte buffer fails the EXPECT_LE instead of passing truncated.
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf(70000, '\0');
    ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) return std::nullopt;
    EXPECT_LE(static_cast<std::size_t>(n), buf.size());
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  sys::UniqueFd fd_;
  int port_ = 0;
};

// A UDP logger also writes every line to stdout. Each stdout line must arrive as exactly one
// datagram with the same bytes. The filtered Debug line appears in neither place.
TEST(Logger, UdpSinkSendsEachLineAsOneDatagram) {
  Collector collector;
  auto log = NewLogger(udpOptions(collector.Address()));
  ASSERT_TRUE(log.ok()) << log.status();
  // Capture starts after NewLogger, so only the three logged lines are read.
  FdCapture out(1);
  log->Info("one");
  log->Named("n").With({{"k", "v"}}).Warn("two\nlines");
  log->Debug("filtered");
  log->Error("three {}", 3);
  auto lines = splitLines(out.Take());
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    auto got = collector.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, line);
  }
  // A short 100 ms wait confirms that no extra datagram was sent.
  EXPECT_FALSE(collector.Receive(100).has_value());
}

// A 70000-byte line is larger than any UDP datagram, so the send fails and the error is reported
// on stderr. Stdout still gets the line, and the next line is sent normally.
TEST(Logger, OversizedLineReachesStdoutAndErrorGoesToStderr) {
  Collector collector;
  auto log = NewLogger(udpOptions(collector.Address()));
  ASSERT_TRUE(log.ok()) << log.status();
  std::string big(70000, 'x');
  FdCapture err(2);
  FdCapture out(1);
  log->Info("{}", big);
  log->Info("after");
  auto stdout_lines = splitLines(out.Take());
  auto stderr_text = err.Take();
  ASSERT_EQ(stdout_lines.size(), 2u);
  EXPECT_NE(stdout_lines[0].find(big), std::string::npos);
  EXPECT_NE(stderr_text.find("udp sink write error: Message too long"), std::string::npos)
      << stderr_text;
  auto got = collector.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, stdout_lines[1]);  // logging goes on
}

// Addresses without a port or with an empty port are rejected. An empty file path gives a fixed
// message. A directory under /dev/null cannot be created.
TEST(Logger, NewLoggerRejectsBadOptions) {
  EXPECT_FALSE(NewLogger(udpOptions("127.0.0.1")).ok());
  EXPECT_FALSE(NewLogger(udpOptions("127.0.0.1:")).ok());
  auto empty = NewLogger(fileOptions(""));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "empty logs file path");
  auto bad_dir = NewLogger(fileOptions("/dev/null/d/x.log"));
  EXPECT_FALSE(bad_dir.ok());
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp fills in the XXXXXX of tmpl in place and creates the directory. Everything under it is
// removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vf-logger-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Missing parent directories are created again on write. After the delete, "second" lands in a
// fresh file. After the rename, "third" goes to a new file at the original path rather than the
// moved one.
TEST(Logger, FileSinkRecreatesDeletedFileAndDirectory) {
  TempDir tmp;
  auto path = tmp.Path() / "logs" / "deep" / "vf.log";
  auto log = NewLogger(fileOptions(path.string()));
  ASSERT_TRUE(log.ok()) << log.status();
  FdCapture out(1);
  log->Info("first");
  std::filesystem::remove_all(tmp.Path() / "logs");
  log->Info("second");
  std::filesystem::rename(path, tmp.Path() / "moved.log");
  log->Info("third");
  auto stdout_lines = splitLines(out.Take());
  ASSERT_EQ(stdout_lines.size(), 3u);
  EXPECT_EQ(readFile(tmp.Path() / "moved.log"), stdout_lines[1]);
  EXPECT_EQ(readFile(path), stdout_lines[2]);
}

// The existing content stays and is appended to, and Write reports the byte count, which is 4
// here.
TEST(Logger, FileWriterAppendsAndCountsBytes) {
  TempDir tmp;
  auto path = tmp.Path() / "a.log";
  std::ofstream(path) << "old\n";
  auto fw = NewFileWriter(path.string());
  ASSERT_TRUE(fw.ok()) << fw.status();
  auto n = (*fw)->Write("new\n", 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(readFile(path), "old\nnew\n");
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  // Lines far above the pipe's atomic write size, into a pipe that a slow
  // reader drains, so the kernel takes each line in several pieces.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::UniqueFd rd(p[0]), wr(p[1]);
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rd.Get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Four threads each write fifty 20000-byte messages, 200 lines in all, each thread using its own
  // letter.
  constexpr int kThreads = 4, kLines = 50, kSize = 20000;
  {
    // The inner scope restores stdout before wr is closed, so the reader sees end of file only
    // after every writer has finished.
    FdCapture out(1, wr.Get());
    auto log = Logger::Make({NewStdoutSink()}, 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        std::string msg(kSize, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Info("{}", msg);
      });
    for (auto& w : writers) w.join();
  }
  wr.Reset();
  reader.join();
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> per_thread(kThreads);
  for (const auto& l : lines) {
    ASSERT_EQ(l.rfind(R"({"level":"[INFO]")", 0), 0u) << l.substr(0, 200);
    auto at = l.find(R"("msg":")");
    ASSERT_NE(at, std::string::npos);
    std::string_view msg = std::string_view(l).substr(at + 7);
    // Each message is one thread's 20000 letters followed by the 3 bytes "}\n plus a quote. A line
    // mixed with another shows up here as a wrong length or as a second letter.
    ASSERT_EQ(msg.size(), kSize + 3u) << l.substr(0, 200);
    char c = msg[0];
    ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads);
    ASSERT_EQ(msg.find_first_not_of(c), static_cast<std::size_t>(kSize)) << l.substr(0, 200);
    ASSERT_EQ(msg.substr(kSize), "\"}\n");
    ++per_thread[c - 'a'];
  }
  for (int n : per_thread) EXPECT_EQ(n, kLines);
}

}  // namespace
}  // namespace vf::logger
