// Fuzzes the control API's add request from its wire bytes: the request
// checks, and, for every request they admit, the pipeline text built from
// it. Whatever a caller sends, the text must have the shape of the text of
// a plain request with the same codecs (no element, link, property or quote
// smuggled in through a string field), carry the target host exactly as
// sent, and write only numbers of the request's 32-bit range, with the
// target port from 1 to 65535. Bounds: an id over the length limit is
// always a limit refusal and nothing else is.
//
// A custom mutator keeps most inputs parsable: it decodes the request (a
// plain one when the bytes do not parse), sets one field to a value from a
// table of hostile ones, and encodes it again; one time in three it
// mutates the raw bytes instead.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "configs/gstconfig.h"
#include "vidforge/grpcClients/mk_target.h"
#include "vidforge/requestcheck/request_check.h"
#include "vidforge/vidforge.pb.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using vidforge::AddVideoOutputRequest;
namespace requestcheck = vf::requestcheck;

constexpr int64_t kPipelinePort = 30002;
constexpr int64_t kClockRate = 90000;

AddVideoOutputRequest plainRequest() {
  AddVideoOutputRequest r;
  r.set_id("out-1");
  r.set_eventid("ev-1");
  r.mutable_targetaddress()->set_ip("127.0.0.1");
  r.mutable_targetaddress()->set_port(40000);
  r.set_incodec(vidforge::VP8);
  r.set_outcodec(vidforge::H264);
  r.mutable_quality()->set_width(640);
  r.mutable_quality()->set_height(360);
  r.mutable_quality()->set_framerate(25);
  r.mutable_quality()->set_bitratekbitsec(800);
  r.set_outpayload(96);
  r.set_outssrc(1234);
  return r;
}

const std::vector<std::string>& hostileTexts() {
  static const std::vector<std::string> texts = {
      "",
      "127.0.0.1",
      "::1",
      "[::1]",
      "fe80::1%eth0",
      "localhost",
      "a.b-c.example.",
      "1.2.3.4 ! fakesink",
      "1.2.3.4!fakesink",
      "host\"quoted\"",
      "host'q'",
      "h{outPort}",
      "a\tb",
      "a\nb",
      "unix:/tmp/x.sock",
      "dns://8.8.8.8/cb.example",
      "ipv4:127.0.0.1:5",
      "x=y",
      "caf\xc3\xa9",
      "\xff\xfe",
      std::string(253, 'a'),
      std::string(254, 'a'),
      std::string(256, 'i'),
      std::string(257, 'i'),
      std::string(5000, '!'),
  };
  return texts;
}

const int32_t kHostileNumbers[] = {0,     1,     -1,    96,        127,       128,
                                   65535, 65536, 90000, INT32_MAX, INT32_MIN, 2147484};

void mutateField(AddVideoOutputRequest& r, std::minstd_rand& rng) {
  const auto& texts = hostileTexts();
  const std::string& text = texts[rng() % texts.size()];
  const int32_t number = kHostileNumbers[rng() % std::size(kHostileNumbers)];
  switch (rng() % 16) {
    case 0:
      r.set_id(text);
      break;
    case 1:
      r.set_eventid(text);
      break;
    case 2:
      r.set_organizationid(text);
      break;
    case 3:
      r.mutable_targetaddress()->set_ip(text);
      break;
    case 4:
      r.mutable_targetaddress()->set_port(number);
      break;
    case 5:
      r.mutable_callbackaddress()->set_ip(text);
      break;
    case 6:
      r.mutable_callbackaddress()->set_port(number);
      break;
    case 7:
      r.set_incodec(static_cast<vidforge::Codecs>(rng() % 9 - 1));
      break;
    case 8:
      r.set_outcodec(static_cast<vidforge::Codecs>(rng() % 9 - 1));
      break;
    case 9:
      r.mutable_quality()->set_width(number);
      break;
    case 10:
      r.mutable_quality()->set_height(number);
      break;
    case 11:
      r.mutable_quality()->set_framerate(number);
      break;
    case 12:
      r.mutable_quality()->set_bitratekbitsec(number);
      break;
    case 13:
      r.set_outpayload(number);
      break;
    case 14:
      r.set_outssrc(number);
      break;
    default:
      r.clear_callbackaddress();
      break;
  }
}

