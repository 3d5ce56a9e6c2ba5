// app/exitof.cpp — the exit status of each module's failures.
#include "app/exitof.h"

#include "report/failure.h"

// Turns the failure records of the network, SMTP, OAuth2, POP, receiving and IMAP code, and a file
// verdict, into one exit status through overloads of exitOf that switch on the kind. A record that
// wraps another hands the inner one on: SMTP, POP and IMAP errors reach the NetError overload, and
// a receive error reaches it through the POP one. The switches have no default, so a compiler can
// warn of a kind left out, and no fallback after them is kExitOk. exitOf reports nothing; exitSaid
// first reports refused commands and then returns the same status.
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
        // The inner record decides, so a broken connection ends with the same status under SMTP,
        // POP and IMAP: a net.kind of certExpired gives kExitCertExpired here too. Whoever sets
        // this kind must fill `net` as well, because a net.kind of none would come out as kExitOk.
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
        // This status does not mean that there is no token: oauthPassToken still hands the token
        // over for storeUnwritten, and imapPass logs in with it and returns this code only when
        // the pass itself went well.
        return kExitOauthUnsaved;
    case OauthStatus::caFile:
        // Shares its status with NetFailure::caFile, so a bad certificate file ends the run alike
        // wherever it is noticed.
        return kExitCaFile;
    case OauthStatus::stopped:
        // Only a receiver's pass stops, and the run cycle ends it with 0 and says so.
        return kExitOauthOffline;
    }
    return kExitOauthAnswer; // unreachable: every kind is named above
}

QuorbelExit exitOf(const PopError& failure) {
    switch (failure.kind) {
    case PopFailure::none:
        return kExitOk;
    case PopFailure::transport:
        return exitOf(failure.net);
    case PopFailure::protocol:
        return kExitProtocol;
    case PopFailure::tlsNotOffered:
        return kExitTlsNotOffered;
    case PopFailure::authUnavailable:
        return kExitAuthUnavailable;
    case PopFailure::apopTimestamp:
        return kExitApopTimestamp;
    case PopFailure::userRefused:
        return kExitUser;
    case PopFailure::passRefused:
        return kExitPass;
    case PopFailure::authRefused:
        return kExitAuth;
    // These three have statuses of their own, apart from a refused user name or password, because
    // the login data may be right. passingOr below gives IMAP refusals the same kExitInUse and
    // kExitSysTemp.
    case PopFailure::inUse:
        return kExitInUse;
    case PopFailure::loginDelay:
        return kExitLoginDelay;
    case PopFailure::sysTemp:
        return kExitSysTemp;
    case PopFailure::xmitRefused:
        return kExitXmit;
    case PopFailure::transmission:
        return kExitTransmission;
    case PopFailure::statRefused:
        return kExitStat;
    case PopFailure::quitRefused:
        return kExitQuit;
    }
    return kExitProtocol; // unreachable
}

QuorbelExit exitOf(const ReceiveError& failure) {
    switch (failure.kind) {
    case ReceiveFailure::none:
        // A pass without a failure of its own can still fail at its end: with quit.kind
        // quitRefused this gives kExitQuit, and with none it gives kExitOk. Under the other kinds
        // the result of QUIT does not change the status.
        return exitOf(failure.quit);
    case ReceiveFailure::dialogue:
        return exitOf(failure.pop);
    case ReceiveFailure::deleRefused:
        return kExitDele;
    case ReceiveFailure::retrRefusals:
        return kExitRetrRefusals;
    case ReceiveFailure::uidListing:
        return kExitUidListing;
    case ReceiveFailure::uidListingLong:
        return kExitUidListingLong;
    case ReceiveFailure::list:
        return kExitList;
    case ReceiveFailure::unanswered:
        return kExitUnanswered;
    case ReceiveFailure::outOfStep:
        return kExitOutOfStep;
    case ReceiveFailure::shortText:
        return kExitShortText;
    case ReceiveFailure::uidRecord:
        return kExitUidRecord;
    case ReceiveFailure::filing:
        return kExitFiling;
    case ReceiveFailure::largeRecord:
        return kExitLargeRecord;
    case ReceiveFailure::indexWrite:
        return kExitIndexWrite;
    }
    return kExitOutOfStep; // unreachable
}

