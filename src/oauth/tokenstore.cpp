// oauth/tokenstore.cpp — the token file of an account: its place, checks, lock, and its
// replacement by a file whose room was taken first.
#include "oauth/tokenstore.h"

#include "oauth/jsonfield.h"
#include "oauth/oautherror.h"
#include "oauth/oauthshown.h"
#include "platform/atomicfile.h"
#include "platform/fdread.h"
#include "platform/fdwrite.h"
#include "platform/hexcode.h"
#include "platform/ownfile.h"
#include "platform/userfolders.h"
#include "platform/wakesignal.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kStoreFormat = 1; // "format" of the file; a later layout counts up

bool othersMayTouch(const struct stat& st) {
    return (st.st_mode & 077) != 0 || st.st_uid != ::geteuid();
}

// Makes `path` and its missing parents as folders of mode 0700.
bool makeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), kOauthStoreFolderMode) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

OauthStatus checkFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        oauthSay(errno, "   The token folder %s cannot be used (%s) - check it\n", folder.c_str(),
                 std::strerror(errno));
        return OauthStatus::storeUnsafe;
    }
    if (!S_ISDIR(st.st_mode) || othersMayTouch(st)) {
        oauthSay(0,
                 "   The token folder %s is not a folder of yours that only you may use - "
                 "make it so (chmod 700 %s) and check its files\n",
                 folder.c_str(), folder.c_str());
        return OauthStatus::storeUnsafe;
    }
    return OauthStatus::ok;
}

// Closes a descriptor when dropped.
struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool takeSecret(const nlohmann::json& object, const char* name, Secret& out) {
    std::string text;
    if (!jsonString(object, name, text)) {
        return false;
    }
    out.assign(text);
    return true;
}

// The boolean member `name`; `absent` when the file has none (or one of another type).
bool jsonTrue(const nlohmann::json& object, const char* name, bool absent) {
    auto found = object.find(name);
    return found == object.end() || !found->is_boolean() ? absent : found->get<bool>();
}

// The members of the file into `out`; false when one the store needs is missing or wrong.
bool readMembers(const nlohmann::json& object, StoredToken& out) {
    long format = 0;
    long long expires = 0;
    auto found = object.find("access_expires");
    if (found == object.end() || !found->is_number_integer()) {
        return false;
    }
    expires = found->get<long long>();
    out.refreshInKeyring = jsonTrue(object, "refresh_in_keyring", false);
    if (!jsonNumber(object, "format", kStoreFormat, kStoreFormat, format) ||
        !jsonString(object, "user", out.user) || !jsonString(object, "provider", out.provider) ||
        !jsonString(object, "token_endpoint", out.tokenEndpoint) ||
        out.tokenEndpoint.rfind("https://", 0) != 0 ||
        !jsonString(object, "client_id", out.clientId) || !jsonString(object, "scope", out.scope) ||
        !takeSecret(object, "access_token", out.access) ||
        (!out.refreshInKeyring && !takeSecret(object, "refresh_token", out.refresh))) {
        return false;
    }
    jsonString(object, "ca_file", out.caFile);
    out.device = jsonTrue(object, "device", false);
    out.scopeGiven = jsonTrue(object, "scope_given", true);
    if (object.contains("client_secret") &&
        !takeSecret(object, "client_secret", out.clientSecret)) {
        return false;
    }
    out.accessExpires = expires;
    return true;
}

// The file's text for `token`.
WipedText storeText(const StoredToken& token) {
    nlohmann::json object = {{"format", kStoreFormat},
                             {"user", token.user},
                             {"provider", token.provider},
                             {"token_endpoint", token.tokenEndpoint},
                             {"client_id", token.clientId},
                             {"scope", token.scope},
                             {"ca_file", token.caFile},
                             {"access_token", token.access.text()},
                             {"access_expires", token.accessExpires},
                             {"refresh_in_keyring", token.refreshInKeyring},
                             {"device", token.device},
                             {"scope_given", token.scopeGiven}};
    if (!token.clientSecret.empty()) {
        object["client_secret"] = token.clientSecret.text();
    }
    if (!token.refreshInKeyring) {
        object["refresh_token"] = token.refresh.text();
    }
    WipedText text;
    text = jsonText(object, 2) + "\n";
    jsonWipeStrings(object);
    return text;
}

