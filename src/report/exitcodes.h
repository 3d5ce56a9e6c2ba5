// report/exitcodes.h — every exit code of quorbel, each named for the failure it reports.
// quorbel(1) says the same under EXIT STATUS; app/exitkind.h says which of them a cycling
// receiver lives through. Only the program (app/main.cpp) ends the process with one.
#pragma once

enum QuorbelExit : int {
    kExitOk = 0,                // single pass finished
    kExitUsage = 1,             // missing or invalid arguments, or no terminal for the prompt
    kExitBreak = 1,             // Ctrl+C or the break key
    kExitNoNewMail = 1,         // --check: the server holds no new mail
    kExitMailDir = 4,           // temporary file cannot be created in the mail directory
    kExitIndexReadOnly = 6,     // index file exists and is read-only
    kExitIndexUnsafe = 7,       // index file others may write, not the user's own, or not a file
    kExitUnknownHost = 8,       // host name unknown
    kExitIndexFolder = 9,       // the index file's folder does not exist
    kExitLock = 10,             // lock not obtained in five tries
    kExitSocket = 12,           // socket not created
    kExitConnect = 14,          // connection refused or failed
    kExitTlsNotOffered = 16,    // the server does not offer, or refuses, STLS / STARTTLS
    kExitTlsInjection = 17,     // bytes arrived between the STLS / STARTTLS reply and TLS
    kExitCertUntrusted = 18,    // server certificate not trusted (or not the pinned one)
    kExitCertName = 19,         // server certificate not valid for the server's name
    kExitCertExpired = 20,      // server certificate expired or not yet valid
    kExitTlsHandshake = 22,     // TLS handshake failed or cut
    kExitCaFile = 24,           // --ca-file cannot be read or holds no certificate
    kExitAuthUnavailable = 26,  // no login mechanism that both sides speak
    kExitApopTimestamp = 28,    // APOP asked for, but the greeting has no valid time stamp
    kExitPasswordCommand = 30,  // --password-command failed or gave no password
    kExitUidRecord = 32,        // the record of filed messages corrupt, unreadable or unsafe
    kExitUidListing = 34,       // the UIDL listing holds a bad id or lacks one; --keep, no UIDL
    kExitFiling = 36,           // a message could not be filed (disk full, a write failed)
    kExitLargeRecord = 45,      // the list of messages reported as too large is unusable
    kExitList = 46,             // LIST refused, or not matching STAT (--check, --max-size)
    kExitOauthDenied = 50,      // OAuth2 authorization refused, answered wrongly or not in time
    kExitOauthNoRefresh = 51,   // the grant holds no refresh token (a scope or consent missing)
    kExitOauthRefresh = 52,     // the refresh token was refused (invalid_grant): authorize again
    kExitOauthOffline = 53,     // the token endpoint not reached, too slow, or not trusted
    kExitOauthAnswer = 54,      // an authorization server's answer malformed or unexpected
    kExitOauthStore = 55,       // the token store damaged, or others could read or replace it
    kExitOauthNone = 56,        // --oauth2, but no token stored for the user: authorize first
    kExitOauthRejected = 57,    // the mail server refused a fresh token (its scope)
    kExitOauthKeyring = 58,     // the keyring could not keep or give the refresh token
    kExitOauthProvider = 59,    // provider unknown, without metadata or without the grant
    kExitOauthModule = 60,      // the OAuth2 module missing, unsafe or not loadable: reinstall
    kExitUser = 100,            // USER not accepted
    kExitPass = 102,            // PASS not accepted
    kExitAuth = 103,            // AUTH or APOP login not accepted
    kExitXmit = 104,            // XTND XMIT not accepted
    kExitTransmission = 106,    // message not accepted after its end line, or input unreadable
    kExitStat = 108,            // STAT not accepted, or its count not to be believed
    kExitDele = 110,            // DELE not accepted
    kExitQuit = 112,            // QUIT not accepted
    kExitIndexWrite = 114,      // an index line could not be written during the pass
    kExitRetrRefusals = 116,    // too many RETRs refused in a row
    kExitSmtpGreeting = 120,    // submission server refused the session (greeting, EHLO)
    kExitSmtpSender = 121,      // sender refused (MAIL FROM)
    kExitSmtpRecipient = 122,   // a recipient refused (RCPT TO)
    kExitSmtpSize = 123,        // message larger than the server takes
    kExitSmtp8bit = 124,        // 8-bit message, server without 8BITMIME
    kExitSmtpUtf8 = 125,        // an address needs SMTPUTF8, server without it
    kExitSmtpData = 126,        // DATA refused, or the message refused after its end
    kExitSmtpNoRecipient = 127, // the message names no recipient
    kExitSmtpNoSender = 128,    // the message names no sender
    kExitSmtpLongLine = 129,    // a line of the message is longer than SMTP carries
    kExitSmtpAddress = 130,     // an address of the message cannot travel in an SMTP path
    kExitSmtpBareCr = 131,      // a CR in the message that does not end a line
    kExitSmtpUnconfirmed = 132, // the message's end was sent, no answer: it may have arrived
    kExitReceiveError = 200,    // error receiving from the server (POP or submission)
    kExitConnectionReset = 201, // connection closed by the server while reading
    kExitSendError = 202,       // error sending to the server (POP or submission)
    kExitShortSend = 203,       // fewer bytes sent than asked
    kExitTlsSession = 204,      // TLS failed in the middle of the session
    kExitReplyTooLong = 205,    // a reply line longer than any server sends
    kExitProtocol = 206,        // a reply that does not answer its command
    kExitShortText = 207,       // a message's text ended short of the size the server announced
    kExitUnanswered = 208,      // commands sent ahead unanswered: the next pass one at a time
    kExitOutOfStep = 209,       // a receiving answer that is no status line: out of step
};
