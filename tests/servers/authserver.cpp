// tests/servers/authserver.cpp — a scripted OAuth2 authorization server for the tests: HTTPS on
// 127.0.0.1 (inside socket_wrapper, like the scripted POP server), RFC 8414 metadata, the
// authorization, token and device endpoints, and token introspection for a mail server.
//
//   authserver --dir DIR --port N --cert FILE --key FILE [--script FILE] [--user U]
//              [--plain-port N] [--wrong-state] [--deny] [--no-metadata] [--openid-only]
//              [--wrong-issuer]
//              [--device-interval S] [--device-expires S] [--no-device] [--seed]
//              [--redirect-error CODE] [--silent-handshake]
//
// --seed stands for a grant made before the test: refresh token ref-tok-0 live, access token
// acc-tok-0 issued. Only client_id test-client is known.
//
// GET /.well-known/oauth-authorization-server (or, with --openid-only, only
// /.well-known/openid-configuration) gives the endpoints at https://127.0.0.1:N/, and that as
// the issuer (--wrong-issuer: https://other.example).
// GET /authorize checks response_type=code, code_challenge_method=S256, a code_challenge and an
// http://127.0.0.1:PORT/ redirect_uri, and answers 302 to the redirect with code=code-1 and the
// state (--wrong-state: another state; --deny: error=access_denied; --redirect-error:
// error=CODE).
// POST /device answers device_code dc-1, user code WDJB-MJHT, the interval and expiry.
// POST /token checks the grant: the code with the PKCE verifier whose S256 matches the
// challenge and the same redirect_uri; the refresh token equal to the one issued last (a
// rotated one is dead); the device code. A failed check is invalid_grant. Then the next line of
// the script decides the answer (when the script has run out, "tokens"):
//   tokens                 access acc-tok-K, refresh ref-tok-K (the old refresh dies),
//                          expires_in 3600
//   tokens-no-refresh      access acc-tok-K only, the refresh token stays
//   expires S              as tokens, with expires_in S
//   error CODE             {"error": CODE, "error_description": "scripted"} with HTTP 400
//   malformed              HTTP 200 with a body that is not JSON
//   http500                HTTP 500 with an HTML body
//   slow MS                waits MS milliseconds, then as tokens
//   pending, slow_down, denied, expired   the device grant's errors (RFC 8628 section 3.5)
//   fill PATH              writes PATH until its file system has no room left, then as tokens
//                          (a disk that fills while the client waits for the answer)
//   silent                 no answer at all: the connection is held until the client closes it
//                          (an endpoint that went silent with the request in hand)
// --silent-handshake: every TLS connection is held without an answer to the client's hello.
// POST /introspect (also on --plain-port, plain HTTP, for Dovecot) answers
// {"active": "true", "username": U} for an access token issued, {"active": "false"} otherwise.
// Every request is appended to DIR/requests.txt as "MS METHOD PATH BODY-OR-QUERY" (MS: the
// milliseconds since the start).
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Settings {
    std::string dir;
    int port = 0;
    int plainPort = 0;
    std::string cert;
    std::string key;
    std::string user = "alice";
    bool wrongState = false;
    bool deny = false;
    bool noMetadata = false;
    bool openidOnly = false;
    bool wrongIssuer = false;
    bool noDevice = false;
    bool silentHandshake = false;
    int deviceInterval = 1;
    int deviceExpires = 60;
    std::string redirectError;
};

struct State {
    std::vector<std::string> script;
    std::size_t next = 0;
    int issued = 0;
    std::string refresh; // the one live refresh token
    std::set<std::string> accessTokens;
    std::string challenge; // of the last authorization request
    std::string redirectUri;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Settings settings;
State state;

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string urlDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string urlEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::map<std::string, std::string> parseForm(const std::string& text) {
    std::map<std::string, std::string> out;
    std::stringstream in(text);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        std::size_t eq = pair.find('=');
        out[urlDecode(pair.substr(0, eq))] =
            eq == std::string::npos ? "" : urlDecode(pair.substr(eq + 1));
    }
    return out;
}

std::string base64Url(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    for (char& c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64Url(digest, sizeof digest);
}

void logRequest(const std::string& method, const std::string& path, const std::string& data) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - state.start)
                  .count();
    std::ofstream(settings.dir + "/requests.txt", std::ios::app)
        << ms << " " << method << " " << path << " " << data << "\n";
}

struct Reply {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::string location;
    bool silent = false; // nothing is sent: the client must give up
};

Reply json(int status, const std::string& body) {
    return Reply{status, "application/json", body, ""};
}

std::string base() {
    return "https://127.0.0.1:" + std::to_string(settings.port);
}

