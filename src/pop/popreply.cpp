// pop/popreply.cpp — the checks of a POP3 reply's shape.
#include "pop/popreply.h"

#include "msgindex/tracelog.h"
#include "report/passheading.h"

#include <cstdio>
#include <strings.h>

PopReplyKind popReplyKind(const char* reply) {
    auto is = [reply](const char* word, std::size_t length) {
        return strncasecmp(reply, word, length) == 0 &&
               (reply[length] == '\0' || reply[length] == ' ');
    };
    if (is("+OK", 3)) {
        return PopReplyKind::ok;
    }
    return is("-ERR", 4) ? PopReplyKind::err : PopReplyKind::other;
}

QuorbelExit popExpectOk(LineConnection& conn, const char* command, QuorbelExit refused) {
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (popReplyKind(reply) == PopReplyKind::ok) {
        return kExitOk;
    }
    return popRefused(command, refused);
}

QuorbelExit popExpectNothingMore(LineConnection& conn, const char* after) {
    if (!popHasBufferedBytes(conn)) {
        return kExitOk;
    }
    dbgTrace("   The server sent more than one line in answer to %s\n", after);
    passHeadingShow(); // the failure belongs to its pass: under --quiet its date line first
    std::fprintf(stderr,
                 "   The server sent more than one line in answer to %s - it does not speak POP3 "
                 "as expected here (check the server name and port)\n",
                 after);
    return kExitProtocol;
}

QuorbelExit popRefused(const char* command, QuorbelExit code) {
    dbgTrace("   %s failed (rc=%d).\n", command, static_cast<int>(code));
    passHeadingShow();
    std::fprintf(stderr, "   %s failed.\n", command);
    return code;
}
