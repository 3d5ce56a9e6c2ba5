// imap/imapdata.h — the records of IMAP responses as imap/imapresponse gives them, and the
// reader's own state (a plain record, so the records are declared once for all of imap/).
#pragma once

#include "suitelimits.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The status word of a status response (RFC 9051 section 7.1).
enum class ImapStatus { none, ok, no, bad, bye, preauth };

// The response codes a client acts on (RFC 9051 section 7.1, RFC 4315 for the UIDPLUS ones);
// any other code is `other`, its name and argument kept as text.
enum class ImapCodeKind {
    none, // no "[...]" after the status word
    alert,
    capability,     // words: the capabilities
    permanentFlags, // words: the flags
    uidValidity,    // number
    uidNext,        // number
    unseen,         // number
    readOnly,
    readWrite,
    tryCreate,
    uidNotSticky,
    appendUid, // number: the UIDVALIDITY; words: the UID set, as sent
    copyUid,   // number: the UIDVALIDITY; words: the source set and the set of new UIDs
    other,
};

struct ImapCode {
    ImapCodeKind kind = ImapCodeKind::none;
    std::string name;               // the code's atom, upper case ("UIDVALIDITY", "X-FOO")
    std::uint64_t number = 0;       // see ImapCodeKind
    std::vector<std::string> words; // see ImapCodeKind
    std::string argument;           // whatever stood after the name, as sent (other codes)
};

enum class ImapResponseKind {
    tagged,       // TAG OK|NO|BAD [code] text: the end of the command of that tag
    status,       // * OK|NO|BAD|BYE|PREAUTH [code] text (BYE: the server is closing)
    continuation, // + text (or a SASL challenge in base64): the server waits for more
    capability,   // * CAPABILITY: words
    enabled,      // * ENABLED: words (RFC 5161)
    exists,       // * n EXISTS: number
    expunge,      // * n EXPUNGE: number, the sequence number removed
    recent,       // * n RECENT: number
    flags,        // * FLAGS (...): words
    list,         // * LIST (...) delimiter name: list
    lsub,         // * LSUB, as LIST
    search,       // * SEARCH n...: numbers (a trailing "(MODSEQ n)" is passed over)
    esearch,      // * ESEARCH: esearch (RFC 4731)
    fetch,        // * n FETCH (...): fetch
    other,        // any other untagged data (STATUS, NAMESPACE, ID, ...): name
};

// One BODY[section] (or BINARY[section], RFC822, RFC822.HEADER, RFC822.TEXT) item of a FETCH.
// Its text went out as events (bodyStart, bodyChunk, bodyEnd) before the response.
struct ImapFetchBody {
    std::string section;    // the item's name as sent, upper case: "BODY[]", "BODY[HEADER]"
    bool nil = false;       // the server sent NIL: there is no text
    std::uint64_t size = 0; // octets of the text
};

// The items of a FETCH response that a receiving client uses; an item is there when its has*
// says so. Any other item is passed over, its name kept in `others`.
struct ImapFetch {
    std::uint32_t sequence = 0; // the message's sequence number
    bool hasUid = false;
    std::uint32_t uid = 0;
    bool hasSize = false;
    std::uint64_t size = 0; // RFC822.SIZE
    bool hasFlags = false;
    std::vector<std::string> flags; // as sent ("\Seen", "$Junk")
    bool hasInternalDate = false;
    std::string internalDate;          // as sent: "17-Jul-1996 02:44:25 -0700"
    bool internalTimeKnown = false;    // the date could be read:
    std::int64_t internalTime = 0;     // seconds since 1970 UTC
    std::vector<ImapFetchBody> bodies; // in the order sent
    std::vector<std::string> others;   // names of the items passed over, upper case
};

// * LIST (flags) delimiter name. The name is its bytes as sent: modified UTF-7, or UTF-8 after
// ENABLE UTF8=ACCEPT (imap/mutf7 reads it).
struct ImapList {
    std::vector<std::string> flags; // "\HasNoChildren", ...
    bool hasDelimiter = false;      // false for NIL: a flat namespace
    char delimiter = 0;
    std::string name;
};

// * ESEARCH [(TAG "t")] [UID] results (RFC 4731): each result is there when its has* says so.
struct ImapEsearch {
    std::string tag; // the tag of the command it answers, or ""
    bool uid = false;
    bool hasMin = false, hasMax = false, hasCount = false, hasAll = false;
    std::uint32_t min = 0, max = 0, count = 0;
    std::string all; // the sequence set as sent: "2,10:15"
};

// One response. Only the fields its kind names are set; the others are empty.
struct ImapResponse {
    ImapResponseKind kind = ImapResponseKind::other;
    std::string tag;                      // tagged
    ImapStatus status = ImapStatus::none; // tagged, status
    ImapCode code;                        // tagged, status
    std::string text;         // tagged, status, continuation: the human-readable text, as sent
    std::uint32_t number = 0; // exists, expunge, recent
    std::vector<std::string> words;     // capability, enabled, flags
    std::vector<std::uint32_t> numbers; // search
    ImapList list;                      // list, lsub
    ImapEsearch esearch;                // esearch
    ImapFetch fetch;                    // fetch
    std::string name;                   // other: its keyword, upper case
};