Reply metadata() {
    std::string device =
        settings.noDevice ? "" : ",\"device_authorization_endpoint\":\"" + base() + "/device\"";
    return json(200, "{\"issuer\":\"" + (settings.wrongIssuer ? "https://other.example" : base()) +
                         "\",\"authorization_endpoint\":\"" + base() +
                         "/authorize\",\"token_endpoint\":\"" + base() + "/token\"" + device +
                         ",\"code_challenge_methods_supported\":[\"S256\"]}");
}

Reply authorize(const std::string& query) {
    auto form = parseForm(query);
    if (form["response_type"] != "code" || form["code_challenge_method"] != "S256" ||
        form["code_challenge"].size() != 43 ||
        form["redirect_uri"].rfind("http://127.0.0.1:", 0) != 0 || form["state"].empty()) {
        return Reply{400, "text/plain", "bad authorization request\n", ""};
    }
    state.challenge = form["code_challenge"];
    state.redirectUri = form["redirect_uri"];
    std::string stateWord = settings.wrongState ? "forged-state" : form["state"];
    std::string target =
        state.redirectUri + "?" +
        (!settings.redirectError.empty() ? "error=" + urlEncode(settings.redirectError)
         : settings.deny ? "error=access_denied&error_description=" + urlEncode("The user said no")
                         : "code=authcode-1") +
        "&state=" + urlEncode(stateWord);
    return Reply{302, "text/plain", "", target};
}

std::string nextStep() {
    return state.next < state.script.size() ? state.script[state.next++] : "tokens";
}

Reply issue(bool withRefresh, long expires) {
    ++state.issued;
    std::string access = "acc-tok-" + std::to_string(state.issued);
    state.accessTokens.insert(access);
    std::string body = "{\"access_token\":\"" + access +
                       "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(expires) +
                       ",\"scope\":\"mail offline_access\"";
    if (withRefresh) {
        state.refresh = "ref-tok-" + std::to_string(state.issued);
        body += ",\"refresh_token\":\"" + state.refresh + "\"";
    }
    return json(200, body + "}");
}

Reply error(const std::string& code) {
    return json(400, "{\"error\":\"" + code + "\",\"error_description\":\"scripted\"}");
}

// Fills the file system of `path` with a file of that name, to the last byte it takes.
void fillDisk(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::vector<char> block(4096, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (std::fwrite(block.data(), 1, size, file) == size) {
        }
        std::clearerr(file);
    }
    std::fclose(file);
}

Reply token(const std::string& body) {
    auto form = parseForm(body);
    const std::string& grant = form["grant_type"];
    bool good = false;
    if (grant == "authorization_code") {
        good = form["code"] == "authcode-1" && !state.challenge.empty() &&
               s256(form["code_verifier"]) == state.challenge &&
               form["redirect_uri"] == state.redirectUri;
    } else if (grant == "refresh_token") {
        good = !state.refresh.empty() && form["refresh_token"] == state.refresh;
    } else if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        good = form["device_code"] == "dc-1";
    }
    if (!good || form["client_id"] != "test-client") {
        return error("invalid_grant");
    }
    std::string step = nextStep();
    std::string word = step.substr(0, step.find(' '));
    std::string arg = step.find(' ') == std::string::npos ? "" : step.substr(step.find(' ') + 1);
    if (word == "tokens-no-refresh")
        return issue(false, 3600);
    if (word == "expires")
        return issue(true, std::stol(arg));
    if (word == "error")
        return error(arg);
    if (word == "malformed")
        return json(200, "{\"access_token\": \"acc-tok-x\", oops");
    if (word == "http500")
        return Reply{500, "text/html", "<html>down</html>", ""};
    if (word == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    }
    if (word == "pending")
        return error("authorization_pending");
    if (word == "slow_down")
        return error("slow_down");
    if (word == "denied")
        return error("access_denied");
    if (word == "expired")
        return error("expired_token");
    if (word == "fill")
        fillDisk(arg);
    if (word == "silent") {
        Reply none;
        none.silent = true;
        return none;
    }
    return issue(true, 3600);
}

Reply device() {
    if (settings.noDevice)
        return Reply{404, "text/plain", "no\n", ""};
    return json(
        200, "{\"device_code\":\"dc-1\",\"user_code\":\"WDJB-MJHT\",\"verification_uri\":\"" +
                 base() + "/activate\",\"expires_in\":" + std::to_string(settings.deviceExpires) +
                 ",\"interval\":" + std::to_string(settings.deviceInterval) + "}");
}

Reply introspect(const std::string& body) {
    auto form = parseForm(body);
    if (state.accessTokens.count(form["token"]) != 0) {
        return json(200, "{\"active\":\"true\",\"username\":\"" + settings.user + "\"}");
    }
    return json(200, "{\"active\":\"false\"}");
}

