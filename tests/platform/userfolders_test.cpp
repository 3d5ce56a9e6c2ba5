// tests/platform/userfolders_test.cpp — the home folder and the folder of settings, from the
// environment or the user's entry.
#include "platform/userfolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

// Sets (or with nullopt unsets) a variable for the test, and puts it back as it was.
class EnvironmentVariable {
  public:
    EnvironmentVariable(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before set() runs, as setenv may invalidate the pointer that
        // getenv returned.
        if (const char* before = std::getenv(name)) {
            before_ = before;
        }
        set(value);
    }
    // A variable that was unset is kept as nullopt, so it is unset again here rather than left
    // empty.
    ~EnvironmentVariable() { set(before_); }
    // A copy would put the old value back a second time, perhaps over a later change.
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> before_;
};

// Goes by the effective user and gives "" without an entry or a folder in it, which the ASSERT of
// the first test turns into a failure.
std::string entryHome() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserFolders, HomeFromTheEnvironmentOnlyWhenAbsolute) {
    // rfind from 0 can match only at the first character: "/home/ann" gives 0, "" gives npos.
    // Three rows expect this folder, so it has to be absolute itself.
    ASSERT_EQ(entryHome().rfind('/', 0), 0u) << "the test needs a user entry with a home folder";
    const struct {
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {"/srv/ann", "/srv/ann"},
        {"relative/ann", entryHome()}, // a relative HOME would change with the folder
        {"", entryHome()},
        {std::nullopt, entryHome()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        EnvironmentVariable home("HOME", c.home);
        EXPECT_EQ(userHomeFolder(), c.expected);
    }
}

TEST(UserFolders, SettingsInXdgConfigHomeOrInTheHomeFolder) {
    const struct {
        std::optional<std::string> config;
        std::string expected;
    } cases[] = {
        {"/srv/ann/settings", "/srv/ann/settings"},
        {"settings", "/srv/ann/.config"},
        {"", "/srv/ann/.config"},
        {std::nullopt, "/srv/ann/.config"},
    };
    // Holds for all rows, while each XDG_CONFIG_HOME is undone at the end of its pass; the
    // fallback rows expect this value with "/.config" added.
    EnvironmentVariable home("HOME", "/srv/ann");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.value_or("(unset)"));
        EnvironmentVariable config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(userConfigFolder(), c.expected);
    }
}

} // namespace
