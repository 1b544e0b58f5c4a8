#include "tools/logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vf::logger {
namespace {

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Logger, JsonLineHasMembersInOrder) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = Logger::Make({sink}, 0).Named("eventID=e1, trID=o1").With({{"k", "v"}, {"n", 3}});
  log.Info("video {}", "exit");
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& l = sink->lines[0];
  EXPECT_EQ(l.rfind("{\"level\":\"[INFO]\",\"ts\":\"[", 0), 0u) << l;
  auto logger_pos = l.find("\"logger\":\"[eventID=e1, trID=o1]\"");
  auto caller_pos = l.find("\"caller\":\"[logger/logger_test.cc:");
  auto msg_pos = l.find("\"msg\":\"video exit\",\"k\":\"v\",\"n\":3}\n");
  EXPECT_NE(logger_pos, std::string::npos) << l;
  EXPECT_NE(caller_pos, std::string::npos) << l;
  EXPECT_NE(msg_pos, std::string::npos) << l;
  EXPECT_LT(logger_pos, caller_pos);
  EXPECT_LT(caller_pos, msg_pos);
}

TEST(Logger, FilteredLevelsAreNotBuilt) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = Logger::Make({sink}, 1);
  log.Info("{}", 1);
  log.Debug("x");
  EXPECT_TRUE(sink->lines.empty());
  log.Warn("w");
  EXPECT_EQ(sink->lines.size(), 1u);
}

TEST(Logger, TabEncodingIsCallerTabMessage) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = Logger::Make({sink}, -1, Encoding::Tab);
  log.Debug("Start serve at {}:{}", "", 40001);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0].rfind("logger/logger_test.cc:", 0), 0u);
  EXPECT_NE(sink->lines[0].find("\tStart serve at :40001\n"), std::string::npos);
}

TEST(Logger, EscapesControlQuotesAndInvalidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"l1\nl2\r\t", "l1\\nl2\\r\\t"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\\ufffd"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Logger, CallerKeepsLastDirectory) {
  std::string a, b;
  AppendCaller(a, "/x/y/transcoder/transcoder.cc", 12);
  AppendCaller(b, "main.cc", 3);
  EXPECT_EQ(a, "transcoder/transcoder.cc:12");
  EXPECT_EQ(b, "main.cc:3");
}

}  // namespace
}  // namespace vf::logger
