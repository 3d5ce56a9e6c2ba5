// imap/imapcapability.cpp — reading the words of a CAPABILITY answer.
#include "imap/imapcapability.h"

#include "imap/imapfields.h"
#include "suitelimits.h"

// Starts from a fresh struct, so a later answer replaces an earlier one whole and no old flag
// lingers. Words it does not know are passed over, and an empty list still gives `known`.
ImapCapabilities imapCapabilitiesRead(const std::vector<std::string>& words) {
    ImapCapabilities caps;
    caps.known = true;
    for (const std::string& word : words) {
        std::string name = imapUpper(word);
        if (name == "IMAP4REV1" || name == "IMAP4REV2") {
            caps.imap4rev1 = true;
        } else if (name == "STARTTLS") {
            caps.starttls = true;
        } else if (name == "LOGINDISABLED") {
            caps.loginDisabled = true;
        } else if (name == "SASL-IR") {
            caps.saslIr = true;
        } else if (name == "IDLE") {
            caps.idle = true;
        } else if (name == "UIDPLUS") {
            caps.uidplus = true;
        } else if (name == "ENABLE") {
            caps.enable = true;
        } else if (name == "UTF8=ACCEPT" || name == "UTF8=ONLY") {
            caps.utf8Accept = true;
        } else if (name == "LITERAL+") {
            caps.literalPlus = true;
        } else if (name.rfind("AUTH=", 0) == 0 && name.size() > 5 &&
                   caps.auth.size() < kCapaMechanismLimit) {
            // Stores what follows the five characters of "AUTH=": "auth=plain" gives "PLAIN". A
            // bare "AUTH=" names no mechanism and is dropped by the size test.
            caps.auth.push_back(name.substr(5));
        }
    }
    return caps;
}

// The comparison is exact: a `name` with lower-case letters finds nothing, as the list holds upper
// case.
bool imapOffersAuth(const ImapCapabilities& caps, std::string_view name) {
    for (const std::string& m : caps.auth) {
        if (m == name) {
            return true;
        }
    }
    return false;
}

std::string imapAuthList(const ImapCapabilities& caps) {
    std::string list;
    for (const std::string& m : caps.auth) {
        // A blank goes before each name but the first.
        list += (list.empty() ? "" : " ") + m;
    }
    return list;
}
