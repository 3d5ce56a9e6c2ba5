// suitelimits.h — every count, length and size that the suite fixes, each with what it limits.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Text files ---
inline constexpr char kTextEndOfFile = 0x1A;                // Ctrl+Z: a text-mode reader stops here
inline constexpr std::size_t kTextOutBatchSize = 16 * 1024; // held by a batched stream per write
inline constexpr std::size_t kReadAllPieceBytes = 64 * 1024; // one read of a file read whole (a
                                                             // record of many ids in few reads)

// --- Trace log ---
inline constexpr std::size_t kTracePathSize = 1024; // trace file path and its terminator
inline constexpr const char* kTraceFileName = "quorbel.dbg";
inline constexpr std::size_t kTraceFormatBuffer = 512; // a trace text longer than this is
                                                       // formatted a second time, on the heap

// --- Index line ---
inline constexpr int kIndexOpenAttempts = 3;         // tries to open the shared index file
inline constexpr unsigned kIndexRetryPauseMs = 1500; // pause after each failed try
inline constexpr unsigned kIndexFileMode = 0644;     // others read the index, only its owner writes

// --- Header scanner ---
inline constexpr std::size_t kHeaderLineBufferSize = 512; // a header line of at most 510
                                                          // characters, its newline and NUL
inline constexpr std::size_t kSubjectCut = 40;            // longest subject the index line takes
inline constexpr std::size_t kReferenceCut = 35;          // longest In-Reply-To value
inline constexpr std::size_t kDisplayNameCut = 35;        // longest display name of either party
inline constexpr std::size_t kAddressCut = 60;            // longest address of either party
inline constexpr long kYearBase = 1900;              // a Date year above this has it subtracted
inline constexpr long kHeaderNumberCeiling = 100000; // digits of a Date number stop counting
inline constexpr long kHeaderLatestYear = 9999;      // a Date year beyond it (or below 0) is 0
                                                     // here, well past the 16-bit fields

// --- Rebuilding an index (brundel) ---
inline constexpr unsigned kRebuildThreadsMost = 16; // scanning threads: a few more only wait for
                                                    // the disk and the one writer of the index
inline constexpr std::size_t kRebuildBatch = 4096;  // found files scanned ahead of the index
                                                    // line written, which bounds the memory held

// --- Directory search ---
inline constexpr std::size_t kFindNameSize = 256; // a found name of at most 255 characters and NUL

// --- Receiving mail ---
inline constexpr int kMsgNameSlots = 256;         // two hex digits of the slot counter, 00 to FF
inline constexpr int kMsgNameSlotsPerMinute = 4;  // slot counter starts at the minute times this
inline constexpr int kMsgNameFirstYear = 90;      // year 90 (1990) gives the first digit 0
inline constexpr int kMsgNameTwoDigitPivot = 50;  // a year below this is of the 2000s (RFC 5322)
inline constexpr std::size_t kMsgNameLength = 12; // "XXXXXXXX.pop"
inline constexpr std::size_t kMsgNodeChars = 8;   // host name characters that fill a node field
inline constexpr std::size_t kMsgStoreBlock = 64 * 1024; // message text gathered per file write
inline constexpr unsigned kMsgFileMode = 0600;           // message files hold private mail
inline constexpr int kMsgHiddenNameTries = 64;    // random hidden names tried without O_TMPFILE
inline constexpr std::size_t kStatCountStart = 4; // "+OK " stands before the STAT count
inline constexpr int kRetrRefusalRun = 100;       // refused RETRs in a row that end a pass: a count
                                                  // no message bears out is not believed for ever
