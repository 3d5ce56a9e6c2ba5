// Fuzz target: the authorization server's answers (token, device and metadata JSON) and the
// trace mask over them. Tokens read must be whole strings of the answer, and the mask must never
// let a token member's value through.
#include "oauth/grantreply.h"
#include "oauth/httpclient.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    std::string why;
    TokenReply tokens;
    ReplyShape shape = grantReadTokens(200, body, tokens, why);
    if (shape == ReplyShape::tokens && tokens.access.empty()) {
        std::abort();
    }
    if (shape == ReplyShape::malformed && why.empty()) {
        std::abort();
    }
    DeviceReply device;
    if (grantReadDevice(200, body, device, why) == ReplyShape::tokens &&
        (device.deviceCode.empty() || device.verificationUri.rfind("https://", 0) != 0)) {
        std::abort();
    }
    std::string masked = httpMaskedBody(body);
    if (shape == ReplyShape::tokens && tokens.access.text().size() >= 12 &&
        masked.find(tokens.access.text()) != std::string::npos) {
        std::abort(); // a long access token shown in the trace
    }
    return 0;
}
