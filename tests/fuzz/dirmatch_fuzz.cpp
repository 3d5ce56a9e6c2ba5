// Fuzz target: the directory search's pattern matcher on an arbitrary pattern and name (split
// at the first NUL), checked against a plain dynamic-programming matcher.
#include "platform/dirsearch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kReferenceLimit = 2048; // longer inputs only check that the call ends

// matches[j]: the pattern so far matches the first j characters of the name.
bool referenceMatch(std::string_view pattern, std::string_view name) {
    std::vector<char> matches(name.size() + 1, 0);
    matches[0] = 1;
    for (char p : pattern) {
        std::vector<char> next(name.size() + 1, 0);
        for (std::size_t j = 0; j <= name.size(); ++j) {
            if (p == '*') {
                next[j] = matches[j] || (j > 0 && next[j - 1]);
            } else if (j > 0) {
                next[j] = matches[j - 1] && (p == '?' || p == name[j - 1]);
            }
        }
        matches.swap(next);
    }
    return matches[name.size()] != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t at = in.find('\0');
    std::string_view pattern = in.substr(0, at);
    std::string_view name = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
    bool got = dirMatchPattern(pattern, name);
    if (pattern.size() + name.size() <= kReferenceLimit && got != referenceMatch(pattern, name)) {
        std::fprintf(stderr, "dirMatchPattern(\"%.*s\", \"%.*s\") gave %d\n",
                     static_cast<int>(pattern.size()), pattern.data(),
                     static_cast<int>(name.size()), name.data(), got);
        std::abort();
    }
    return 0;
}