// The text with the udpsink host's value replaced by "@" and every run of
// digits (with a minus sign in front, if any) by "#"; the numbers found, in
// order, go to `numbers`, the host to `host`.
std::string shape(const std::string& text, std::vector<std::string>& numbers, std::string& host) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 5, "host=") == 0) {
      size_t end = text.find(' ', i);
      if (end == std::string::npos) end = text.size();
      host = text.substr(i + 5, end - i - 5);
      out += "host=@";
      i = end;
      continue;
    }
    const bool minus = text[i] == '-' && i + 1 < text.size() && std::isdigit(text[i + 1]) &&
                       (i == 0 || text[i - 1] == '=' || text[i - 1] == ',' || text[i - 1] == ')');
    if (minus || std::isdigit(static_cast<unsigned char>(text[i]))) {
      size_t end = i + 1;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      numbers.push_back(text.substr(i, end - i));
      out += '#';
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string build(const AddVideoOutputRequest& r, bool imagefreeze) {
  return vf::configs::BuildGstCommand(r.quality(), r.incodec(), r.outcodec(), kPipelinePort,
                                      r.targetaddress().port(), r.outpayload(), r.outssrc(),
                                      kClockRate, imagefreeze, r.targetaddress().ip());
}

// The value after the first "<key>" in the text, up to a blank or comma.
std::string valueAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  CHECK(at != std::string::npos);
  at += key.size();
  size_t end = text.find_first_of(" ,", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void checkPipelineText(const AddVideoOutputRequest& r) {
  for (bool imagefreeze : {false, true}) {
    const std::string text = build(r, imagefreeze);
    for (unsigned char c : text) {
      CHECK(c >= 0x20 && c < 0x7f);
      CHECK(c != '"' && c != '\'' && c != '\\' && c != '{' && c != '}' && c != ';');
    }
    // Same shape as the text of a plain request with the same codecs.
    AddVideoOutputRequest plain = plainRequest();
    plain.set_incodec(r.incodec());
    plain.set_outcodec(r.outcodec());
    plain.mutable_quality()->set_width(r.quality().width());
    plain.mutable_quality()->set_height(r.quality().height());
    std::vector<std::string> numbers, plainNumbers;
    std::string host, plainHost;
    CHECK(shape(text, numbers, host) == shape(build(plain, imagefreeze), plainNumbers, plainHost));
    CHECK(host == r.targetaddress().ip());
    for (const std::string& n : numbers) {
      CHECK(n.size() <= 11);
      const int64_t v = std::strtoll(n.c_str(), nullptr, 10);
      CHECK(v >= INT32_MIN && v <= INT32_MAX);
    }
    // The request's own values, where they stand.
    const std::string sink = text.substr(text.find("udpsink name=udpsink"));
    const int64_t port = std::strtoll(valueAfter(sink, " port=").c_str(), nullptr, 10);
    CHECK(port == r.targetaddress().port() && port >= 1 && port <= 65535);
    CHECK(valueAfter(text, "udpsrc name=udpsrc address=127.0.0.1 port=") ==
          std::to_string(kPipelinePort));
    CHECK(valueAfter(text, "width=") == std::to_string(r.quality().width()));
    CHECK(valueAfter(text, "height=") == std::to_string(r.quality().height()));
    CHECK(valueAfter(text, " pt=") == std::to_string(r.outpayload()));
    CHECK(valueAfter(text, "ssrc=(uint)") == std::to_string(r.outssrc()));
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 3 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  AddVideoOutputRequest r;
  if (size == 0 || !r.ParseFromArray(data, static_cast<int>(size))) r = plainRequest();
  mutateField(r, rng);
  const std::string out = r.SerializeAsString();
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AddVideoOutputRequest r;
  if (!r.ParseFromArray(data, static_cast<int>(size))) return 0;

  const absl::Status st = requestcheck::CheckAddRequest(r);
  const bool overLong = r.id().size() > requestcheck::kMaxIDBytes ||
                        r.eventid().size() > requestcheck::kMaxIDBytes ||
                        r.organizationid().size() > requestcheck::kMaxIDBytes;
  CHECK(requestcheck::IsLimitError(st) == overLong);
  CHECK(requestcheck::IsLimitError(requestcheck::CheckAddRequestLimits(r)) == overLong);
  // An error text repeats no more than a short piece of the request.
  CHECK(st.message().size() <= 400);
  if (!st.ok()) return 0;

  CHECK(r.has_quality() && r.has_targetaddress());
  if (r.has_callbackaddress()) {
    auto target =
        vf::grpcClients::MakeCallbackTarget(r.callbackaddress().ip(), r.callbackaddress().port());
    CHECK(target.ok());
    const std::string port = ":" + std::to_string(r.callbackaddress().port());
    CHECK(r.callbackaddress().port() >= 1 && r.callbackaddress().port() <= 65535);
    CHECK(target->size() > port.size() &&
          target->compare(target->size() - port.size(), port.size(), port) == 0);
    const std::string& ip = r.callbackaddress().ip();
    CHECK(*target == "ipv4:" + ip + port || *target == "ipv6:[" + ip + "]" + port ||
          *target == "dns:///" + ip + port);
    for (char c : ip)
      CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-');
  }
  checkPipelineText(r);
  return 0;
}
