// app/exitkind.cpp — the table of passing and permanent failures.
#include "app/exitkind.h"

namespace {

constexpr ExitKind kPassing = ExitKind::passing;
constexpr ExitKind kPermanent = ExitKind::permanent;

// Kept in step with RestartPreventExitStatus of the units in packaging/ (the permanent codes)
// and with the section CYCLING of quorbel(1).
constexpr ExitKindRow kTable[] = {
    {kExitUsage, kPermanent},           // arguments, or no terminal for a prompt
    {kExitMailDir, kPermanent},         // files: the mail directory takes none
    {kExitIndexReadOnly, kPermanent},   // files
    {kExitIndexUnsafe, kPermanent},     // files
    {kExitUnknownHost, kPassing},       // looked up at start-up: names fail while the network
                                        // comes up
    {kExitIndexFolder, kPermanent},     // files
    {kExitLock, kPassing},              // another receiver is at work; it ends
    {kExitSocket, kPassing},            // out of descriptors or memory for a moment
    {kExitConnect, kPassing},           // network down, server restarting
    {kExitTlsNotOffered, kPermanent},   // the server's set-up
    {kExitTlsInjection, kPermanent},    // someone tampers with the connection: stop and look
    {kExitCertUntrusted, kPermanent},   // certificate
    {kExitCertName, kPermanent},        // certificate
    {kExitCertExpired, kPermanent},     // certificate
    {kExitTlsHandshake, kPassing},      // a cut handshake, a link dropped
    {kExitCaFile, kPermanent},          // files
    {kExitAuthUnavailable, kPermanent}, // the server's set-up
    {kExitApopTimestamp, kPermanent},   // the server's set-up
    {kExitPasswordCommand, kPassing},   // a keyring still locked, a token service away
    {kExitUidRecord, kPermanent},       // files
    {kExitUidListing, kPassing},        // the server's listing, next time perhaps whole
    {kExitFiling, kPermanent},          // files: the mail directory takes no message
    {kExitLargeRecord, kPermanent},     // files
    {kExitList, kPassing},              // server
    {kExitUidListingLong, kPassing},    // the server's listing, next time perhaps shorter
    {kExitOauthDenied, kPermanent},     // authorizing: the user's answer
    {kExitOauthNoRefresh, kPermanent},  // authorizing: a scope or consent missing
    {kExitOauthRefresh, kPermanent},    // refresh token refused: authorize again
    {kExitOauthOffline, kPassing},      // the token endpoint away or slow
    {kExitOauthAnswer, kPassing},       // the token endpoint's answer; next time perhaps sound
    {kExitOauthStore, kPermanent},      // files: the token store
    {kExitOauthNone, kPermanent},       // not authorized yet
    {kExitOauthRejected, kPermanent},   // login refused
    {kExitOauthKeyring, kPassing},      // a keyring still locked
    {kExitOauthProvider, kPermanent},   // authorizing: the provider's set-up
    {kExitOauthModule, kPermanent},     // the installation: the module missing or unsafe
    {kExitOauthUnsaved, kPassing},      // a full disk: the tokens wait in memory for room
    {kExitAccountsRead, kPermanent},    // the accounts file: the user must write or name it
    {kExitAccountsSyntax, kPermanent},  // the accounts file
    {kExitAccountsKey, kPermanent},     // the accounts file
    {kExitAccountsValue, kPermanent},   // the accounts file
    {kExitAccountsUnsafe, kPermanent},  // the accounts file: its mode or owner
    {kExitAccountsNone, kPermanent},    // the accounts file: no such account
    {kExitAccountsSame, kPermanent},    // the accounts file
    {kExitUser, kPermanent},            // login refused: retrying could lock the account
    {kExitInUse, kPassing},             // another session holds the mailbox; it ends
    {kExitPass, kPermanent},            // login refused
    {kExitAuth, kPermanent},            // login refused
    {kExitLoginDelay, kPassing},        // logged in too recently: the server's own pace
    {kExitSysTemp, kPassing},           // the server's passing fault (RFC 3206)
    {kExitStat, kPassing},              // server
    {kExitDele, kPassing},              // server
    {kExitQuit, kPassing},              // server
    {kExitIndexWrite, kPermanent},      // files: the index takes no line
    {kExitRetrRefusals, kPassing},      // server
    {kExitReceiveError, kPassing},      // network
    {kExitConnectionReset, kPassing},   // network, server restarting
    {kExitSendError, kPassing},         // network
    {kExitShortSend, kPassing},         // network
    {kExitTlsSession, kPassing},        // network
    {kExitReplyTooLong, kPassing},      // server
    {kExitProtocol, kPassing},          // server
    {kExitShortText, kPassing},         // the next pass fetches the text again
    {kExitUnanswered, kPassing},        // the next pass goes one command at a time
    {kExitOutOfStep, kPassing},         // server
    {kExitImapBounds, kPassing},        // server: the next answer may be sound
    {kExitImapProtocol, kPassing},      // server
    {kExitImapBye, kPassing},           // server restarting, shutting down for the night
    {kExitImapMailbox, kPermanent},     // the mailbox named: a typo stays one
    {kExitImapUidValidity, kPermanent}, // the server's set-up
    {kExitImapFetch, kPassing},         // server
};

constexpr QuorbelExit kSendOnly[] = {
    kExitXmit,         kExitTransmission, kExitSmtpGreeting, kExitSmtpSender, kExitSmtpRecipient,
    kExitSmtpSize,     kExitSmtp8bit,     kExitSmtpUtf8,     kExitSmtpData,   kExitSmtpNoRecipient,
    kExitSmtpNoSender, kExitSmtpLongLine, kExitSmtpAddress,  kExitSmtpBareCr, kExitSmtpUnconfirmed,
    kExitSmtpLimit,
};

} // namespace

std::span<const ExitKindRow> exitKindTable() {
    return kTable;
}

std::span<const QuorbelExit> exitKindSendOnly() {
    return kSendOnly;
}

ExitKind exitKindOf(QuorbelExit code) {
    for (const ExitKindRow& row : kTable) {
        if (row.code == code) {
            return row.kind;
        }
    }
    return kPermanent;
}
