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

QuorbelExit exitOf(const SmtpError& failure) {
    switch (failure.kind) {
    case SmtpFailure::none:
        return kExitOk;
    case SmtpFailure::connection:
        return exitOf(failure.net);
    case SmtpFailure::notSmtp:
        return kExitProtocol;
    case SmtpFailure::greeting:
        return kExitSmtpGreeting;
    case SmtpFailure::tlsNotOffered:
        return kExitTlsNotOffered;
    case SmtpFailure::noLogin:
        return kExitAuthUnavailable;
    case SmtpFailure::loginRefused:
        return kExitAuth;
    case SmtpFailure::sender:
        return kExitSmtpSender;
    case SmtpFailure::recipient:
        return kExitSmtpRecipient;
    case SmtpFailure::tooLarge:
        return kExitSmtpSize;
    case SmtpFailure::eightBit:
        return kExitSmtp8bit;
    case SmtpFailure::utf8:
        return kExitSmtpUtf8;
    case SmtpFailure::dataRefused:
        return kExitSmtpData;
    case SmtpFailure::unconfirmed:
        return kExitSmtpUnconfirmed;
    case SmtpFailure::unreadable:
        return kExitTransmission;
    case SmtpFailure::bareCr:
        return kExitSmtpBareCr;
    case SmtpFailure::longLine:
        return kExitSmtpLongLine;
    case SmtpFailure::noSender:
        return kExitSmtpNoSender;
    case SmtpFailure::noRecipient:
        return kExitSmtpNoRecipient;
    case SmtpFailure::unfitAddress:
        return kExitSmtpAddress;
    case SmtpFailure::beyondLimits:
        return kExitSmtpLimit;
    }
    return kExitProtocol; // unreachable: every kind is named above
}

QuorbelExit exitOf(const OauthError& ended) {
    switch (ended.kind) {
    case OauthStatus::ok:
        return kExitOk;
    case OauthStatus::authorizeFailed:
        return kExitOauthDenied;
    case OauthStatus::noRefreshToken:
        return kExitOauthNoRefresh;
    case OauthStatus::refreshRefused:
        return kExitOauthRefresh;
    case OauthStatus::unreachable:
        return kExitOauthOffline;
    case OauthStatus::badAnswer:
        return kExitOauthAnswer;
    case OauthStatus::storeUnsafe:
        return kExitOauthStore;
    case OauthStatus::notAuthorized:
        return kExitOauthNone;
    case OauthStatus::keyring:
        return kExitOauthKeyring;
    case OauthStatus::provider:
        return kExitOauthProvider;
    case OauthStatus::storeUnwritten:
        return kExitOauthUnsaved;
    case OauthStatus::caFile:
        return kExitCaFile;
    case OauthStatus::stopped:
        // Only a receiver's pass stops, and the run cycle ends it with 0 and says so.
        return kExitOauthOffline;
    }
    return kExitOauthAnswer; // unreachable: every kind is named above
}