// `word` as a shell reads it back: as it is when it holds nothing the shell would change,
// else in single quotes; made safe for a terminal, whole (a cut command would not run).
std::string shellWord(const std::string& word) {
    bool plain = !word.empty() &&
                 word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                        "opqrstuvwxyz0123456789@%+=:,./_-") == std::string::npos;
    if (plain) {
        return oauthShownWhole(word);
    }
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return oauthShownWhole(quoted + "'");
}

} // namespace

StoreSession::~StoreSession() {
    if (lockFd >= 0) {
        ::close(lockFd); // the flock goes with the descriptor
    }
}

std::string storeFileName(const std::string& user) {
    std::string name = "oauth2-";
    for (std::size_t i = 0; i < user.size(); ++i) {
        auto c = static_cast<unsigned char>(user[i]);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '@' || c == '_' || c == '+' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            name += static_cast<char>(c);
        } else {
            hexAppendPercent(name, c, HexCase::upper);
        }
    }
    return name + ".json";
}

// Beside the accounts file (app/accountsfile): quorbel's folder of settings.
std::string storeFolder() {
    std::string config = userConfigFolder();
    return config.empty() ? std::string() : config + "/quorbel";
}

OauthStatus storeOpen(const std::string& user, bool create, StoreSession& out) {
    out.folder = storeFolder();
    if (out.folder.empty()) {
        oauthSay(0, "   There is no home folder for the token store - set HOME or "
                    "XDG_CONFIG_HOME\n");
        return OauthStatus::storeUnsafe;
    }
    out.path = out.folder + "/" + storeFileName(user);
    struct stat st {};
    if (::lstat(out.folder.c_str(), &st) != 0 && errno == ENOENT) {
        if (!create) {
            return OauthStatus::notAuthorized;
        }
        if (!makeFolders(out.folder)) {
            oauthSay(errno, "   The token folder %s cannot be made (%s) - check its parent\n",
                     out.folder.c_str(), std::strerror(errno));
            return OauthStatus::storeUnsafe;
        }
    }
    OauthStatus status = checkFolder(out.folder);
    if (status != OauthStatus::ok) {
        return status;
    }
    std::string lockPath = out.folder + "/" + storeFileName(user) + ".lock";
    out.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        kOauthStoreFileMode);
    if (out.lockFd < 0) {
        oauthSay(errno, "   The lock file %s cannot be opened (%s) - check the token folder\n",
                 lockPath.c_str(), std::strerror(errno));
        return OauthStatus::storeUnsafe;
    }
    // Held through the read, the refresh and the write, so two passes that find the token
    // expiring refresh it once: the second reads what the first wrote. Tried again while
    // another holds it, in pauses that a SIGTERM ends.
    while (::flock(out.lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            oauthSay(errno, "   The lock file %s cannot be locked (%s)\n", lockPath.c_str(),
                     std::strerror(errno));
            return OauthStatus::storeUnsafe;
        }
        if (wakeWait(-1, 0, kOauthStoreLockPollMs) == WaitEnd::stopped) {
            dbgTrace("Waiting for the lock of %s stopped by SIGTERM\n", out.path.c_str());
            return OauthStatus::stopped;
        }
    }
    return OauthStatus::ok;
}

OauthStatus storeRead(const StoreSession& session, StoredToken& out) {
    OpenFile file;
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    // Opened without waiting: a FIFO planted in the file's place cannot hold the pass.
    file.fd = ownFileOpen(session.path.c_str(), O_RDONLY, 0, {.forbidden = 077, .oneName = true},
                          st, doubt);
    if (file.fd < 0 && doubt == OwnFileDoubt::none && errno == ENOENT) {
        return OauthStatus::notAuthorized;
    }
    if (file.fd < 0) {
        oauthSay(0,
                 "   The token file %s is not a plain file that only you may read and write - "
                 "remove it and authorize again with --oauth2-authorize\n",
                 session.path.c_str());
        return OauthStatus::storeUnsafe;
    }
    WipedText text;
    bool read = readAll(file.fd, text, kOauthStoreFileLimit) == ReadAllEnd::whole;
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    bool good = read && !object.is_discarded() && object.is_object() && readMembers(object, out);
    if (!object.is_discarded()) {
        jsonWipeStrings(object);
    }
    if (!good) {
        oauthSay(0,
                 "   The token file %s is damaged - remove it and authorize again with "
                 "--oauth2-authorize\n",
                 session.path.c_str());
        return OauthStatus::storeUnsafe;
    }
    return OauthStatus::ok;
}

