// A throw-away PKI for the TLS tests, made with the `openssl` command when a
// test first asks for it and removed when the test process ends.
#pragma once

#include <string>

namespace tolvextest {

struct TestPki {
  // Password of the encrypted client key and of the PKCS#12 bundle.
  static constexpr const char* kPassword = "p4ss-w0rd";

  std::string dir;
  std::string ca_cert;  // PEM, "Tolvex Test CA"
  // Server certificate for "localhost", 127.0.0.1 and ::1, signed by the CA.
  std::string server_cert, server_key, server_chain;  // chain: server + CA
  // Signed by the CA, but only for "other.test".
  std::string other_cert;
  // "localhost", signed by the CA, expired in 2020.
  std::string expired_cert;
  // "localhost", signed by a CA nobody trusts.
  std::string unknown_cert;
  // The three above share server_key.
  // Client certificate "client1" (serial 4097), signed by the CA.
  std::string client_cert, client_key;          // PEM
  std::string client_cert_der, client_key_der;  // DER; the key as PKCS#1
  std::string client_key_encrypted;             // PEM, encrypted with kPassword
  std::string client_p12;                       // cert, key and CA; kPassword
  std::string error;                            // why GetTestPki() failed
};

// The shared PKI; generated once per process. nullptr (and a message on
// stderr) when the openssl command is missing or failed.
const TestPki* GetTestPki();

// A file's whole content ("" when it cannot be read).
std::string ReadFileBytes(const std::string& path);

}  // namespace tolvextest
