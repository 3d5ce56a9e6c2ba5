// oauth/secret.h — a token, code, verifier or client secret that wipes itself when dropped.
#pragma once

#include <string.h>
#include <string>
#include <utility>

// Holds one secret; never copied, and wiped with explicit_bzero (a plain fill may be optimised
// away) when replaced, moved from or destroyed.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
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
