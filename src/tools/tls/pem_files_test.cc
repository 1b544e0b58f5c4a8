// Loading the PEM files of TLS settings: what loads, what is refused with
// which text, and that no refusal carries a file's contents.

#include "tools/tls/pem_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "fakes/mediacontroller/test_pki.h"

namespace vf::tls {
namespace {

class PemFilesTest : public testing::Test {
 protected:
  // Builds one test PKI for the whole suite and writes the extra files into its directory; a
  // failed ASSERT here returns before pki_ is set, and SetUp then skips every test.
  static void SetUpTestSuite() {
    auto pki = fakes::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.status();
    pki_ = std::move(*pki);
    write("empty.pem", "");
    write("garbage.pem", "not a certificate\n");
    write("two-cas.pem", pki_->Read("ca.pem") + pki_->Read("other-ca.pem"));
    // A key block between two certificates is skipped.
    write("mixed.pem", pki_->Read("ca.pem") + pki_->Read("ca.key") + pki_->Read("other-ca.pem"));
    // One byte over the cap, so ReadPemFile refuses it before any parsing.
    write("big.pem", std::string(kMaxPemFileBytes + 1, 'A'));
  }
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override {
    if (!pki_) GTEST_SKIP() << "no test certificates";
  }

  static void write(const std::string& name, const std::string& data) {
    std::ofstream(pki_->Path(name), std::ios::binary) << data;
  }
  static std::string path(const std::string& name) { return pki_->Path(name); }

  // Counts BEGIN CERTIFICATE markers; searching again from p + 1 steps past each match.
  static size_t certificateCount(const std::string& pem) {
    size_t n = 0;
    for (size_t p = pem.find("-----BEGIN CERTIFICATE-----"); p != std::string::npos;
         p = pem.find("-----BEGIN CERTIFICATE-----", p + 1)) {
      ++n;
    }
    return n;
  }

  static std::unique_ptr<fakes::TestPki> pki_;
};

std::unique_ptr<fakes::TestPki> PemFilesTest::pki_;

TEST_F(PemFilesTest, IdentityLoadsAMatchingCertificateAndKey) {
  // A count of 1 shows client.pem holds one certificate, and the key comes back as PEM text.
  auto id = LoadIdentity(path("client.pem"), path("client.key"));
  ASSERT_TRUE(id.ok()) << id.status();
  EXPECT_EQ(certificateCount(id->certChain), 1u);
  EXPECT_NE(id->privateKey.find("PRIVATE KEY-----"), std::string::npos);
}

struct IdentityFailure {
  const char* name;
  std::string cert, key;
  std::string want;  // the whole error text
};

TEST_F(PemFilesTest, IdentityRefusalsNameTheFilesAndNotTheirContents) {
  // Each row breaks one step: opening, reading, the size cap, finding a certificate, finding a key
  // or matching them. Expected texts are whole, so any extra text in an error fails the row too.
  const IdentityFailure cases[] = {
      {"MissingCertificate", path("nothing.pem"), path("client.key"),
       "open " + path("nothing.pem") + ": No such file or directory"},
      {"MissingKey", path("client.pem"), path("nothing.key"),
       "open " + path("nothing.key") + ": No such file or directory"},
      {"KeyInPlaceOfCertificate", path("client.key"), path("client.key"),
       "no certificate found in " + path("client.key")},
      {"EmptyKey", path("client.pem"), path("empty.pem"),
       "no usable private key found in " + path("empty.pem")},
      {"CertificateInPlaceOfKey", path("client.pem"), path("client.pem"),
       "no usable private key found in " + path("client.pem")},
      {"KeyOfAnotherCertificate", path("client.pem"), path("server.key"),
       "private key in " + path("server.key") + " does not match the certificate in " +
           path("client.pem")},
      {"OversizedCertificate", path("big.pem"), path("client.key"),
       path("big.pem") + ": larger than 1048576 bytes"},
      {"DirectoryAsKey", path("client.pem"), pki_->Dir(),
       "read " + pki_->Dir() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto id = LoadIdentity(c.cert, c.key);
    // ASSERT_FALSE ends the whole test at the first row that loads, naming that row.
    ASSERT_FALSE(id.ok()) << c.name;
    const std::string text(id.status().message());
    EXPECT_EQ(text, c.want) << c.name;
    // No refusal may carry a PEM block, checked on top of the exact text.
    EXPECT_EQ(text.find("-----BEGIN"), std::string::npos) << c.name;
  }
}

struct CertificatesCase {
  const char* name;
  std::string file;
  size_t certificates;
};

TEST_F(PemFilesTest, CertificatesKeepsEveryCertificateBlockAndNothingElse) {
  // mixed.pem puts a key block between two certificates, and ca.key holds only a key, so
  // KeySkipped expects 2 and OnlyAKey 0.
  const CertificatesCase cases[] = {
      {"OneCa", "ca.pem", 1},    {"Bundle", "two-cas.pem", 2}, {"KeySkipped", "mixed.pem", 2},
      {"OnlyAKey", "ca.key", 0}, {"Empty", "empty.pem", 0},    {"NotPem", "garbage.pem", 0},
  };
  for (const auto& c : cases) {
    auto pem = LoadCertificates(path(c.file));
    ASSERT_TRUE(pem.ok()) << c.name << ": " << pem.status();
    EXPECT_EQ(certificateCount(*pem), c.certificates) << c.name;
    // Blocks of other kinds never come through, since the output is rebuilt only from parsed
    // certificates.
    EXPECT_EQ(pem->find("PRIVATE KEY"), std::string::npos) << c.name;
    // A file without certificates loads as the empty text rather than as an error.
    EXPECT_EQ(pem->empty(), c.certificates == 0) << c.name;
  }
  // Only ReadPemFile's errors make LoadCertificates fail; here the file is missing.
  auto missing = LoadCertificates(path("nothing.pem"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "open " + path("nothing.pem") + ": No such file or directory");
}

}  // namespace
}  // namespace vf::tls
