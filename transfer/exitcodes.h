// transfer/exitcodes.h — every exit code of quorbel, each named for the failure it reports.
#pragma once

enum QuorbelExit : int {
    kExitOk = 0,                // single pass finished
    kExitUsage = 1,             // missing or invalid arguments; also a user break
    kExitBreak = 1,             // Ctrl+C or the break key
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
    kExitCaFile = 24,           // --ca-file cannot be read
    kExitAuthUnavailable = 26,  // no login mechanism that both sides speak
    kExitApopTimestamp = 28,    // APOP asked for, but the greeting has no valid time stamp
    kExitPasswordCommand = 30,  // --password-command failed or gave no password
    kExitUidRecord = 32,        // the record of filed messages is corrupt or unreadable
    kExitUidListing = 34,       // the UIDL listing holds a bad id or lacks a message
    kExitFiling = 36,           // a message could not be filed (disk full, a write failed)
    kExitUser = 100,            // USER not accepted
    kExitPass = 102,            // PASS not accepted
    kExitAuth = 103,            // AUTH or APOP login not accepted
    kExitXmit = 104,            // XTND XMIT not accepted
    kExitTransmission = 106,    // message not accepted after its end line
    kExitStat = 108,            // STAT not accepted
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
    kExitReceiveError = 200,    // error receiving from the POP socket
    kExitConnectionReset = 201, // connection closed by the server while reading
    kExitSendError = 202,       // error sending to the POP socket
    kExitShortSend = 203,       // fewer bytes sent than asked
    kExitTlsSession = 204,      // TLS failed in the middle of the session
    kExitReplyTooLong = 205,    // a reply line longer than any server sends
    kExitProtocol = 206,        // a reply that does not answer its command
};
