// net/serverword.h — the SERVER word of quorbel's command line: a bare host or a URL form.
#pragma once

#include <string>
#include <string_view>

// imap: the imap:// and imaps:// words, which imap/imapurl reads (it fills a ServerWord too).
enum class ServerProtocol { pop, smtp, imap };

// plain: no TLS (the bare host); stls: STLS (POP) or STARTTLS (SMTP) before anything else;
// implicit: TLS from the first byte.
enum class ServerSecurity { plain, stls, implicit };

struct ServerWord {
    ServerProtocol protocol = ServerProtocol::pop;
    ServerSecurity security = ServerSecurity::plain;
    std::string host; // the bare host: a name, a dotted IPv4 address, or IPv6 without brackets
    int port = 0;     // 0: the bare form's rule (the "pop3" service, else 110)
    bool urlForm = false;
    bool hostIsAddress = false; // a dotted IPv4 or a bracketed IPv6 address, not a name
    bool absoluteName = false;  // the name was written with its final "." ("localhost."),
                                // which `host` leaves off (certificates and SNI name it so)
};

// Reads `word`. A word without "://" is the bare form, taken exactly as before: its host is the
// word itself, unchecked, and the port is left to the services rule. A word with "://" must be
// pop3://HOST[:PORT] (STLS, 110), pop3s://HOST[:PORT] (TLS, 995), smtp://HOST[:PORT]
// (STARTTLS, 587) or smtps://HOST[:PORT] (TLS, 465), the scheme in any case; HOST is a DNS
// name (which may end in one "."), a dotted IPv4 address or an IPv6 address in brackets; one
// trailing "/" is allowed.
// Returns false with `why` (a sentence for the user, without a line end) for anything else in
// a URL: user info, a path, a query, a fragment, another scheme, an empty or malformed host, a
// port that is not 1-65535 in digits. `out` is filled only on success.
bool serverWordParse(const std::string& word, ServerWord& out, std::string& why);

// What follows "SCHEME://" in a URL form, split where every form splits it: the authority
// (HOST[:PORT]) up to the first "/", "?" or "#", and the rest from there (empty when none).
struct ServerUrlParts {
    std::string_view authority;
    std::string_view tail;
};

// Splits `afterScheme` (the word after "SCHEME://"; `scheme` names it in the message) into
// `out`. Returns false with `why` for user info in the authority or an empty one. For every
// URL form, this file's and those read elsewhere (imap/imapurl); `out` views `afterScheme`.
bool serverWordSplitUrl(std::string_view afterScheme, std::string_view scheme, ServerUrlParts& out,
                        std::string& why);

// Reads the HOST[:PORT] part of a URL form (what stands between "://" and the path) as
// serverWordParse does: `host`, `hostIsAddress` and `absoluteName` of `out`, and `port` when one
// is written (left as it was otherwise). Returns false with `why` for a host or port that
// serverWordParse refuses. For the URL forms read elsewhere (imap/imapurl).
bool serverWordReadAuthority(std::string_view authority, ServerWord& out, std::string& why);

// The mailbox's server as an account's lock and record know it: the host as DNS compares it
// (lower case) and the port spelled out, "pop.example.org:995", whatever the scheme and the
// spelling of the word; the bare form's port 0 counts as POP3's own, 110.
std::string serverWordAccountKey(const ServerWord& word);

// The name to look the host up by: `host`, with its final "." again when it was written with
// one, so the lookup takes it as written and adds no search domain.
std::string serverWordLookupName(const ServerWord& word);
