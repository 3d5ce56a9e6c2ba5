// oauth/tokenstore.h — the token store: one file per account under $XDG_CONFIG_HOME/quorbel/,
// 0600 in a 0700 folder, replaced atomically, locked while a pass reads and refreshes it.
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
// the message.
OauthStatus storeOpen(const std::string& user, bool create, StoreSession& out);

// Reads the account's file. Returns ok, notAuthorized (no file), or storeUnsafe for a file that
// others could read or write, that is not a plain file of the user's own, or whose text is
// damaged; the message tells what to do.
OauthStatus storeRead(const StoreSession& session, StoredToken& out);

// Replaces the account's file with `token`: a new file (0600) in the folder, synced, renamed
// over the old one, the folder synced. Returns ok or storeUnsafe after the message.
OauthStatus storeWrite(const StoreSession& session, const StoredToken& token);
