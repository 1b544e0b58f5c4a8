/*
 * Builds a throw-away set of test certificates by running the openssl command line inside a fresh
 * mkdtemp directory. Make creates both CAs first and then signs each leaf with one of them,
 * returning the first failing step's status. makeLeaf writes the extension text to a file, makes a
 * key and a signing request, then signs the request with the named CA. Read and ServerTls load the
 * resulting PEM files as text.
 */
#include "fakes/mediacontroller/test_pki.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "absl/status/status.h"

namespace vf::fakes {

absl::StatusOr<std::unique_ptr<TestPki>> TestPki::Make() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vf-pki-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created directory's path
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return absl::InternalError("mkdtemp failed");
  // Owned from here on, so an early return below runs the destructor and removes the partly filled
  // directory.
  std::unique_ptr<TestPki> pki(new TestPki(tmpl));
  // Both CAs must exist before makeLeaf signs with their .pem and .key files.
  for (const char* ca : {"ca", "other-ca"}) {
    if (absl::Status st = pki->makeCa(ca); !st.ok()) return st;
  }
  const std::string serverExt =
      "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  if (absl::Status st = pki->makeLeaf("server", "ca", "localhost", serverExt); !st.ok()) return st;
  if (absl::Status st =
          pki->makeLeaf("client", "ca", "vf-test-client", "extendedKeyUsage=clientAuth\n");
      !st.ok()) {
    return st;
  }
  if (absl::Status st =
          pki->makeLeaf("wrong-name-server", "ca", "elsewhere.invalid",
                        "subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth\n");
      !st.ok()) {
    return st;
  }
  if (absl::Status st =
          pki->makeLeaf("localhost-server", "ca", "localhost",
                        "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
      !st.ok()) {
    return st;
  }
  if (absl::Status st = pki->makeLeaf("ip-server", "ca", "127.0.0.1",
                                      "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
      !st.ok()) {
    return st;
  }
  if (absl::Status st = pki->makeLeaf("other-server", "other-ca", "localhost", serverExt);
      !st.ok()) {
    return st;
  }
  if (absl::Status st = pki->makeLeaf("other-client", "other-ca", "vf-test-client",
                                      "extendedKeyUsage=clientAuth\n");
      !st.ok()) {
    return st;
  }
  return pki;
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPki::Path(std::string_view file) const { return dir_ + "/" + std::string(file); }

std::string TestPki::Read(std::string_view file) const {
  std::ifstream in(Path(file), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The client CA is ca.pem for every server, so a client signed by other-ca is refused even by
// other-server.
FakeTls TestPki::ServerTls(std::string_view server) const {
  return FakeTls{Read(std::string(server) + ".pem"), Read(std::string(server) + ".key"),
                 Read("ca.pem")};
}

absl::Status TestPki::run(const std::string& args) const {
  // The directory name comes from mkdtemp: no characters the shell treats
  // specially.
  std::string cmd = "cd '" + dir_ + "' && openssl " + args + " >>openssl.log 2>&1";
  // openssl.log is appended to by every command, so the error text carries the whole log so far.
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    return absl::InternalError("openssl " + args + " failed: " + Read("openssl.log"));
  }
  return absl::OkStatus();
}

absl::Status TestPki::makeCa(const std::string& name) const {
  return run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
             name + " test' -keyout " + name + ".key -out " + name + ".pem");
}

absl::Status TestPki::makeLeaf(const std::string& name, const std::string& ca,
                               const std::string& cn, const std::string& extensions) const {
  {
    // Scoped so the file is flushed and closed before openssl reads it.
    std::ofstream ext(Path(name + ".ext"));
    ext << extensions;
  }
  if (absl::Status st =
          run("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + cn +
              "' -keyout " + name + ".key -out " + name + ".csr");
      !st.ok()) {
    return st;
  }
  // -CAcreateserial creates the CA's serial file on first use; later leaves signed by the same CA
  // reuse it.
  return run("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
             ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem");
}

}  // namespace vf::fakes
