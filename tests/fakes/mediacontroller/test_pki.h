#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"

namespace vf::fakes {

// A throw-away set of certificates for TLS tests, made with the openssl
// command line in a fresh temporary directory that the destructor removes.
// Files (PEM):
//   ca.pem/.key                 test CA
//   server.pem/.key             signed by ca, names DNS:localhost and IP:127.0.0.1
//   client.pem/.key             signed by ca, common name "vf-test-client"
//   localhost-server.pem/.key   signed by ca, names only DNS:localhost
//   ip-server.pem/.key          signed by ca, names only IP:127.0.0.1
//   wrong-name-server.pem/.key  signed by ca, names only DNS:elsewhere.invalid
//   other-ca.pem/.key           a second CA
//   other-server.pem/.key       signed by other-ca, names localhost and 127.0.0.1
//   other-client.pem/.key       signed by other-ca, common name "vf-test-client"
class TestPki {
 public:
  static absl::StatusOr<std::unique_ptr<TestPki>> Make();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view file) const;
  std::string Read(std::string_view file) const;

  // TLS of a fake controller serving `<server>.pem/.key` and requiring a
  // client certificate signed by ca.pem.
  FakeTls ServerTls(std::string_view server = "server") const;

 private:
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {}
  absl::Status run(const std::string& args) const;
  absl::Status makeCa(const std::string& name) const;
  absl::Status makeLeaf(const std::string& name, const std::string& ca, const std::string& cn,
                        const std::string& extensions) const;

  std::string dir_;
};

}  // namespace vf::fakes
