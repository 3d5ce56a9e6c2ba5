// platform/secret.h — a password, token, code or key that wipes itself when dropped, the texts
// and buffers that hold one on its way, and the mask that stands for one wherever text is shown
// or recorded. The only file that calls explicit_bzero (a plain fill may be optimised away).
#pragma once

#include <cstddef>
#include <string.h>
#include <string>
#include <string_view>

// What a trace, a record or a message shows in place of a secret.
inline constexpr const char* kSecretMask = "********";

// Wipes and empties `text`, a string another object owns (a member of a parsed JSON answer):
// a text of the suite's own is a Secret or a WipedText, which wipe themselves.
inline void wipeText(std::string& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// Wipes `size` bytes at `bytes`, a buffer another library handed out (a value GLib read).
inline void wipeBytes(char* bytes, std::size_t size) {
    explicit_bzero(bytes, size);
}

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
        wipeText(text);
    }
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    void wipe() { wipeText(text_); }

  private:
    std::string text_;
};

// A working text that may hold a secret (a request line, a form, a file of tokens, an answer):
// a std::string in every use, wiped when it is replaced by a move, moved from or dropped. Never
// copied; a secret that outlives the work is handed to a Secret with Secret::assign.
class WipedText : public std::string {
  public:
    WipedText() = default;
    explicit WipedText(std::string_view text) : std::string(text) {}
    WipedText(std::size_t count, char c) : std::string(count, c) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    // The bytes are copied, not the buffer taken, as for a Secret.
    WipedText(WipedText&& other) noexcept : std::string(other) { other.wipe(); }
    WipedText& operator=(WipedText&& other) noexcept {
        if (this != &other) {
            wipe();
            std::string::operator=(other);
            other.wipe();
        }
        return *this;
    }
    using std::string::operator=; // a text assigned in: what it held before is not wiped
    ~WipedText() { wipe(); }
    void wipe() { wipeText(*this); }
};

// A buffer for the pieces of a secret on their way (what a read brings): wiped when dropped.
template <std::size_t N> struct WipedBytes {
    char bytes[N];
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { explicit_bzero(bytes, N); }
};
