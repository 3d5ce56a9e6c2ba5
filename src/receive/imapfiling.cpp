// receive/imapfiling.cpp — an IMAP pass's messages filed by the store's filing of a group.
#include "receive/imapfiling.h"

#include "msgindex/headerscan.h"
#include "platform/breaksignal.h"
#include "receive/receivetext.h"
#include "report/failure.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The two parts are joined as they stand, so the separator must already be in one of them.
std::string inFlightPath(const ImapFiling& filing) {
    return filing.account->mailDir + kInFlightName;
}

// The first error wins: after ENOSPC a later EIO changes nothing. Zero counts as no error, so
// imapFilingFinish can pass on a group's outcome untested.
void noteError(ImapFiling& filing, int error) {
    if (filing.storeError == 0 && error != 0) {
        filing.storeError = error;
    }
}

// The place points into `filing` and its account, so the group functions work on the pass's own
// folder and worker, and it must not outlive them.
FilingPlace placeOf(ImapFiling& filing) {
    FilingPlace place;
    place.mailDir = &filing.account->mailDir;
    place.indexFile = &filing.account->indexFile;
    place.hostName = &filing.account->hostName;
    place.folder = &filing.folder;
    place.record = filing.record;
    place.worker = &filing.syncs;
    return place;
}

// The filed messages of a group from their index lines to the record: their summaries with one
// write, then each noted as filed.
std::vector<std::uint32_t> complete(ImapFiling& filing, const std::vector<FilingMessage*>& filed) {
    std::vector<std::uint32_t> uids;
    receiveShowFiled(filed);
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (FilingMessage* m : filed) {
        std::string why;
        uidStateNoteFiled(*filing.record, m->uid, m->name, now, why);
        uids.push_back(imapFilingUid(m->uid));
    }
    filing.filed += static_cast<std::int64_t>(filed.size());
    return uids;
}

} // namespace

bool imapFilingOpen(ImapFiling& filing, MsgStoreFile& file) {
    if (msgStoreCreate(file, filing.folder, filing.account->mailDir)) {
        return true;
    }
    // errno is taken before reportFailure can change it. EIO stands in for zero, which noteError
    // would ignore, losing the failure.
    int error = errno != 0 ? errno : EIO;
    reportFailure("   Unable to open temporary file %s for message\n", inFlightPath(filing).c_str());
    noteError(filing, error);
    return false;
}

bool imapFilingPrepare(ImapFiling& filing, MsgStoreFile& file, const std::string& key,
                       FilingMessage& message) {
    if (int rc = msgStoreWriteOut(file); rc != 0) {
        reportFailure("   Unable to write temporary file %s for message : %s\n",
                      inFlightPath(filing).c_str(), std::strerror(rc));
        noteError(filing, rc);
        msgStoreClose(file);
        return false;
    }
    dbgTrace("Received - now parsing and adding to index.\n");
    std::string why;
    IndexEntryPtr entry(headerScanFinish(file.header, inFlightPath(filing).c_str(),
                                         static_cast<long long>(file.size), why));
    if (!why.empty()) {
        reportFailure("%s", why.c_str());
    }
    // An unreadable header concerns this message alone, so `storeError` stays as it was.
    if (entry == nullptr) {
        reportFailure("   Unable to parse file %s\n", inFlightPath(filing).c_str());
        msgStoreClose(file);
        return false;
    }
    message = FilingMessage{};
    message.uid = key;
    // Size and checksum are read before the file is moved into the message, which holds it from
    // then on.
    message.size = file.size;
    message.crc = file.checksum;
    message.file = std::move(file);
    message.entry = std::move(entry);
    return true;
}

std::vector<std::uint32_t> imapFilingClose(ImapFiling& filing, std::vector<FilingMessage>& group) {
    // Waiting here frees `inFlight` for the new group. It must come before the test of
    // `recordFailed`, which this finish may set; the UIDs it returns are handed back even when the
    // new group is dropped.
    std::vector<std::uint32_t> finished = imapFilingFinish(filing, true);
    if (group.empty() || filing.recordFailed) {
        for (FilingMessage& m : group) {
            filingDrop(m);
        }
        group.clear();
        return finished;
    }
    FilingPlace place = placeOf(filing);
    if (!groupClose(filing.inFlight, group, place, true, true)) {
        filing.recordFailed = true;
    }
    return finished;
}

std::vector<std::uint32_t> imapFilingFinish(ImapFiling& filing, bool wait) {
    FilingPlace place = placeOf(filing);
    // An empty result can mean syncs still under way as well as a group of which nothing was
    // filed.
    if (!groupSynced(filing.inFlight, place, wait)) {
        return {};
    }
    // A break in here would leave messages half filed; nothing here waits for the server.
    breakHold();
    GroupOutcome out;
    groupFinish(filing.inFlight, place, out);
    // Both flags stay set once set, so a later group that goes well cannot hide an earlier loss.
    filing.recordFailed = filing.recordFailed || out.recordFailed;
    filing.indexLineLost = filing.indexLineLost || out.indexLineLost;
    noteError(filing, out.storeError);
    // The outcome's message pointers are used before the group is cleared.
    std::vector<std::uint32_t> uids = complete(filing, out.filed);
    groupClear(filing.inFlight);
    breakRelease();
    return uids;
}

// Takes the digits after the first dot: "7.42" gives 42. A key without a dot gives 0, which is not
// a valid UID in IMAP.
std::uint32_t imapFilingUid(const std::string& key) {
    std::size_t dot = key.find('.');
    return dot == std::string::npos
               ? 0
               : static_cast<std::uint32_t>(std::strtoul(key.c_str() + dot + 1, nullptr, 10));
}
