// transfer/exitcodes.h — every exit code of quorbel, each named for the failure it reports.
#pragma once

enum QuorbelExit : int {
    kExitOk = 0,                // single pass finished
    kExitUsage = 1,             // missing or invalid arguments; also a user break
    kExitBreak = 1,             // Ctrl+C or the break key
    kExitMailDir = 4,           // temporary file cannot be created in the mail directory
    kExitIndexReadOnly = 6,     // index file exists and is read-only
    kExitUnknownHost = 8,       // host name unknown
    kExitLock = 10,             // lock not obtained in five tries
    kExitSocket = 12,           // socket not created
    kExitConnect = 14,          // connection refused or failed
    kExitUser = 100,            // USER not accepted
    kExitPass = 102,            // PASS not accepted
    kExitXmit = 104,            // XTND XMIT not accepted
    kExitTransmission = 106,    // message not accepted after its end line
    kExitStat = 108,            // STAT not accepted
    kExitDele = 110,            // DELE not accepted
    kExitQuit = 112,            // QUIT not accepted
    kExitReceiveError = 200,    // error receiving from the POP socket
    kExitConnectionReset = 201, // connection closed by the server while reading
    kExitSendError = 202,       // error sending to the POP socket
    kExitShortSend = 203,       // fewer bytes sent than asked
};
