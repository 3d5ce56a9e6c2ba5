// tests/support/testcerts.cpp — a test CA and server certificates made with the openssl command.
#include "tests/support/testcerts.h"

#include "tests/support/process.h"

#include <cctype>
#include <vector>

namespace {

// Builds a small certificate authority in a test folder by running openssl step by step, and
// yields the paths and fingerprints of server certificates that are valid, wrongly named, expired
// or self-signed. Each command runs inside that folder and shares its configuration, index and
// serial files, so these must be written first and the CA must exist before anything is signed. A
// failing command stops the sequence and leaves its error text for the caller. Tests can then
// refer to the results through placeholders in braces.
constexpr char kOpenssl[] = "/usr/bin/openssl";

// A configuration of our own, so the system's openssl.cnf adds nothing. `openssl ca` is used
// for the signed certificates because it alone takes a start date in the past.
constexpr char kConfig[] = R"([ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ local_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, DNS:pop.test, IP:127.0.0.1, IP:127.0.0.2, IP:::1
[ wrong_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
[ ca ]
default_ca = testca
[ testca ]
database = index.txt
new_certs_dir = .
serial = serial.txt
default_md = sha256
policy = anything
unique_subject = no
[ anything ]
commonName = supplied
)";

bool run(const std::string& dir, std::vector<std::string> args, std::string& why,
         std::string* out = nullptr) {
    // With the program in front, args[1] is the openssl subcommand, so a failed signing reports
    // "ca failed:" and the error output.
    args.insert(args.begin(), kOpenssl);
    ProcessRun command;
    command.argv = args;
    command.cwd = dir;
    ProcessResult result = runProcess(command);
    if (result.exitCode != 0) {
        why = args[1] + " failed: " + result.err;
        return false;
    }
    if (out != nullptr) {
        *out = result.out;
    }
    return true;
}

// A new P-256 key in `key` and either a request (`csr`) or, with `selfExtensions`, a
// self-signed certificate with those extensions (`cert`).
bool newKey(const std::string& dir, const std::string& subject, const std::string& key,
            const std::string& out, const std::string& selfExtensions, std::string& why) {
    std::vector<std::string> args{"req",
                                  "-config",
                                  "testcerts.cnf",
                                  "-newkey",
                                  "ec",
                                  "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1",
                                  "-noenc",
                                  "-keyout",
                                  key,
                                  "-out",
                                  out,
                                  "-subj",
                                  subject};
    // The subcommand has to stay first, so "-new" goes in at index 1, giving "req -new -config
    // ...". With extensions, "-x509" makes req write a certificate instead of a request.
    if (selfExtensions.empty()) {
        args.insert(args.begin() + 1, "-new");
    } else {
        args.insert(args.end(), {"-x509", "-days", "30", "-extensions", selfExtensions});
    }
    return run(dir, args, why);
}

// Signs with the CA key in the folder and takes the extensions from the named section of the
// shared configuration, not from the request. The validity words are appended as they are, so a
// caller passes either a number of days or explicit start and end dates.
bool sign(const std::string& dir, const std::string& csr, const std::string& extensions,
          const std::vector<std::string>& validity, const std::string& cert, std::string& why) {
    std::vector<std::string> args{"ca",      "-batch",   "-config",       "testcerts.cnf",
                                  "-cert",   "ca.pem",   "-keyfile",      "ca.key",
                                  "-in",     csr,        "-out",          cert,
                                  "-notext", "-extfile", "testcerts.cnf", "-extensions",
                                  extensions};
    args.insert(args.end(), validity.begin(), validity.end());
    return run(dir, args, why);
}

bool fingerprint(const std::string& dir, TestCert& c, std::string& why) {
    std::string out;
    if (!run(dir, {"x509", "-in", c.cert, "-noout", "-fingerprint", "-sha256"}, why, &out)) {
        return false;
    }
    // "sha256 Fingerprint=AB:CD:..."
    c.fingerprint.clear();
    // Starts behind the equals sign because the label itself contains hex digits, such as the "a"
    // in "sha256". Colons and the line end are skipped and letters lowered, so AB:CD becomes abcd.
    for (std::size_t i = out.find('=') + 1; i < out.size(); ++i) {
        if (std::isxdigit(static_cast<unsigned char>(out[i]))) {
            c.fingerprint += static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
        }
    }
    // SHA-256 has 32 bytes, which makes 64 hex digits; any other length means the output had
    // another form.
    if (c.fingerprint.size() != 64) {
        why = "unexpected fingerprint output: " + out;
        return false;
    }
    return true;
}

} // namespace

