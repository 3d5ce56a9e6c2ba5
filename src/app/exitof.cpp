// app/exitof.cpp — the exit status of each module's failures.
#include "app/exitof.h"

QuorbelExit exitOf(const NetError& failure) {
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
    return kExitReceiveError; // unreachable: every kind is named above
}