// RETRs sent ahead when the server lists PIPELINING (RFC 2449) are as many as make
// kPipelineOctets of text by the mailbox's average size (STAT), between these two bounds.
// The octets keep a fast link with 10 ms each way busy (some 150 MB/s x 20 ms in flight) and
// bound what a stopped pass still reads and passes over; the most keeps the commands (some
// 2.5 KB) far from filling a server's receive window, which RFC 2449 section 6.6 warns a
// client against; the least keeps a window of large messages a window.
inline constexpr int kPipelineWindow = 256;
inline constexpr int kPipelineWindowLeast = 8;
inline constexpr std::uint64_t kPipelineOctets = 4 * 1024 * 1024;
// DELEs in flight beside those RETRs, a window of their own so that a group's DELEs never hold
// the next RETRs back, as large, so that the last DELEs of a pass go out with the QUIT at once;
// their answers are a few bytes each. Both windows' commands: some 5 KB.
inline constexpr int kDeleteWindow = 256;
// Commands a POP client has in flight at most where the server pipelines: both windows and the
// QUIT that goes with the last DELEs. Without PIPELINING the window is one command.
inline constexpr int kPopWindow = kPipelineWindow + kDeleteWindow + 1;
// Characters of a reply that answers no command, shown in the message that reports it.
inline constexpr std::size_t kOutOfStepShown = 60;
// Messages filed that one directory sync makes safe before their DELEs go out.
inline constexpr std::size_t kFolderSyncGroup = 32;
// Syncs of one job given to the file system at once: the io_uring's submission queue (a larger
// job is submitted in parts as syncs come back), or, where io_uring cannot be had, the threads
// that make them side by side. Either way the file system gets many syncs together and
// commits them with a few cache flushes; more threads than this only wait on the same flush.
inline constexpr unsigned kSyncRingEntries = 256;
inline constexpr std::size_t kSyncThreads = 8;
// The progress line on a terminal: only for a message that takes longer than this, redrawn at
// most this often, and a size above the limit in a RETR answer is no size at all.
inline constexpr int kProgressDelayMs = 1000;
inline constexpr int kProgressRefreshMs = 250;
inline constexpr std::uint64_t kProgressSizeLimit = 1ull << 50;
inline constexpr std::size_t kSummaryAddressWidth = 15; // least width of the summary's address
inline constexpr std::size_t kSummarySubjectWidth = 40; // least width of the summary's subject

// --- Record of filed messages (UIDL) ---
inline constexpr std::size_t kUidLongest = 70; // longest unique id (RFC 1939 section 7)
// Ids of a listing (UIDL) a pass holds, and lines of a LIST: a million real messages, held in
// some 25 MB (store/uidlist: one block of ids and an offset each); a longer listing ends the
// pass with 47 before anything is filed or deleted.
inline constexpr std::size_t kUidListingMost = 1'000'000;
inline constexpr unsigned kUidFileMode = 0600; // the record names the user's messages
// The largest record and journal read: a record of kUidListingMost ids takes at most about
// 110 MB (id, time, name a line), a journal about three lines of at most 120 bytes for each
// message of one pass; anything larger is no file of ours and is refused before it is read.
inline constexpr std::uint64_t kUidRecordLargest = 128ull << 20;
inline constexpr std::uint64_t kUidJournalLargest = 512ull << 20;
// The record and the journal are read in blocks of this size, a line at a time, so neither is
// ever held whole (a record of 100 000 ids is some 5 MB of text, a journal twice that).
inline constexpr std::size_t kUidReadBlock = 64 * 1024;
inline constexpr long kUidSecondsPerDay = 86400; // --keep=DAYS counts whole days of seconds

// --- IMAP responses (imap/imapresponse) ---
// Bytes of one response that are held until it is complete: everything but its message texts,
// which stream to the caller. A UID SEARCH answer listing kUidListingMost UIDs of up to ten
// digits runs to some 11 MB; every other response a server sends is a few KB.
inline constexpr std::size_t kImapLineLongest = 16u << 20;
// A status or continuation line's text, its response code included: it is shown to the user
// and traced, and a CAPABILITY code, the longest, runs to some 1 KB.
inline constexpr std::size_t kImapTextLongest = 16 * 1024;
// An atom, quoted string or literal held in a response rather than streamed (a flag, a date, a
// mailbox name): real ones run to some hundred bytes.
inline constexpr std::size_t kImapStringLongest = 64 * 1024;
// Lists open inside one another: a BODYSTRUCTURE of a message nested ten deep needs some 25,
// and a receiving client asks for none.
inline constexpr int kImapDepthMost = 32;
// Items of one response (atoms, strings, numbers, list marks): a SEARCH answer naming as many
// UIDs as the record keeps ids, and a few words around them.
inline constexpr std::size_t kImapItemsMost = kUidListingMost + 64;
// A message text larger than this is no mail a server holds (the large providers take some
// 35 MB); the parser's default bound on a FETCH literal, which a client may make tighter.
inline constexpr std::uint64_t kImapLiteralLargest = 4ull << 30;
// Bytes of a response that does not parse shown in the words of its error.
inline constexpr std::size_t kImapErrorShown = 60;

