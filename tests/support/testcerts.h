// tests/support/testcerts.h — certificates for TLS tests, made at test time with `openssl`.
#pragma once

#include <string>

// One certificate with its private key (PEM files) and the SHA-256 fingerprint of the
// certificate as 64 lower-case hex digits.
struct TestCert {
    std::string cert;
    std::string key;
    std::string fingerprint;
};

// Everything lies in one folder. All server certificates but `wrongName` are for localhost,
// pop.test, 127.0.0.1, 127.0.0.2 and ::1.
struct TestCerts {
    std::string caFile;  // the test CA's certificate: trust it to accept `server`
    std::string otherCa; // a second CA, which signed none of them: an unknown CA to `server`
    TestCert server;     // signed by the test CA, valid now
    TestCert wrongName;  // signed by the test CA, for wrong.example only
    TestCert expired;    // signed by the test CA, valid in January 2020 only
    TestCert selfSigned; // signed by its own key
};

// `word` with "{ca}", "{other-ca}", "{server-key}", "{server-fp}", "{self-fp}" and "{wrong-fp}"
// replaced by the paths and fingerprints of `certs`, and "{dir}" by `dir`: for the tables of
// TLS tests, whose rows name certificates made only at test time.
std::string testCertsExpand(const TestCerts& certs, std::string word, const std::string& dir = "");

// Makes the CA and the certificates in the existing folder `dir`. Returns false with `why`
// (the failing command's output) when `openssl` failed.
bool makeTestCerts(const std::string& dir, TestCerts& certs, std::string& why);