StoreReplacement::~StoreReplacement() {
    if (fd >= 0) {
        // It may hold tokens already: emptied before its name goes.
        [[maybe_unused]] int emptied = ::ftruncate(fd, 0);
        ::close(fd);
        ::unlink(path.c_str());
    }
}

int storeReserve(const StoreSession& session, std::size_t room, StoreReplacement& out) {
    std::size_t slash = session.path.rfind('/');
    std::string path =
        session.path.substr(0, slash + 1) + "." + session.path.substr(slash + 1) + ".new";
    // A fixed name, not a random one: under the store's lock no other pass uses it, and the
    // file of a pass killed on the way is taken over instead of left behind.
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd = ownFileOpen(path.c_str(), O_RDWR | O_CREAT, kOauthStoreFileMode,
                         {.forbidden = 0, .oneName = true}, st, doubt);
    if (fd < 0 && doubt == OwnFileDoubt::unexamined) {
        int error = errno;
        ::unlink(path.c_str());
        return error;
    }
    if (fd < 0) {
        // A file of another's, or another name of one: not a file this store made, left alone.
        return doubt == OwnFileDoubt::none ? errno : EEXIST;
    }
    int error = 0;
    if (::fchmod(fd, kOauthStoreFileMode) != 0) {
        error = errno;
    } else {
        error = ::posix_fallocate(fd, 0, static_cast<off_t>(room));
    }
    if (error != 0) {
        if (error != EEXIST) {
            ::unlink(path.c_str());
        }
        ::close(fd);
        return error;
    }
    out.path = path;
    out.fd = fd;
    dbgTrace("Token file's replacement made with room for %zu bytes\n", room);
    return 0;
}

int storeCommit(const StoreSession& session, StoreReplacement& replacement,
                const StoredToken& token) {
    WipedText text = storeText(token);
    int error = text.size() > kOauthStoreFileLimit ? EFBIG : 0;
    if (error == 0 && !replacement.ready()) {
        error = storeReserve(session, text.size(), replacement);
    }
    // Into the room taken before (its length then cut to the text's, which frees the rest).
    if (error == 0 && ::lseek(replacement.fd, 0, SEEK_SET) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = writeAll(replacement.fd, text.data(), text.size());
    }
    if (error == 0 && ::ftruncate(replacement.fd, static_cast<off_t>(text.size())) != 0) {
        error = errno;
    }
    if (error == 0 && ::fsync(replacement.fd) != 0) {
        error = errno;
    }
    if (error == 0 && ::rename(replacement.path.c_str(), session.path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        return error;
    }
    ::close(replacement.fd);
    replacement.fd = -1; // it is the account's file now
    if (int synced = atomicSyncFolderOf(session.path); synced != 0) {
        // The new text is in place and read by every later pass; only a crash before the
        // system writes the folder could bring the old one back.
        dbgTrace("Token folder not synced: %s\n", std::strerror(synced));
    }
    dbgTrace("Token file written: %s\n", session.path.c_str());
    return 0;
}

std::string storeWriteError(int error) {
    if (error == EFBIG) {
        return "the tokens are longer than a token file may be, " +
               std::to_string(kOauthStoreFileLimit) + " bytes";
    }
    if (error == EWOULDBLOCK) {
        return "another pass held its lock until quorbel had to end (SIGTERM)";
    }
    return std::strerror(error);
}

OauthStatus storeWrite(const StoreSession& session, const StoredToken& token) {
    StoreReplacement replacement;
    int error = storeCommit(session, replacement, token);
    if (error != 0) {
        oauthSay(error,
                 "   The token file %s cannot be written (%s) - make room or mend the token "
                 "folder, then authorize again: the new tokens are not stored\n",
                 session.path.c_str(), storeWriteError(error).c_str());
        return OauthStatus::storeUnwritten;
    }
    return OauthStatus::ok;
}

std::string storeAuthorizeCommand(const StoredToken& token) {
    std::string command = "quorbel";
    if (!token.caFile.empty()) {
        command += " --ca-file=" + shellWord(token.caFile);
    }
    command += " --oauth2-authorize=" + shellWord(token.provider) +
               " --client-id=" + shellWord(token.clientId);
    if (!token.clientSecret.empty()) {
        command += " --client-secret=-";
    }
    if (token.scopeGiven && !token.scope.empty()) {
        command += " --oauth2-scope=" + shellWord(token.scope);
    }
    if (token.device) {
        command += " --device";
    }
    if (token.refreshInKeyring) {
        command += " --oauth2-keyring";
    }
    return command + " " + shellWord(token.user);
}
