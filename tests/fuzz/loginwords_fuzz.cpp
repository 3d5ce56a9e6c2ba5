// Fuzz target: the readers of the login's outside words and bytes — the server word, the
// options, base64, the APOP time stamp and CAPA lines. Whatever they accept must be well
// formed and read back as itself.
#include "app/options.h"
#include "net/serverword.h"
#include "pop/capa.h"
#include "sasl/authcodec.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const char* const kSchemes[] = {"pop3", "pop3s", "smtp", "smtps"};

// A URL-form word that was accepted, written out again, must give the same record.
void checkServerWord(const std::string& input) {
    ServerWord word;
    std::string why;
    if (!serverWordParse(input, word, why)) {
        check(!why.empty());
        return;
    }
    if (!word.urlForm) {
        check(word.host == input && word.port == 0);
        return;
    }
    check(!word.host.empty() && word.port >= 1 && word.port <= 65535);
    check(word.host.find_first_of("@/?#[] \r\n") == std::string::npos);
    int scheme = (word.protocol == ServerProtocol::smtp ? 2 : 0) +
                 (word.security == ServerSecurity::implicit ? 1 : 0);
    bool v6 = word.host.find(':') != std::string::npos;
    check(!v6 || word.hostIsAddress);
    std::string again = std::string(kSchemes[scheme]) + "://" + (v6 ? "[" : "") + word.host +
                        (v6 ? "]" : "") + ":" + std::to_string(word.port);
    ServerWord reread;
    check(serverWordParse(again, reread, why));
    check(reread.host == word.host && reread.port == word.port &&
          reread.protocol == word.protocol && reread.security == word.security &&
          reread.hostIsAddress == word.hostIsAddress);
}

// The input cut at NUL bytes into words after a program name.
void checkOptions(std::string_view input) {
    std::vector<std::string> words = {"quorbel"};
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\0') {
            words.emplace_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    QuorbelOptions options;
    int modeWord = -1;
    std::string why;
    int argc = static_cast<int>(words.size());
    if (!optionsParse(argc, argv.data(), options, modeWord, why)) {
        check(!why.empty());
        return;
    }
    check(modeWord >= 1 && modeWord <= argc);
    check(options.fingerprint.empty() || options.fingerprint.size() == 64);
    check(options.timeoutSeconds >= 0 && options.keepDays >= -1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);

    checkServerWord(input);
    checkOptions(input);

    // Strict base64: what decodes encodes back to the same text; anything encodes and decodes.
    std::string bytes;
    if (base64Decode(input, bytes)) {
        check(base64Encode(bytes) == input);
    }
    check(base64Decode(base64Encode(input), bytes) && bytes == input);

    std::string stamp;
    if (apopTimestamp(input, stamp)) {
        check(input.find(stamp) != std::string::npos);
        check(stamp.size() >= 5 && stamp.front() == '<' && stamp.back() == '>');
        check(stamp.find('@') != std::string::npos);
        for (char c : stamp) {
            check(c > ' ' && c < 127);
        }
    }

    PopCapabilities caps;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\n') {
            capaParseLine(caps, std::string_view(input).substr(start, i - start));
            start = i + 1;
        }
    }
    for (const std::string& mechanism : caps.sasl) {
        check(!mechanism.empty() && mechanism.find_first_of(" \t") == std::string::npos);
    }
    return 0;
}