// --- IMAP sessions (imap/imapclient, imap/imapmailbox, receive/imapreceive) ---
// Commands in flight at once: a receiver keeps two or three UID FETCHes and the removals of
// filed messages going; the bound keeps what waits unread on either side far below any socket
// buffer (a command is at most some 1 KB).
inline constexpr std::size_t kImapCommandsInFlight = 16;
// A UID set of one command: RFC 2683 section 3.2.1.5 asks clients to keep command lines to
// about 1000 octets, which old servers still hold to.
inline constexpr std::size_t kImapSetLongest = 900;
// The texts one UID FETCH asks for: so many messages or octets (by RFC822.SIZE), whichever is
// reached first. Two such commands in flight keep a fast link busy (as POP's window does) and
// bound what a stopped pass still reads and passes over.
inline constexpr std::size_t kImapFetchMessagesMost = 128;
inline constexpr std::uint64_t kImapFetchOctets = 2u << 20;
inline constexpr std::size_t kImapFetchesInFlight = 2;
// The header fields From and Subject of a message named as too large: a real pair is some
// hundred octets; more is read and dropped.
inline constexpr std::size_t kImapHeaderFieldsMost = 8 * 1024;
// RFC 2177: a server may drop a client idle for 30 minutes, so IDLE is ended and begun again
// before that; a shorter time also finds a connection a NAT forgot sooner.
inline constexpr std::uint64_t kImapIdleRenewMs = 25ull * 60 * 1000;

// --- Account notes (what a pass learned about the server for the next) ---
inline constexpr unsigned kAccountNotesMode = 0600;           // the notes name the user's messages
inline constexpr std::uint64_t kAccountNotesLimit = 1u << 20; // larger notes are no notes of ours
// A CAPA line the notes keep for the next pass: the longest is the SASL line, a few names.
inline constexpr std::size_t kAccountNotesCapaLine = 512;
inline constexpr unsigned kLastPassMode = 0600; // the last pass's outcome: the user's business
inline constexpr std::size_t kLastPassNoteLargest = 256; // its two short lines; what is beyond
                                                         // is not read

// --- Profile tools ---
inline constexpr unsigned kProfileNewFileMode = 0600;  // a new profile may hold a password
inline constexpr std::size_t kMailerOptionsSize = 520; // "-s host user password" and its NUL
inline constexpr std::size_t kProfileListSize = 2048;  // a listed name list and its end mark
inline constexpr std::size_t kProfileValueSize = 1024; // a listed value: 1023 bytes and a NUL

// --- POP line transport and TCP/IP ---
inline constexpr std::size_t kPopReplySize = 1024;           // reply line: 1023 bytes and a NUL
inline constexpr std::size_t kPopSendBufferSize = 1024;      // a formatted line sent without heap
inline constexpr std::size_t kPopReadBufferSize = 64 * 1024; // bytes taken per receive call
inline constexpr std::size_t kPopRecordRoom = 16 * 1024;     // room kept behind the received bytes:
                                                             // a whole TLS record (RFC 8446 5.1)
inline constexpr int kPopReceiveTimeoutMs = 10 * 60 * 1000;  // a silent server ends the run
inline constexpr int kUrlFormTimeoutMs = 3 * 60 * 1000;      // the same in the URL forms: a wrong
                                                             // port is told within minutes
inline constexpr std::size_t kPopTraceTextLimit = 1023;      // message-line bytes copied to trace
inline constexpr std::size_t kPopReplyLineBound = 8 * 1024;  // longer reply lines are no server's
                                                             // answer (RFC 2449 allows 512)
inline constexpr std::size_t kPopProgressBytes = 4 * 1024;   // bytes that count as progress
                                                             // within one time-out
inline constexpr int kPopDefaultPort = 110;    // POP3 (RFC 1939), when no service entry is found
inline constexpr int kTcpKeepIdleSeconds = 60; // idle time before the first keep-alive probe
inline constexpr int kTcpKeepIntervalSeconds = 20; // between unanswered probes
inline constexpr int kTcpKeepProbes = 6;           // unanswered probes that end the connection

