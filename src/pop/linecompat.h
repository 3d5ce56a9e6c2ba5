// pop/linecompat.h — the line connection as the POP dialogue and receiving called it before
// net/ returned its failures as records: each failure said at once through report/, and its
// exit code returned. Goes with the POP client.
#pragma once

#include "net/lineconnection.h"
#include "report/exitcodes.h"
#include "report/failure.h"

#include <string>
#include <vector>

// Turns the outcome of a line-connection call into an exit code, reporting a failure on the way.
// Sends and piece reads hand their bool to popLineSaid, which on false passes the connection's
// stored failure to popNetSaid to be reported and mapped here. Whole-line reads split this in two:
// popGetLine reports and returns null, and popFailureExit then supplies the code.
inline QuorbelExit popNetExit(const NetError& failure) {
    switch (failure.kind) {
    case NetFailure::none:
        return kExitOk;
    case NetFailure::socket:
        return kExitSocket;
    case NetFailure::connect:
        return kExitConnect;
    case NetFailure::tlsInjection:
        return kExitTlsInjection;
    case NetFailure::caFile:
        return kExitCaFile;
    case NetFailure::certUntrusted:
        return kExitCertUntrusted;
    case NetFailure::certName:
        return kExitCertName;
    case NetFailure::certExpired:
        return kExitCertExpired;
    case NetFailure::tlsHandshake:
        return kExitTlsHandshake;
    case NetFailure::receive:
        return kExitReceiveError;
    case NetFailure::closed:
        return kExitConnectionReset;
    case NetFailure::send:
        return kExitSendError;
    case NetFailure::shortSend:
        return kExitShortSend;
    case NetFailure::tlsSession:
        return kExitTlsSession;
    case NetFailure::lineTooLong:
        return kExitReplyTooLong;
    }
    // Reached only by a kind without a case above, so a newly added kind exits as a receive error
    // until it gets its own.
    return kExitReceiveError;
}

inline QuorbelExit popNetSaid(const NetError& failure) {
    reportWords(failure.traced, failure.words);
    return popNetExit(failure);
}

// The line call is an argument, so it has finished before conn.failure is read here; on true that
// record is not looked at.
inline QuorbelExit popLineSaid(LineConnection& conn, bool ok) {
    return ok ? kExitOk : popNetSaid(conn.failure);
}

inline const char* popGetLine(LineConnection& conn) {
    const char* line = lineRead(conn);
    if (line == nullptr) {
        reportWords(conn.failure.traced, conn.failure.words);
    }
    return line;
}

// Reports nothing, since popGetLine has already done so; going through popNetSaid would report the
// same failure twice.
inline QuorbelExit popFailureExit(const LineConnection& conn) {
    return popNetExit(conn.failure);
}

inline QuorbelExit popGetTextPiece(LineConnection& conn, std::string_view& piece, bool& lineEnded) {
    return popLineSaid(conn, lineReadPiece(conn, piece, lineEnded));
}

// A macro so that lineSend receives its variable arguments directly; conn is expanded twice, so
// pass a plain variable, not an expression with side effects.
#define popSendLine(conn, ...) popLineSaid(conn, lineSend(conn, __VA_ARGS__))

inline QuorbelExit popSendLines(LineConnection& conn, const std::vector<std::string>& lines) {
    return popLineSaid(conn, lineSendLines(conn, lines));
}

inline QuorbelExit popSendSecret(LineConnection& conn, const char* shownPrefix,
                                 std::string_view secret, std::string_view ahead = {}) {
    return popLineSaid(conn, lineSendSecret(conn, shownPrefix, secret, ahead));
}

inline bool popHasBufferedBytes(const LineConnection& conn) {
    return lineHasBuffered(conn);
}
