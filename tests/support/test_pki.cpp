/*
 * Builds a throw-away set of keys and certificates by running the openssl command in a temporary
 * directory. Builder runs each command after a cd into that directory and remembers the first
 * failure. Generate chains the steps with && so that the first failing step skips the rest. It
 * makes the expired certificate through `openssl ca` with a generated config, then fills in the
 * TestPki paths. GetTestPki runs Generate once per process and keeps the directory object in a
 * static alongside the result.
 */
#include "test_pki.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "peer_process.h"

namespace tolvextest {

// Binary mode keeps the bytes unchanged. A file that cannot be opened yields the same empty string
// as an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// `openssl ca` is the only command of OpenSSL 3.0 that takes explicit
// validity dates, needed for the expired certificate.
constexpr const char* kCaConfig = R"([ ca ]
default_ca = test_ca
[ test_ca ]
database = DIR/index.txt
new_certs_dir = DIR
serial = DIR/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = server_ext
[ any ]
commonName = supplied
[ server_ext ]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
)";

// Once a command fails, ok_ stays false and every later Run returns false without running
// anything. So pki_.error keeps the first failure, not a later one.
class Builder {
public:
  explicit Builder(TestPki& pki) : pki_(pki) {}

  bool Run(const std::string& args) {
    if (!ok_) return false;
    std::string out;
    // Only the directory and the program path are quoted. File names inside args are resolved
    // relative to pki_.dir after the cd.
    const std::string cmd = "cd '" + pki_.dir + "' && '" + openssl_ + "' " + args;
    if (RunCommand(cmd, &out) != 0) {
      pki_.error = "failed: " + cmd + "\n" + out;
      ok_ = false;
    }
    return ok_;
  }
  std::string Path(const std::string& name) const { return pki_.dir + "/" + name; }
  bool Ok() const { return ok_; }
  void SetOpenssl(const std::string& path) { openssl_ = path; }

private:
  TestPki& pki_;
  std::string openssl_;
  bool ok_ = true;
};

// Creates or truncates the file. The temporary stream is closed at the end of the statement,
// before any later command reads the file.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Signs name.csr with the test CA into name.pem, with the given extensions.
bool SignLeaf(Builder& b, const std::string& name, const std::string& subject, const std::string& key, int serial,
              const std::string& ext, const std::string& ca = "ca") {
  WriteFile(b.Path(name + ".ext"), ext);
  // The extension file is written before the x509 step because -extfile reads it there. The
  // explicit serial gives each leaf its own number, for example 4097 for the client.
  return b.Run("req -new -key " + key + " -subj '" + subject + "' -out " + name + ".csr") &&
         b.Run("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial " +
               std::to_string(serial) + " -days 30 -sha256 -extfile " + name + ".ext -out " + name + ".pem");
}

bool Generate(TestPki& pki, const std::string& dir) {
  pki.dir = dir;
  Builder b(pki);
  const std::string openssl = FindProgram("openssl");
  // This fails before any command runs, so the error names the missing program rather than a shell
  // failure.
  if (openssl.empty()) {
    pki.error = "the openssl command is not installed";
    return false;
  }
  b.SetOpenssl(openssl);
  const std::string server_ext =
      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
      "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
  // The chain's value is discarded; b.Ok() below tells the outcome. "other" and "unknown" reuse
  // server.key, and "unknown" is signed with the rogue CA instead of the test CA.
  b.Run("genrsa -out ca.key 2048") &&
      b.Run(
          "req -x509 -new -key ca.key -sha256 -days 30 -subj '/C=XX/O=Tolvex Test/CN=Tolvex Test CA' "
          "-out ca.pem") &&
      b.Run("genrsa -out rogue.key 2048") &&
      b.Run(
          "req -x509 -new -key rogue.key -sha256 -days 30 -subj '/C=XX/O=Rogue/CN=Rogue CA' "
          "-out rogue.pem") &&
      b.Run("genrsa -out server.key 2048") &&
      SignLeaf(b, "server", "/C=XX/O=Tolvex Test/CN=localhost", "server.key", 4096, server_ext) &&
      SignLeaf(b, "other", "/C=XX/O=Tolvex Test/CN=other.test", "server.key", 4098,
               "basicConstraints=CA:FALSE\nsubjectAltName=DNS:other.test\n") &&
      SignLeaf(b, "unknown", "/C=XX/O=Rogue/CN=localhost", "server.key", 4099, server_ext, "rogue") &&
      b.Run("genrsa -out client.key 2048") &&
      SignLeaf(b, "client", "/C=XX/O=Tolvex Test/CN=client1", "client.key", 4097,
               "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n") &&
      b.Run("x509 -in client.pem -outform DER -out client.der") &&
      b.Run("rsa -in client.key -traditional -outform DER -out client.key.der") &&
      b.Run(std::string("rsa -in client.key -aes256 -passout pass:") + TestPki::kPassword + " -out client.enc.key") &&
      b.Run(std::string("pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem "
                        "-passout pass:") +
            TestPki::kPassword + " -out client.p12");
  if (!b.Ok()) return false;

  std::string config = kCaConfig;
  // Each pass replaces the first remaining DIR with the directory. For example, "database =
  // DIR/index.txt" becomes the directory followed by "/index.txt". The loop ends when find returns
  // npos.
  for (size_t p; (p = config.find("DIR")) != std::string::npos;) config.replace(p, 3, dir);
  WriteFile(b.Path("ca.cnf"), config);
  // openssl ca needs the index database and the serial file to exist before it signs.
  WriteFile(b.Path("index.txt"), "");
  WriteFile(b.Path("serial"), "1000\n");
  // The expired certificate reuses server.key. Its extensions come from server_ext in kCaConfig,
  // not from the server_ext string above.
  b.Run("req -new -key server.key -subj '/C=XX/O=Tolvex Test/CN=localhost' -out expired.csr") &&
      b.Run(
          "ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -notext "
          "-startdate 20200101000000Z -enddate 20200201000000Z -in expired.csr -out expired.pem");
  if (!b.Ok()) return false;

  pki.ca_cert = b.Path("ca.pem");
  pki.server_cert = b.Path("server.pem");
  pki.server_key = b.Path("server.key");
  pki.server_chain = b.Path("server-chain.pem");
  // The chain file is the server PEM followed by the CA PEM, concatenated byte for byte.
  WriteFile(pki.server_chain, ReadFileBytes(pki.server_cert) + ReadFileBytes(pki.ca_cert));
  pki.other_cert = b.Path("other.pem");
  pki.expired_cert = b.Path("expired.pem");
  pki.unknown_cert = b.Path("unknown.pem");
  pki.client_cert = b.Path("client.pem");
  pki.client_key = b.Path("client.key");
  pki.client_cert_der = b.Path("client.der");
  pki.client_key_der = b.Path("client.key.der");
  pki.client_key_encrypted = b.Path("client.enc.key");
  pki.client_p12 = b.Path("client.p12");
  return true;
}

}  // namespace

// call_once makes concurrent first callers wait until generation ends. A failure is kept: every
// later call returns nullptr without retrying, and the message is printed once.
const TestPki* GetTestPki() {
  static std::once_flag once;
  // The directory object lives in a static so the files stay in place while the returned paths are
  // in use.
  static std::unique_ptr<TempDir> dir;
  static TestPki pki;
  static bool ok = false;
  std::call_once(once, [] {
    dir = std::make_unique<TempDir>();
    ok = Generate(pki, dir->Path());
    if (!ok) std::cerr << "test PKI: " << pki.error << "\n";
  });
  return ok ? &pki : nullptr;
}

}  // namespace tolvextest