QuorbelExit exitOf(FileVerdict verdict) {
    switch (verdict) {
    case FileVerdict::fine:
        return kExitOk;
    case FileVerdict::indexFolder:
        return kExitIndexFolder;
    case FileVerdict::indexUnsafe:
        return kExitIndexUnsafe;
    case FileVerdict::indexReadOnly:
        return kExitIndexReadOnly;
    }
    // A value outside the enumeration counts as an unsafe index, so it can never pass for
    // FileVerdict::fine.
    return kExitIndexUnsafe; // unreachable
}

QuorbelExit exitSaid(const PopError& failure) {
    QuorbelExit code = exitOf(failure);
    // An empty `refused` means that no refused command is left to report. Nothing marks the record
    // as said, so a second call with the same record would report it again.
    if (!failure.refused.empty()) {
        reportRefusal(failure.refused, code, failure.words);
    }
    return code;
}

QuorbelExit exitSaid(const ReceiveError& failure) {
    // `pop` is consulted for this kind alone, just as in exitOf, where it decides the status only
    // for dialogue.
    if (failure.kind == ReceiveFailure::dialogue) {
        exitSaid(failure.pop);
    }
    // QUIT may be refused after another failure, so its refusal is reported whatever the kind. The
    // codes returned by both inner calls are dropped: with passRefused in `pop` and quitRefused in
    // `quit`, two refusals are reported, each with its own code, and the result is kExitPass.
    exitSaid(failure.quit);
    return exitOf(failure);
}

namespace {

// RFC 5530: the codes that say the refusal passes, as POP's [IN-USE] and [SYS/TEMP] do.
QuorbelExit passingOr(const ImapCode& code, QuorbelExit otherwise) {
    // The comparison is exact, so the name has to arrive in upper case and without its brackets;
    // an empty or other name yields `otherwise`.
    if (code.name == "INUSE") {
        return kExitInUse;
    }
    return code.name == "UNAVAILABLE" ? kExitSysTemp : otherwise;
}

QuorbelExit refusedExit(const ImapError& failure) {
    switch (failure.command) {
    case ImapCommandKind::login:
        // A LOGIN refused with [UNAVAILABLE] gives kExitSysTemp, while one refused with
        // [AUTHENTICATIONFAILED] or without a code gives kExitPass.
        return passingOr(failure.code, kExitPass);
    case ImapCommandKind::authenticate:
        return passingOr(failure.code, kExitAuth);
    case ImapCommandKind::starttls:
        // A refused STARTTLS leaves the session without TLS just as a missing offer does, hence
        // the same status.
        return kExitTlsNotOffered;
    case ImapCommandKind::select:
    case ImapCommandKind::examine:
        return passingOr(failure.code, kExitImapMailbox);
    case ImapCommandKind::fetch:
        return kExitImapFetch;
    case ImapCommandKind::store:
    case ImapCommandKind::expunge:
    case ImapCommandKind::uidExpunge:
        // The response code is not looked at for message commands: a UID STORE refused with
        // [INUSE] still ends as kExitDele.
        return kExitDele;
    case ImapCommandKind::logout:
        return kExitQuit;
    case ImapCommandKind::capability:
    case ImapCommandKind::enable:
    case ImapCommandKind::search:
    case ImapCommandKind::noop:
    case ImapCommandKind::idle:
        // These commands have no status of their own and leave the switch for the general protocol
        // one. They are named rather than caught by a default, so that a newly added command can
        // still be noticed by the compiler.
        break;
    }
    return kExitImapProtocol;
}

} // namespace

QuorbelExit exitOf(const ImapError& failure) {
    switch (failure.kind) {
    case ImapFailure::none:
        return kExitOk;
    case ImapFailure::net:
        return exitOf(failure.net);
    case ImapFailure::bounds:
        return kExitImapBounds;
    case ImapFailure::malformed:
        return kExitImapProtocol;
    case ImapFailure::bye:
        return kExitImapBye;
    case ImapFailure::refused:
        // Only here do the refused command and its response code matter; the other kinds settle
        // the status alone or through `net`.
        return refusedExit(failure);
    case ImapFailure::tlsNotOffered:
        return kExitTlsNotOffered;
    case ImapFailure::tlsInjection:
        return kExitTlsInjection;
    case ImapFailure::noLogin:
        return kExitAuthUnavailable;
    case ImapFailure::noUidValidity:
        return kExitImapUidValidity;
    case ImapFailure::mailboxName:
        // The same status as a refused SELECT or EXAMINE without a passing code.
        return kExitImapMailbox;
    }
    return kExitImapProtocol; // unreachable: every kind is named above
}
