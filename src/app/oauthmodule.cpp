// app/oauthmodule.cpp — finds, checks and loads the OAuth2 module; the only file with dlfcn.h.
#include "app/oauthmodule.h"

#include "platform/ownfile.h"
#include "platform/termtext.h"
#include "report/failure.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Beside the program's folder (prefix/bin): the module's folder (prefix/lib/quorbel) and the
// module.
constexpr const char* kModuleFolder = "/lib/quorbel";
constexpr const char* kModuleFile = "/quorbel-oauth.so";
constexpr const char* kReinstall =
    "reinstall the package vorlane-pop-suite, which installs the module with the program";

const OauthModuleTable* loadedTable = nullptr;

// The folder above the running program's (the prefix of prefix/bin/quorbel) as the kernel
// names the program: never argument 0 or PATH. Its path has no symbolic link left, so the
// folder above is the path without its last step.
bool programPrefix(std::string& prefix) {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return false;
    }
    prefix.assign(path, static_cast<std::size_t>(length));
    for (int step = 0; step < 2; ++step) {
        std::size_t slash = prefix.rfind('/');
        if (slash == std::string::npos) {
            return false;
        }
        prefix.resize(slash);
    }
    return true;
}

// Only root (a package) or the user (a build of their own) may be able to change the module.
bool othersMayChange(const struct stat& st) {
    return (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

QuorbelExit refuse(const std::string& path, const char* why, const std::string& detail,
                   const char* action = kReinstall) {
    reportFailure("   The OAuth2 module of quorbel, %s, %s%s%s - --oauth2 and --oauth2-authorize "
                  "need it: %s\n",
                  termShown(path).c_str(), why, detail.empty() ? "" : " (",
                  (termShown(detail) + (detail.empty() ? "" : ")")).c_str(), action);
    return kExitOauthModule;
}

// The module at `path`, opened as `fd` and checked, loaded through that descriptor, so the
// file checked is the file loaded.
QuorbelExit loadChecked(const std::string& path, int fd) {
    std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    void* module = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // The loader names the descriptor's path: the user knows the file by its own.
        const char* said = ::dlerror();
        std::string why = said == nullptr ? "" : said;
        if (why.starts_with(byDescriptor)) {
            why.replace(0, byDescriptor.size(), path);
        }
        return refuse(path, "cannot be loaded", why);
    }
    using Entry = const OauthModuleTable* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(module, kOauthModuleEntry));
    const OauthModuleTable* table = entry == nullptr ? nullptr : entry();
    if (table == nullptr || table->interface != kOauthModuleInterface ||
        table->authorize == nullptr || table->accessToken == nullptr ||
        table->writeHeld == nullptr) {
        ::dlclose(module);
        return refuse(path, "belongs to another build of quorbel", "");
    }
    // Kept loaded for the rest of the run: a cycling receiver calls it every pass.
    loadedTable = table;
    return kExitOk;
}

} // namespace

QuorbelExit oauthModuleTable(const OauthModuleTable*& table) {
    if (loadedTable == nullptr) {
        std::string prefix;
        if (!programPrefix(prefix)) {
            reportFailure("   quorbel cannot tell where its own program file is (/proc/self/exe), "
                          "so it cannot find its OAuth2 module - run it where /proc is "
                          "mounted\n");
            return kExitOauthModule;
        }
        std::string moduleFolder = prefix + kModuleFolder;
        std::string path = moduleFolder + kModuleFile;
        const char* unsafe = "could be replaced by others, so it is not loaded";
        const char* makeSafe = "reinstall the package vorlane-pop-suite, or let the module and "
                               "its folder belong to root or to you and be writable by their "
                               "owner alone";
        // The folder first: in a folder others may change, they could swap the file at any
        // time. O_NONBLOCK: a FIFO by the module's name cannot hold the open.
        struct stat dir {};
        if (::stat(moduleFolder.c_str(), &dir) == 0 && othersMayChange(dir)) {
            return refuse(path, unsafe, "", makeSafe);
        }
        struct stat file {};
        OwnFileDoubt doubt = OwnFileDoubt::none;
        int fd = ownFileOpen(path.c_str(), O_RDONLY, 0, {.rootMay = true}, file, doubt);
        if (fd < 0 && doubt == OwnFileDoubt::none) {
            int error = errno;
            return error == ENOENT  ? refuse(path, "is missing", "")
                   : error == ELOOP ? refuse(path, "is a symbolic link, which is not followed", "")
                                    : refuse(path, "cannot be opened", std::strerror(error));
        }
        if (doubt == OwnFileDoubt::unexamined || doubt == OwnFileDoubt::notRegular) {
            return refuse(path, "is not a regular file", "");
        }
        if (fd < 0) {
            return refuse(path, unsafe, "", makeSafe);
        }
        QuorbelExit rc = loadChecked(path, fd);
        ::close(fd);
        if (rc != kExitOk) {
            return rc;
        }
    }
    table = loadedTable;
    return kExitOk;
}
