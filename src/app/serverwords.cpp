// app/serverwords.cpp — the SERVER word, whichever folder reads its form.
#include "app/serverwords.h"

#include "imap/imapurl.h"

#include <strings.h>

// The IMAP form is parsed into a local first, so a refused URL leaves `word` and `mailbox` as the
// caller had them.
bool readServerWord(const std::string& text, ServerWord& word, std::string& mailbox,
                       std::string& why) {
    std::size_t schemeEnd = text.find("://");
    std::string scheme = text.substr(0, schemeEnd == std::string::npos ? 0 : schemeEnd);
    if (strcasecmp(scheme.c_str(), "imap") != 0 && strcasecmp(scheme.c_str(), "imaps") != 0) {
        mailbox.clear();
        return serverWordParse(text, word, why);
    }
    ImapServerWord imap;
    if (!imapUrlParse(text, imap, why)) {
        return false;
    }
    // A reused `word` keeps no field from an earlier parse.
    word = ServerWord{};
    word.protocol = ServerProtocol::imap;
    word.security = imap.security;
    word.host = imap.host;
    word.port = imap.port;
    word.urlForm = true;
    word.hostIsAddress = imap.hostIsAddress;
    word.absoluteName = imap.absoluteName;
    mailbox = imap.mailbox;
    return true;
}
