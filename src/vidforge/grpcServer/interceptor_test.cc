#include "vidforge/grpcServer/interceptor.h"

#include <gtest/gtest.h>

#include <string>

#include "vidforge/vidforge.pb.h"

namespace vf::grpcServer {
namespace {

vidforge::RequestNackRequest nackRequest(const std::string& id, int entries) {
  vidforge::RequestNackRequest r;
  r.set_id(id);
  for (int i = 0; i < entries; ++i) {
    auto* n = r.add_nacks();
    n->set_packetid(static_cast<uint32_t>(i));
    n->set_lostpackets(3);
  }
  return r;
}

vidforge::AddVideoOutputRequest addRequest(const std::string& id) {
  vidforge::AddVideoOutputRequest r;
  r.set_id(id);
  r.set_eventid("ev-\xc3\xa9\x01\xff\"'\\");
  r.mutable_targetaddress()->set_ip("::1");
  r.mutable_targetaddress()->set_port(-3);
  r.mutable_quality()->set_width(640);
  r.set_outcodec(vidforge::VP9);
  r.mutable_proxyinfo();
  return r;
}

TEST(CallLogText, ShortTextsAreTheShortDebugStringExactly) {
  struct Case {
    const char* name;
    std::unique_ptr<google::protobuf::Message> msg;
  };
  Case cases[3] = {
      {"empty", std::make_unique<vidforge::RemoveOutputResponse>()},
      {"escapes, negatives, nested",
       std::make_unique<vidforge::AddVideoOutputRequest>(addRequest("o\n1"))},
      {"repeated", std::make_unique<vidforge::RequestNackRequest>(nackRequest("o1", 40))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallLogText(*c.msg), c.msg->ShortDebugString()) << c.name;
  }
}

TEST(CallLogText, TextsAroundTheLimit) {
  // Texts one byte under, at and over the limit, and far over it.
  const std::string prefix = "ID: \"";  // the text is ID: "<id>"
  for (std::size_t length :
       {kCallLogTextLimit - 1, kCallLogTextLimit, kCallLogTextLimit + 1, std::size_t{300000}}) {
    SCOPED_TRACE(length);
    std::string id(length - prefix.size() - 1, 'i');
    vidforge::RemoveOutputRequest r;
    r.set_id(id);
    const std::string whole = r.ShortDebugString();
    ASSERT_EQ(whole.size(), length);
    const std::string text = CallLogText(r);
    if (length <= kCallLogTextLimit) {
      EXPECT_EQ(text, whole);
    } else {
      EXPECT_EQ(text, whole.substr(0, kCallLogTextLimit) + "...<truncated, " +
                          std::to_string(length) + " bytes>");
    }
  }
}

TEST(CallLogText, ManyRepeatedEntriesAreCountedWhole) {
  const auto r = nackRequest("o1", 650000);
  const std::string whole = r.ShortDebugString();
  const std::string text = CallLogText(r);
  EXPECT_EQ(text, whole.substr(0, kCallLogTextLimit) + "...<truncated, " +
                      std::to_string(whole.size()) + " bytes>");
  EXPECT_LT(text.size(), kCallLogTextLimit + 40);
}

TEST(CallLogText, TheBlankThatEndsASingleLineTextIsNotCounted) {
  // The whole text is limit bytes once its final blank is dropped: not cut.
  for (int entries = 1; entries < 200; ++entries) {
    const auto r = nackRequest("", entries);
    const std::string whole = r.ShortDebugString();
    const std::size_t limit = whole.size();
    EXPECT_EQ(CallLogText(r, limit), whole) << entries;
    EXPECT_EQ(CallLogText(r, limit - 1), whole.substr(0, limit - 1) + "...<truncated, " +
                                             std::to_string(whole.size()) + " bytes>")
        << entries;
  }
}

TEST(CallLogText, ACutNeverSplitsACharacter) {
  vidforge::RemoveOutputRequest r;
  r.set_id("ab");
  // "ID: \"ab\"": with a limit of 5 the cut lands inside the text; a
  // multi-byte character there would be kept whole or dropped whole. The
  // printer escapes bytes above 0x7f, so its texts are ASCII.
  EXPECT_EQ(CallLogText(r, 5), "ID: \"...<truncated, 8 bytes>");
  r.set_id("\xc3\xa9\xc3\xa9");
  const std::string text = CallLogText(r, 6);
  for (unsigned char c : text) EXPECT_LT(c, 0x80) << text;
}

TEST(CallLogInterceptor, LogsEveryControlMethodAndNoneOfTheStandardServices) {
  // Every method of the control API is logged and timed, whatever its name.
  const auto* service =
      vidforge::AddVideoOutputRequest::descriptor()->file()->FindServiceByName("Vidforge");
  ASSERT_NE(service, nullptr);
  ASSERT_GT(service->method_count(), 0);
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string method = "/" + service->full_name() + "/" + service->method(i)->name();
    EXPECT_TRUE(IsCallLogged(method)) << method;
  }
  struct Case {
    const char* method;
    bool logged;
  };
  const Case cases[] = {
      {"/grpc.health.v1.Health/Check", false},
      {"/grpc.health.v1.Health/Watch", false},
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", false},
      {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", false},
      // Names that merely resemble the standard ones are not exempt.
      {"/grpcx.Health/Check", true},
      {"/vidforge.grpc.Health/Check", true},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCallLogged(c.method), c.logged) << c.method;
}

}  // namespace
}  // namespace vf::grpcServer