// --- Server word, options and login ---
inline constexpr std::size_t kHostNameLimit = 253;       // longest DNS name (RFC 1035)
inline constexpr int kTimeoutLongestSeconds = 86400;     // --timeout: a day; longer is a typo
inline constexpr int kKeepLongestDays = 36500;           // --keep=DAYS: a century keeps all
inline constexpr std::size_t kFingerprintHexDigits = 64; // a SHA-256 digest in hex
// Bytes kept of the password command's output (OAuth2 tokens run to a few KB), and bytes of it
// read at all: more is no password helper.
inline constexpr std::size_t kPasswordCommandOutputLimit = 64 * 1024;
inline constexpr std::size_t kPasswordCommandReadLimit = 1024 * 1024;
// How often the password command's end is looked for while its output stays open.
inline constexpr int kPasswordCommandPollMs = 50;
// How often its end is looked for once its output is closed: a command that has printed its
// line is about to end.
inline constexpr int kPasswordCommandReapPollMs = 10;
inline constexpr std::size_t kCapaMechanismLimit = 64; // SASL mechanisms kept of a CAPA answer
inline constexpr int kCapaLineLimit = 256; // lines of a CAPA answer; real servers send a dozen
// The longest LOGIN-DELAY (RFC 2449 section 6.5) a cycling receiver keeps to: a day between
// logins; a server that asks more still gets one login a day, not none for years.
inline constexpr std::int32_t kLoginDelayLongestSeconds = 24 * 60 * 60;

// --- SMTP submission ---
inline constexpr std::size_t kSmtpReplyLineLimit = 256;  // lines of one reply; EHLO lists some 20
inline constexpr std::size_t kSmtpShownReplyLimit = 600; // bytes of a server reply put in a message
inline constexpr std::size_t kSubmitLineLimit = 998;     // characters of a line SMTP carries
                                                         // unchanged (RFC 5321 4.5.3.1.6)
inline constexpr std::size_t kSubmitChunkBytes = 64 * 1024; // message text read or handed on
                                                            // per call
// The blocks an outgoing message's body is held in: each is reserved once and never moves, so
// a message costs its own size and at most one block more, however it arrives.
inline constexpr std::size_t kSubmitBlockBytes = 1024 * 1024;
inline constexpr std::size_t kSmtpSizeDigits = 18; // a SIZE limit longer than this is no limit
// What RFC 5321 section 4.5.3.1 lets every server refuse, in octets: a command line with its
// CR LF (4.5.3.1.4), a local part (4.5.3.1.1), a domain (4.5.3.1.2).
inline constexpr std::size_t kSmtpCommandLineLimit = 512;
inline constexpr std::size_t kSmtpLocalPartLimit = 64;
inline constexpr std::size_t kSmtpDomainLimit = 255;
// The wait for the answer to QUIT once the message was taken: nothing hangs on it any more, so
// a server that never answers does not keep the mail reader waiting the whole time-out.
inline constexpr int kSmtpQuitWaitMs = 5000;

// --- quorbel start-up and cycle ---
inline constexpr int kLockTries = 5;                    // tries for the cross-process lock
inline constexpr unsigned kLockRetryPauseMs = 1500;     // pause after each failed try, the last too
inline constexpr std::size_t kLockHolderTextSize = 320; // a lock file's holder line: process id,
                                                        // blank, host name (HOST_NAME_MAX 64)
inline constexpr std::size_t kLockHolderPidDigits = 10; // a process id fits 32 bits
inline constexpr unsigned kMsPerCycleSecond = 1000;     // the cycle time is given in seconds
// The longest wait after failed passes in a row: a server back after a night's outage is seen
// within half an hour, and a server that stays away is not asked every few seconds.
inline constexpr std::int32_t kCycleFailureWaitLongestSeconds = 30 * 60;
// --max-size: a limit beyond this (1 TB) is no limit any POP server's message reaches.
inline constexpr long kMaxSizeLongestBytes = 1'000'000'000'000L;
// After SIGTERM, a pass whose message text is under way still waits this long for the server
// (counted from the signal): a text on its way is filed and its DELE and QUIT are answered, and
// what has not come by then stays on the server for the next pass. Before a text, nothing is
// waited for. Short enough that a receiver always ends within 10 seconds, far inside a service
// manager's stop time-out (systemd: 90 seconds).
inline constexpr int kStopGraceMs = 5000;
// A receiver idling with its connection open (IMAP's IDLE) looks at SIGUSR1 this often: a wake
// that lands on another thread (an account served beside it) reaches it within this time.
inline constexpr int kIdleWakeSliceMs = 200;
// A wait that is not a descriptor's asks this often whether SIGTERM ended it: one a library
// makes in its own loop (libsecret's calls), and a thread's wait for another thread's turn at a
// lock file (app/runlock); libcurl's transfer asks at its own pace, at least once a second.
inline constexpr int kStopAskMs = 100;

