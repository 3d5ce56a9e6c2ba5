// oauth/tokenstore.h — the token store: one file per account under $XDG_CONFIG_HOME/quorbel/,
// 0600 in a 0700 folder, replaced atomically by a file made with its room before a refresh,
// locked while a pass reads and refreshes it.
#pragma once

#include "oauth/oauthstatus.h"
#include "platform/secret.h"

#include <string>

// What the file of one account holds (a JSON object; see man quorbel, FILES).
struct StoredToken {
    std::string user;              // "user": the account, as the command line names it
    std::string provider;          // "provider": google, microsoft or the server's https address
    std::string tokenEndpoint;     // "token_endpoint"
    std::string clientId;          // "client_id"
    Secret clientSecret;           // "client_secret", absent when the client has none
    std::string scope;             // "scope": what was asked for
    std::string caFile;            // "ca_file": --ca-file of the authorization, "" for the system's
    Secret access;                 // "access_token"
    long long accessExpires = 0;   // "access_expires": seconds since 1970 (UTC)
    Secret refresh;                // "refresh_token", absent when it is kept in the keyring
    bool refreshInKeyring = false; // "refresh_in_keyring"
    // How the grant was made, for the command that makes it again (absent in files of earlier
    // versions: then the code grant, and the scope as stored).
    bool device = false;    // "device": by the device grant (--device)
    bool scopeGiven = true; // "scope_given": --oauth2-scope gave the scope, not the provider
};

// The account's store while it is open: its paths and the lock held on it (flock on a lock file
// of its own beside the token file, since the token file itself is replaced by rename). The lock
// goes when the record is dropped.
class StoreSession {
  public:
    StoreSession() = default;
    StoreSession(const StoreSession&) = delete;
    StoreSession& operator=(const StoreSession&) = delete;
    ~StoreSession();
    std::string folder;
    std::string path;
    int lockFd = -1;
};

// The file name of `user`'s tokens: "oauth2-" USER ".json", with every byte of USER outside
// letters, digits and "@._+-" (and a leading dot) written as %XX.
std::string storeFileName(const std::string& user);

// The store folder: $XDG_CONFIG_HOME/quorbel when XDG_CONFIG_HOME is an absolute path, else
// ~/.config/quorbel. Empty when there is no home to be found.
std::string storeFolder();

// Opens the store of `user`: makes the folder (0700) when `create` and it is missing, refuses a
// folder that others could read or write or that is not the user's own, and waits for the
// account's lock. Returns ok, notAuthorized (no folder and not `create`) or storeUnsafe, after
// the message; or stopped, without one, when SIGTERM ended the wait for the lock as
// platform/wakesignal's stop rule says.
OauthStatus storeOpen(const std::string& user, bool create, StoreSession& out);

// Reads the account's file. Returns ok, notAuthorized (no file), or storeUnsafe for a file that
// others could read or write, that is not a plain file of the user's own, or whose text is
// damaged; the message tells what to do.
OauthStatus storeRead(const StoreSession& session, StoredToken& out);

// The new file of the account, made and given its room before the token endpoint is asked for
// anything, so that writing what the endpoint answers cannot fail for want of space (a rotated
// refresh token may be the only one that still works). Emptied and removed when dropped,
// unless it has replaced the account's file.
class StoreReplacement {
  public:
    StoreReplacement() = default;
    StoreReplacement(const StoreReplacement&) = delete;
    StoreReplacement& operator=(const StoreReplacement&) = delete;
    ~StoreReplacement();
    bool ready() const { return fd >= 0; }
    std::string path; // ".oauth2-USER.json.new" beside the account's file
    int fd = -1;
};

// Makes `out` beside the account's file: a private file (0600, the user's own, never through a
// link) with `room` bytes allocated on the disk. One left by a pass that was killed is taken
// over (the store's lock is held). Returns 0, or the errno of the step that failed (ENOSPC:
// the disk has no such room), `out` then holding nothing.
int storeReserve(const StoreSession& session, std::size_t room, StoreReplacement& out);

// Writes `token` into `replacement` (made by storeReserve with room for any token file; when
// it is not made, it is made first with room for this text), syncs it and renames it over the
// account's file, then syncs the folder.
// Returns 0, or the errno of the step that failed (EFBIG: the text is longer than a token file
// may be), the account's file then as it was. No message: the caller says what it costs.
int storeCommit(const StoreSession& session, StoreReplacement& replacement,
                const StoredToken& token);

// storeCommit with a replacement of its own, for the authorization. Returns ok, or
// storeUnwritten after the message.
OauthStatus storeWrite(const StoreSession& session, const StoredToken& token);

// The command that authorizes the account of `token` again with the options its grant was made
// with (the CA file, the scope when it was given, --device, --oauth2-keyring, and
// --client-secret=- when the client has a secret, which is never shown), each word quoted for
// a shell where it needs it, so it can be copied and run as printed.
std::string storeAuthorizeCommand(const StoredToken& token);

// The words of a failed write's errno for a message ("No space left on device"); EWOULDBLOCK
// stands for a lock that a SIGTERM gave up waiting for.
std::string storeWriteError(int error);
