// platform/userfolders.cpp — the home folder and the folder of settings, from the environment
// or the user's entry.
#include "platform/userfolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

std::string userHomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    // The reentrant look-up: accounts served side by side may ask at once.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

std::string userConfigFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return config;
    }
    std::string home = userHomeFolder();
    return home.empty() ? std::string() : home + "/.config";
}