// --- The accounts file ---
// A file of settings for a few dozen accounts is some KB; larger is no accounts file.
inline constexpr std::size_t kAccountsFileLargest = 1024 * 1024;
// Accounts one receiver serves at once, a thread and a connection each: more than one user's
// mailboxes, still few enough that the descriptors and threads never run short.
inline constexpr std::size_t kAccountsMost = 200;

// --- TLS ---
inline constexpr int kTlsCloseNotifyMs = 2000; // longest wait to send close_notify at the end
inline constexpr std::size_t kTlsReadAheadSize =
    80 * 1024; // the library's receive buffer: one receive
               // takes four full records and their headers

// --- OAuth2 ---
inline constexpr long kOauthRefreshMarginSeconds = 300;    // a token that expires within this is
                                                           // refreshed before the login uses it
inline constexpr long kOauthDefaultLifetimeSeconds = 3600; // a grant without expires_in: an hour,
                                                           // what the big providers give
// A larger expires_in is no lifetime: ten years.
inline constexpr long kOauthLongestLifetimeSeconds = 10L * 365 * 86400;
// Bytes of outside text (an error description, a provider's name) a message quotes.
inline constexpr std::size_t kOauthShownLimit = 300;
// A token repeated elsewhere in an endpoint's answer is masked in the trace wherever it stands,
// but a copy shorter than this is left as it is: it would mask ordinary words.
inline constexpr std::size_t kOauthMaskedCopyLeast = 8;
inline constexpr int kOauthHttpTimeoutMs = 30 * 1000; // a whole exchange with the token endpoint
// A keyring call without --timeout (an unlock prompt included); and how long a call cancelled at
// its time may take to end before it is left behind.
inline constexpr int kOauthKeyringTimeoutMs = 30 * 1000;
inline constexpr int kOauthKeyringCancelMs = 1000;
// The token store's lock, held by another pass through its refresh, is tried again this often
// (a blocking lock is a wait no SIGTERM could end).
inline constexpr int kOauthStoreLockPollMs = 50;
inline constexpr std::size_t kOauthHttpReplyLimit = 64 * 1024; // an endpoint's answer; tokens and
                                                               // metadata run to a few KB
inline constexpr std::size_t kOauthVerifierBytes = 48; // random bytes of the PKCE verifier: 64
                                                       // characters (RFC 7636 asks 43 to 128)
inline constexpr std::size_t kOauthStateBytes = 24;    // random bytes of the state parameter
inline constexpr int kOauthRedirectWaitSeconds = 300;  // the user's time to answer in the browser
inline constexpr std::size_t kOauthRedirectRequestLimit = 8 * 1024; // a browser's request head
inline constexpr int kOauthRedirectReadMs = 10 * 1000; // the request head, once connected
// Connections the redirect port serves at once (a browser's idle pre-connections, stray
// requests, the answer); the oldest is dropped when one more comes.
inline constexpr std::size_t kOauthRedirectConnections = 8;
inline constexpr int kOauthDeviceDefaultInterval = 5;  // seconds between polls (RFC 8628 3.5)
inline constexpr int kOauthDeviceSlowDownSeconds = 5;  // added to the interval on slow_down
inline constexpr int kOauthDeviceLongestInterval = 60; // a longer interval is no server's intent
inline constexpr long kOauthDeviceLongestWait = 1800;  // device code life: half an hour at most
inline constexpr std::size_t kOauthStoreFileLimit = 64 * 1024; // a token file; larger is damaged
inline constexpr unsigned kOauthStoreFileMode = 0600;          // the tokens stand for the password
inline constexpr unsigned kOauthStoreFolderMode = 0700; // so nobody else may list or replace them
// The CA file kept with a token, read whole for each refresh: the system's whole bundle of
// authorities is some 200 KB.
inline constexpr std::size_t kOauthCaFileLimit = 4 * 1024 * 1024;