// The folder should be given as an absolute path: the fingerprint step passes paths that begin
// with it to a command already running inside it.
bool makeTestCerts(const std::string& dir, TestCerts& certs, std::string& why) {
    writeFile(dir + "/testcerts.cnf", kConfig);
    writeFile(dir + "/index.txt", "");
    writeFile(dir + "/serial.txt", "1000\n");
    auto path = [&](const std::string& name) { return dir + "/" + name; };
    const std::vector<std::string> now{"-days", "30"};
    // A validity of one month, January 2020, so the certificate has expired while its name and
    // usage match the good one.
    const std::vector<std::string> past{"-startdate", "20200101000000Z", "-enddate",
                                        "20200201000000Z"};
    // The order matters, since sign needs ca.pem and ca.key from the first step and each request
    // before it is signed. The chain stops at the first failure, with its reason in why. The
    // self-signed certificate uses the same extensions as the good server certificate, so it
    // differs in who signed it, not in its names.
    bool ok = newKey(dir, "/CN=Test CA", "ca.key", "ca.pem", "ca_ext", why) &&
              newKey(dir, "/CN=Other CA", "other-ca.key", "other-ca.pem", "ca_ext", why) &&
              newKey(dir, "/CN=localhost", "server.key", "server.csr", "", why) &&
              sign(dir, "server.csr", "local_ext", now, "server.pem", why) &&
              newKey(dir, "/CN=wrong.example", "wrong.key", "wrong.csr", "", why) &&
              sign(dir, "wrong.csr", "wrong_ext", now, "wrong.pem", why) &&
              newKey(dir, "/CN=localhost", "expired.key", "expired.csr", "", why) &&
              sign(dir, "expired.csr", "local_ext", past, "expired.pem", why) &&
              newKey(dir, "/CN=localhost", "self.key", "self.pem", "local_ext", why);
    if (!ok) {
        return false;
    }
    certs.caFile = path("ca.pem");
    certs.otherCa = path("other-ca.pem");
    // The third field, the fingerprint, starts empty and is filled by the loop below.
    certs.server = {path("server.pem"), path("server.key"), ""};
    certs.wrongName = {path("wrong.pem"), path("wrong.key"), ""};
    certs.expired = {path("expired.pem"), path("expired.key"), ""};
    certs.selfSigned = {path("self.pem"), path("self.key"), ""};
    for (TestCert* c : {&certs.server, &certs.wrongName, &certs.expired, &certs.selfSigned}) {
        if (!fingerprint(dir, *c, why)) {
            return false;
        }
    }
    return true;
}

std::string testCertsExpand(const TestCerts& certs, std::string word, const std::string& dir) {
    const std::pair<std::string, std::string> names[] = {
        {"{ca}", certs.caFile},
        {"{other-ca}", certs.otherCa},
        {"{server-key}", certs.server.key},
        {"{server-fp}", certs.server.fingerprint},
        {"{self-fp}", certs.selfSigned.fingerprint},
        {"{wrong-fp}", certs.wrongName.fingerprint},
        {"{dir}", dir},
    };
    for (const auto& [name, value] : names) {
        // Repeats until the placeholder is gone, so a value must not contain its own placeholder,
        // or the loop would not end. With dir as /t, "{dir}/a:{dir}/b" becomes "/t/a:/t/b". Words
        // in braces that are not in the table stay as they are.
        for (std::size_t at; (at = word.find(name)) != std::string::npos;) {
            word.replace(at, name.size(), value);
        }
    }
    return word;
}