// What failed: the response broke the grammar, or one of the parser's bounds. After a failure
// the parser returns it again for every call: a connection that lost its step cannot find it
// again, so the session must end.
enum class ImapParseErrorKind {
    none,
    malformed,       // not a response of the grammar
    lineTooLong,     // a response longer than kImapLineLongest outside its literals, or a
                     // status line longer than kImapTextLongest
    literalTooLarge, // a message text larger than the caller's most, or another literal
                     // larger than kImapStringLongest
    stringTooLong,   // an atom or quoted string longer than kImapStringLongest
    tooDeep,         // lists nested deeper than kImapDepthMost
    tooManyItems,    // more than kImapItemsMost items in one response
};

struct ImapParseError {
    ImapParseErrorKind kind = ImapParseErrorKind::none;
    std::string words; // what failed, a sentence without a line end; outside bytes in it are
                       // shown through platform/termtext
};

enum class ImapEventKind {
    needMore,  // every byte fed was taken: feed more
    response,  // `response` holds a whole response
    bodyStart, // a FETCH's message text begins: `body` (and `response.fetch.sequence`)
    bodyChunk, // `chunk` holds the next bytes of that text (never empty)
    bodyEnd,   // that text is complete
    failed,    // `error` says why; final
};

// The start of a message text inside a FETCH response. The items the server sent before it are
// in the response being read (`partial`): a server may send UID before or after the text, so
// the client learns the UID for certain only from the response at its end.
struct ImapBodyStart {
    std::uint32_t sequence = 0;
    std::string section; // "BODY[]", as in ImapFetchBody
    bool nil = false;    // NIL: bodyEnd follows at once
    std::uint64_t size = 0;
    bool hasUid = false; // the UID, when it came before the text
    std::uint32_t uid = 0;
};

struct ImapEvent {
    ImapEventKind kind = ImapEventKind::needMore;
    ImapResponse response;  // response
    ImapBodyStart body;     // bodyStart (and kept through its chunks and end)
    std::string_view chunk; // bodyChunk: a view of the bytes fed, valid while they are
    ImapParseError error;        // failed
};

// One token of a response being read: the parser's own, declared here because the parser is a
// plain record.
struct ImapToken {
    enum Kind : std::uint8_t { atom, string, open, close, body };
    Kind kind = atom;
    std::uint32_t offset = 0; // into ImapParser::arena; for `body`, its index in bodies
    std::uint32_t length = 0;
};

// The reader of one connection's responses. Its fields are its own state: read them only
// through imapFeed's events.
struct ImapParser {
    // `largest`: the most octets a message text may have (the caller's bound; more is
    // literalTooLarge). kImapLiteralLargest when the caller has no tighter one. The caller may
    // change `literalLargest` between responses.
    explicit ImapParser(std::uint64_t largest = kImapLiteralLargest) : literalLargest(largest) {}

    std::uint64_t literalLargest;

    enum class Mode : std::uint8_t {
        start,       // the first byte of a response
        values,      // tokens of a response's data
        text,        // the rest of a status or continuation line
        literal,     // a literal held in the response
        bodyLiteral, // a message text, streamed
        failed,
    };
    enum class Lex : std::uint8_t {
        between,        // before a token
        atom,           // in an atom (a section "[...]" of BODY[...] included)
        quoted,         // in a quoted string
        quotedEscape,   // after its backslash
        tilde,          // after "~", which must begin a literal8
        literalCount,   // in "{n}"
        literalLineEnd, // after "}": CR LF
        lineEnd,        // after a CR: LF
    };
    Mode mode = Mode::start;
    Lex lex = Lex::between;
    ImapResponseKind kind = ImapResponseKind::other;
    bool kindKnown = false;    // the head of the response has been read
    bool responseDone = false; // the event holds a whole response: start afresh next call
    bool textBlankDue = false; // the blank before a status line's text comes next
    int atomBrackets = 0;      // "[" opened and not closed in an atom (BODY[HEADER (...)])
    bool literal8 = false;     // "~" before a literal's "{"
    bool literalPlus = false;  // "+" in a literal's count
    bool literalCr = false;    // the CR after "}" was read
    int literalDigits = 0;
    std::uint64_t literalSize = 0;
    std::uint64_t literalLeft = 0;
    std::string arena;                 // the bytes of the tokens
    std::size_t tokenStart = 0;        // where the token being read begins in the arena
    std::vector<ImapToken> tokens;     // of the response being read
    std::vector<ImapFetchBody> bodies; // message texts of the FETCH being read
    int depth = 0;                     // lists open
    std::size_t topElements = 0;       // elements completed in a FETCH's item list
    std::size_t lastName = 0;          // token of the item name before the value being read
    std::size_t lineBytes = 0;         // bytes of the response held (all but message texts)
    std::string text;                  // text mode: the line so far
    std::string shown;                 // the first bytes of the response, for its error
    // A NIL or quoted message text is read inside one line; its start, chunk and end come out
    // one call each before the line goes on.
    int pendingBody = 0; // 2: the chunk and then the end to come; 1: the end
    std::size_t pendingChunkOffset = 0, pendingChunkLength = 0;
    bool bodyEndDue = false; // a streamed literal's last chunk went out: bodyEnd next
    ImapEvent event;
};
