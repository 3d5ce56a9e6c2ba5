// platform/secret.h — a password, token, code or key that wipes itself when dropped, and the
// mask that stands for one wherever text is shown or recorded.
#pragma once

#include <string.h>
#include <string>
#include <string_view>

// What a trace, a record or a message shows in place of a secret.
inline constexpr const char* kSecretMask = "********";

// Holds one secret; never copied, and wiped with explicit_bzero (a plain fill may be optimised
// away) when replaced, moved from or destroyed.
class Secret {
  public:
    Secret() = default;
    // A copy of `text`; the caller wipes its own (or hands it over with assign).
    explicit Secret(std::string_view text) : text_(text) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // The bytes are copied, not the buffer taken: a short text lives inside the string itself,
    // where a move would leave a copy behind.
    Secret(Secret&& other) noexcept : text_(other.text_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = other.text_;
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    // Replaces the secret with `text`, wiping the old one and `text`'s own buffer.
    void assign(std::string& text) {
        wipe();
        text_ = text;
        explicit_bzero(text.data(), text.size());
        text.clear();
    }
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    void wipe() {
        explicit_bzero(text_.data(), text_.size());
        text_.clear();
    }

  private:
    std::string text_;
};