Reply route(const std::string& method, const std::string& target, const std::string& body) {
    std::string path = target.substr(0, target.find('?'));
    std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    logRequest(method, path, method == "GET" ? query : body);
    if (method == "GET" && !settings.noMetadata &&
        ((path == "/.well-known/oauth-authorization-server" && !settings.openidOnly) ||
         (path == "/.well-known/openid-configuration" && settings.openidOnly))) {
        return metadata();
    }
    if (method == "GET" && path == "/authorize")
        return authorize(query);
    if (method == "POST" && path == "/token")
        return token(body);
    if (method == "POST" && path == "/device")
        return device();
    if (method == "POST" && path == "/introspect")
        return introspect(body);
    return Reply{404, "text/plain", "not found\n", ""};
}

// One connection: a byte stream through TLS or plain.
struct Stream {
    int fd;
    SSL* ssl;
    int read(char* buffer, int size) {
        return ssl != nullptr ? SSL_read(ssl, buffer, size)
                              : static_cast<int>(::recv(fd, buffer, size, 0));
    }
    void write(const std::string& data) {
        if (ssl != nullptr) {
            SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        } else {
            ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        }
    }
};

void serve(Stream& stream) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = stream.read(buffer, sizeof buffer);
        if (n <= 0)
            return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, headEnd);
    std::size_t length = 0;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    std::string method, target;
    first >> method >> target;
    while (std::getline(lines, line)) {
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            length = std::stoul(line.substr(15));
        }
    }
    std::string body = data.substr(headEnd + 4);
    while (body.size() < length) {
        int n = stream.read(buffer, sizeof buffer);
        if (n <= 0)
            return;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    Reply reply = route(method, target, body);
    if (reply.silent) {
        while (stream.read(buffer, sizeof buffer) > 0) {
        }
        return;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Type: " + reply.type +
        "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    if (!reply.location.empty())
        out += "Location: " + reply.location + "\r\n";
    stream.write(out + "\r\n" + reply.body);
}

int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        std::perror("authserver: listen");
        std::exit(2);
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string scriptPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--dir")
            settings.dir = value();
        else if (a == "--port")
            settings.port = std::stoi(value());
        else if (a == "--plain-port")
            settings.plainPort = std::stoi(value());
        else if (a == "--cert")
            settings.cert = value();
        else if (a == "--key")
            settings.key = value();
        else if (a == "--script")
            scriptPath = value();
        else if (a == "--user")
            settings.user = value();
        else if (a == "--seed") {
            // A grant made before: refresh ref-tok-0 live, access acc-tok-0 issued.
            state.refresh = "ref-tok-0";
            state.accessTokens.insert("acc-tok-0");
        } else if (a == "--wrong-state")
            settings.wrongState = true;
        else if (a == "--deny")
            settings.deny = true;
        else if (a == "--no-metadata")
            settings.noMetadata = true;
        else if (a == "--wrong-issuer")
            settings.wrongIssuer = true;
        else if (a == "--openid-only")
            settings.openidOnly = true;
        else if (a == "--no-device")
            settings.noDevice = true;
        else if (a == "--silent-handshake")
            settings.silentHandshake = true;
        else if (a == "--device-interval")
            settings.deviceInterval = std::stoi(value());
        else if (a == "--device-expires")
            settings.deviceExpires = std::stoi(value());
        else if (a == "--redirect-error")
            settings.redirectError = value();
        else {
            std::fprintf(stderr, "authserver: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!scriptPath.empty()) {
        std::ifstream in(scriptPath);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] != '#')
                state.script.push_back(line);
        }
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, settings.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "authserver: cannot load the certificate\n");
        return 2;
    }
    int tlsFd = listenOn(settings.port);
    int plainFd = settings.plainPort > 0 ? listenOn(settings.plainPort) : -1;
    for (;;) {
        pollfd fds[2] = {{tlsFd, POLLIN, 0}, {plainFd, POLLIN, 0}};
        if (::poll(fds, plainFd >= 0 ? 2 : 1, -1) <= 0)
            continue;
        bool tls = (fds[0].revents & POLLIN) != 0;
        int client = ::accept(tls ? tlsFd : plainFd, nullptr, nullptr);
        if (client < 0)
            continue;
        Stream stream{client, nullptr};
        if (tls && settings.silentHandshake) {
            char hello[4096];
            while (stream.read(hello, sizeof hello) > 0) {
            }
        } else if (tls) {
            stream.ssl = SSL_new(ctx);
            SSL_set_fd(stream.ssl, client);
            if (SSL_accept(stream.ssl) == 1)
                serve(stream);
            SSL_shutdown(stream.ssl);
            SSL_free(stream.ssl);
        } else {
            serve(stream);
        }
        ::close(client);
    }
}
