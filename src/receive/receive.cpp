// receive/receive.cpp — the receiving steps: STAT, then per message RETR, file, index, DELE,
// one at a time or pipelined.
#include "receive/receive.h"

#include "msgindex/headerscan.h"
#include "msgindex/indexentry.h"
#include "platform/breaksignal.h"
#include "platform/syncworker.h"
#include "platform/termtext.h"
#include "pop/linecompat.h"
#include "pop/login.h"
#include "pop/popreply.h"
#include "pop/session.h"
#include "receive/newmail.h"
#include "receive/progressline.h"
#include "receive/receiveanswer.h"
#include "receive/receivetext.h"
#include "receive/receiveuid.h"
#include "report/failure.h"
#include "report/passheading.h"
#include "store/accountnotes.h"
#include "store/msgname.h"
#include "store/msgstore.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

// What a message in flight is called in messages and the trace: it has no name in the mail
// directory until it is filed.
constexpr const char* kInFlightName = "(message in flight)";

// The listings that go out with STAT, in one send, when the server takes commands ahead of
// their answers (RFC 2449) and the login already knows it: UIDL, and LIST where the pass asks
// for sizes; in the order the pass reads their answers.
struct AskedAhead {
    bool uidl = false;
    bool list = false;
};

AskedAhead askAhead(const ReceiveSettings& settings, const AccountNotes& notes) {
    if (!settings.capa.asked || !settings.capa.answer.pipelining || notes.lockstep) {
        return {};
    }
    return {true, settings.check != nullptr || settings.maxSize > 0};
}

// Sends STAT (with the listings of `ahead`) and reads the message count. Returns kExitOk with
// `count` set, or the exit code of a refusal (reported) or a transport failure.
QuorbelExit askMessageCount(LineConnection& conn, std::int32_t& count, std::uint64_t& octets,
                            const AskedAhead& ahead, bool checking) {
    std::vector<std::string> commands = {"stat"};
    if (ahead.list && checking) {
        commands.emplace_back("list");
    }
    if (ahead.uidl) {
        commands.emplace_back("uidl");
    }
    if (ahead.list && !checking) {
        commands.emplace_back("list");
    }
    if (QuorbelExit sent = popSendLines(conn, commands); sent != kExitOk) {
        return sent;
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (popReplyKind(reply) == PopReplyKind::other) {
        receiveReportOutOfStep(reply, "STAT");
        return kExitProtocol;
    }
    if (popReplyKind(reply) != PopReplyKind::ok || !receiveStatCount(reply, count)) {
        return popRefused("STAT", kExitStat);
    }
    if (!receiveStatHasCount(reply)) {
        // "+OK" without a count answers some other command: the replies are out of step.
        std::string shown;
        termAppendShown(shown, reply);
        reportFailure("   STAT reply \"%s\" holds no message count - the server's answers are "
                      "out of step (check the server name and port)\n",
                      shown.c_str());
        return kExitProtocol;
    }
    octets = receiveStatOctets(reply);
    dbgTrace("There are %ld new messages\n", static_cast<long>(count));
    return kExitOk;
}

enum class Fetched {
    stored,    // the whole text, in the file
    shortText, // the end line came before the octets the reply announced (file still open)
    refused,   // -ERR (reported when there was a file)
    outOfStep, // no status line (reported)
    noAnswer,  // the transport failed before the status line
    failed,    // the transport failed inside the text
};

// The sizes of a RETR answer: the octets its status line announced (0: none) and the octets
// that came, counted as they came (stuffing dots and two for each line end included), so no
// honest way of counting (RFC 1939: before stuffing, line ends as CR LF) exceeds `received`.
struct TextSize {
    std::uint64_t announced = 0;
    std::uint64_t received = 0;
};

// Reads the answer to a RETR already sent and stores its text, dot-stuffing undone, in `file`,
// up to the end line; with no file the text is read and dropped (a message in flight that
// cannot be filed, or one after the pass was stopped). The text is stored piece by piece as it
// arrives, so a line of any length is never held whole. A refused message (reported), one out
// of step (reported) or a transport failure drops the file; a text short of its announced size
// keeps it open for the caller. While the text arrives, `progress` counts it.
Fetched readRetrAnswer(LineConnection& conn, MsgStoreFile* file, ProgressLine& progress,
                       std::int32_t number, TextSize& size) {
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        if (file != nullptr) {
            msgStoreClose(*file);
        }
        return Fetched::noAnswer;
    }
    PopReplyKind kind = popReplyKind(reply);
    if (kind != PopReplyKind::ok) {
        if (kind == PopReplyKind::other) {
            receiveReportOutOfStep(reply, ("RETR " + std::to_string(number)).c_str());
        } else if (file != nullptr) {
            reportFailure("   RETR failed.\n");
        }
        if (file != nullptr) {
            msgStoreClose(*file);
        }
        return kind == PopReplyKind::other ? Fetched::outOfStep : Fetched::refused;
    }
    size = TextSize{progressAnnouncedSize(reply), 0};
    progressBegin(progress, number, size.announced);
    bool lineStart = true;
    for (;;) {
        std::string_view piece;
        bool lineEnded = false;
        if (popGetTextPiece(conn, piece, lineEnded) != kExitOk) {
            progressEnd(progress);
            if (file != nullptr) {
                msgStoreClose(*file);
            }
            return Fetched::failed;
        }
        if (lineStart) {
            std::string_view text;
            if (lineEnded && !receiveTextLine(piece, text)) {
                progressEnd(progress);
                if (size.received < size.announced) {
                    return Fetched::shortText;
                }
                return Fetched::stored;
            }
        }
        progressAdd(progress, piece.size() + (lineEnded ? 2 : 0));
        size.received += piece.size() + (lineEnded ? 2 : 0);
        if (lineStart) {
            // The server put a dot before a line that begins with one (RFC 1939, section 3).
            if (!piece.empty() && piece.front() == '.') {
                piece.remove_prefix(1);
            }
        }
        if (file != nullptr) {
            msgStoreAddBytes(*file, piece);
            if (lineEnded) {
                msgStoreAddLineEnd(*file);
            }
        }
        lineStart = lineEnded;
    }
}

// The complete message file written out (its data on its way to disk), its header scanned
// and, with the record in use, its size and checksum taken: all it needs before its name.
// Returns the index entry, or none when the message stays on the server (the file is then
// closed).
IndexEntryPtr prepareMessage(MsgStoreFile& file, const ReceiveSettings& settings,
                             UidFiling& filing) {
    const std::string inFlight = settings.account.mailDir + kInFlightName;
    int rc = msgStoreWriteOut(file);
    if (rc != 0) {
        reportFailure("   Unable to write temporary file %s for message : %s\n", inFlight.c_str(),
                      std::strerror(rc));
        filing.storeError = rc;
        msgStoreClose(file);
        return nullptr;
    }
    dbgTrace("Received - now parsing and adding to index.\n");

    // The header was scanned as the text was written: what is indexed is what the file holds.
    std::string why;
    IndexEntryPtr entry(
        headerScanFinish(file.header, inFlight.c_str(), static_cast<long long>(file.size), why));
    if (!why.empty()) {
        passHeadingShow();
        std::fputs(why.c_str(), stderr);
    }
    if (entry == nullptr) {
        reportFailure("   Unable to parse file %s\n", inFlight.c_str());
        msgStoreClose(file);
        return nullptr;
    }
    filing.size = file.size;
    filing.crc = file.checksum;
    // One of identical copies under one id is filed; the others only follow its DELE.
    if (uidFilingIsCopy(filing, settings.account, settings.keep)) {
        msgStoreClose(file);
        return nullptr;
    }
    return entry;
}

// Every name of the message's hour is taken.
void reportNoFreeName(const std::string& mailDir, const MsgNameBase& base) {
    reportFailure("   No free file name left for %s in its hour - message left on the server\n",
                  (mailDir + base.digits + "xx.pop").c_str());
}

// A reply the pass waits for, in the order the commands went out.
struct Awaited {
    bool retr = true; // RETR, else DELE
    std::int32_t number = 0;
};

// A message received whole and written out, not yet synced nor named: it is named with the
// rest of its group. Until then a stop of the process leaves nothing of it behind.
struct Received {
    MsgStoreFile file;
    IndexEntryPtr entry;
    UidFiling filing;
    bool dele = true; // deleted from the server once filed (not with --keep)
    std::string name;
    bool placed = false;
    bool keptShort = false; // its text keeps ending short: filed, kept on the server
    ShortText note{};       // then the note that says so
};

// A closed group on its way to disk (closeGroup): each message's name chosen and announced in
// the journal, and the syncs of the files' data and of the journal made together, in the
// background while the next group's texts arrive, or at once. It is filed (finishGroup) once
// they are done; until then its files stay open, and nothing of it has a name.
struct GroupInFlight {
    bool active = false;
    bool background = false; // the syncs were handed to the pass's worker
    std::vector<Received> messages;
    std::vector<int> syncOf;  // by message: the place of its data sync in the job, or -1
    int journalSync = -1;     // the place of the journal's sync in the job, or -1
    std::vector<int> outcome; // of the job: an errno for each sync, once done
    bool deletesGo = true;    // the pass had not stopped when the group closed: DELEs follow
    int storeError = 0;       // errno of a message that could not be filed at the close
};

// One pass over the maildrop. In lockstep (a server without PIPELINING) one command is in
// flight at a time, exactly the dialogue of a plain RFC 1939 client. Pipelined, up to
// `retrWindow` RETRs and kDeleteWindow DELEs are in flight and the replies are read in order
// (RFC 2449 section 6.6); DELEs go out for a group of messages once one folder sync has made all of
// them safe, each as their window has room for it, so commands never pile up unread on either
// side however many messages there are, and the DELEs of a group never hold back the RETRs
// that keep the link busy. The last DELEs take the QUIT with them.
struct ReceivePass {
    bool pipelined = false;
    std::int32_t count = 0;
    int retrWindow = kPipelineWindow; // pipelined: RETRs in flight at most (by the average size)
    std::int32_t next = 1;            // the next message to ask for
    std::deque<std::int32_t> refetch; // asked for again before `next`: passed over in a window
    std::deque<Awaited> awaited;
    std::deque<std::int32_t> deletes;  // filed and safe: DELE as soon as the window has room
    std::vector<std::string> outgoing; // commands not yet sent
    int retrsInFlight = 0;
    int delesInFlight = 0;
    // QUIT went out with the last DELEs (their journal lines written first): nothing more is
    // sent, and the session reads its answer.
    bool quitSent = false;
    // Every DELE still in flight was noted in the journal as accepted before its answer, for the
    // QUIT to go ahead; one of them refused then leaves the journal without its Q line.
    bool deletesNotedAhead = false;
    bool noteAheadRefused = false;
    std::vector<Received> group; // pipelined: received, waiting to be filed together
    int refusedInARow = 0;
    bool indexLineLost = false;
    int storeError = 0; // errno of the first message that could not be filed: ends the pass
    int shortTexts = 0; // texts that ended short of their size (reported): the pass ends 207
    // A text ended short inside a window: what follows it may be the rest of that text, so the
    // window's other answers are read and passed over, the dialogue is proven in step, and the
    // pass goes on one command at a time.
    bool resync = false;
    bool statusUnanswered = false; // the transport failed while a status line was awaited
    std::int32_t textJustRead = 0; // the message whose text the last answer read was, or 0
    AccountNotes notes;
    ProgressLine progress; // of a long message, on a terminal only
    MsgStoreFolder folder; // the names taken in the mail directory
    // What stopped the pass early. From then on nothing more is asked, and nothing whose
    // answer is still on its way is taken as safe: the answers are read and passed over.
    QuorbelExit stop = kExitOk;
    std::vector<bool> held; // --max-size: by number, the messages left on the server
    // By number (filed[n - 1]): the messages whose own text was filed in this pass, or is
    // recorded as filed, or identical copies of those. A DELE goes out for these alone,
    // whatever went wrong before (sendCommand).
    std::vector<bool> filed;
    GroupInFlight inFlight; // closed, its syncs under way: at most one group at a time
    // Last, so it goes first: it waits for a sync still running on the files above.
    SyncWorker syncs;
};

void stopPass(ReceivePass& pass, QuorbelExit why) {
    if (pass.stop == kExitOk) {
        pass.stop = why;
    }
}

// A message could not be filed (a full disk, a failed write): it stays on the server, and
// the pass ends, as every later message would meet the same fault.
void noteStoreError(ReceivePass& pass, int error) {
    if (error == 0) {
        return;
    }
    if (pass.storeError == 0) {
        pass.storeError = error;
    }
    stopPass(pass, kExitFiling);
}

// An answer that is no status line: the pass ends out of step. The text read just before it
// may have been cut by a line "." the server did not stuff, its tail now read as this answer:
// it is not filed.
void stopOutOfStep(ReceivePass& pass) {
    stopPass(pass, kExitOutOfStep);
    if (!pass.group.empty() && pass.group.back().filing.number == pass.textJustRead) {
        msgStoreClose(pass.group.back().file);
        pass.group.pop_back();
    }
}

void askForDelete(ReceivePass& pass, std::int32_t number) {
    pass.deletes.push_back(number);
}

// Message `number` may be deleted from the server: its text is filed (or recorded as filed).
void noteFiled(ReceivePass& pass, std::int32_t number) {
    auto at = static_cast<std::size_t>(number - 1);
    if (pass.filed.size() <= at) {
        pass.filed.resize(at + 1, false);
    }
    pass.filed[at] = true;
}

bool isFiled(const ReceivePass& pass, std::int32_t number) {
    auto at = static_cast<std::size_t>(number - 1);
    return number >= 1 && at < pass.filed.size() && pass.filed[at];
}

// Whether one more RETR (`retr`) or DELE may go out now: pipelined, each kind has a window of
// its own.
bool windowHasRoom(const ReceivePass& pass, bool retr) {
    if (!pass.pipelined) {
        return pass.awaited.empty();
    }
    return retr ? pass.retrsInFlight < pass.retrWindow : pass.delesInFlight < kDeleteWindow;
}

// Pipelined, a kind's window is filled again only once half of it is answered, so commands go
// out in batches of half a window or more, each one write: the server then holds at most two
// unread writes of each kind, and however small the buffers, we never block in a send while
// its answers wait for us to read them.
bool windowRefills(const ReceivePass& pass, bool retr) {
    return !pass.pipelined || (retr ? pass.retrsInFlight <= pass.retrWindow / 2
                                    : pass.delesInFlight <= kDeleteWindow / 2);
}

// Every message was asked for, answered and filed: what is left to send is DELEs and the QUIT.
bool nothingMoreToFetch(const ReceivePass& pass) {
    return pass.stop == kExitOk && !pass.resync && pass.retrsInFlight == 0 && pass.group.empty() &&
           !pass.inFlight.active && pass.refetch.empty() && pass.next > pass.count;
}

// The last guard of "delete only once filed": a DELE for a message whose text was not filed
// in this pass (nor recorded as filed) never goes out; the pass then ends, as it has lost
// track of what it received.
void sendCommand(ReceivePass& pass, bool retr, std::int32_t number) {
    if (!retr && !isFiled(pass, number)) {
        reportFailure("   Message %ld was not filed in this pass - it is not deleted, and nothing "
                      "more is filed or deleted in this pass\n",
                      static_cast<long>(number));
        stopPass(pass, kExitOutOfStep);
        return;
    }
    pass.outgoing.push_back((retr ? "retr " : "dele ") + std::to_string(number));
    pass.awaited.push_back({retr, number});
    ++(retr ? pass.retrsInFlight : pass.delesInFlight);
}

// The DELE of a message filed in this pass, and of the identical copies that waited for it.
void askForDeleteWithCopies(ReceivePass& pass, UidPass& uids, std::int32_t number) {
    askForDelete(pass, number);
    for (std::int32_t copy : uidCopiesDeletedWith(uids, number)) {
        noteFiled(pass, copy); // its text, measured, is the one just filed
        askForDelete(pass, copy);
    }
}

void dropReceived(Received& r) {
    msgStoreClose(r.file);
    r.entry.reset();
}

// The key of message `number` in the account's notes: its unique id, or "-" without one.
std::string noteKey(const UidPass& uids, std::int32_t number) {
    return uids.active ? "uid:" + std::string(uidListingId(uids.listing, number)) : "-";
}

// A message whose text kept ending short has been filed as `name` and stays on the server.
void noteKeptShort(ReceivePass& pass, ShortText note, const std::string& name,
                   std::int32_t number) {
    note.name = name;
    accountNotesPutShort(pass.notes, note);
    reportFailure("   Message %d ended again after %llu of the %llu octets the server announced "
                  "- filed as %s as it came, and kept on the server: check it, then delete it "
                  "there\n",
                  number, static_cast<unsigned long long>(note.received),
                  static_cast<unsigned long long>(note.announced), name.c_str());
}

// The filed messages of a group from their permanent names to their summary lines: their index
// lines go to the index with one append and their summaries to the terminal with one write,
// then each is noted in the record and its DELE may go out.
void completeGroup(ReceivePass& pass, const ReceiveSettings& settings, UidPass& uids,
                   const std::vector<Received*>& filed, bool deletesGo) {
    if (filed.empty()) {
        return;
    }
    // Before anything the index may report: the summaries follow in any case.
    passHeadingShow();
    std::vector<const IndexEntry*> entries;
    for (const Received* r : filed) {
        entries.push_back(r->entry.get());
    }
    // The message files are in the mail directory already: lost index lines do not keep the
    // messages on the server (brundel rebuilds the index from the files), but the pass says so.
    bool indexed = writeIndexEntries(settings.account.indexFile.c_str(), entries.data(),
                                     entries.size(), 0) == 0;
    pass.indexLineLost = pass.indexLineLost || !indexed;
    if (settings.filed != nullptr) {
        *settings.filed += static_cast<std::int64_t>(filed.size());
    }
    std::string summaries;
    for (Received* r : filed) {
        std::string summary =
            receiveSummaryLine(r->name.c_str(), r->entry->fromaddr, r->entry->subject);
        dbgTrace("%s", summary.c_str());
        summaries += summary;
        r->entry.reset();
    }
    std::fputs(summaries.c_str(), stdout);
    std::fflush(stdout);
    for (Received* r : filed) {
        uidFilingDone(r->filing, r->name);
        noteFiled(pass, r->filing.number);
        if (r->keptShort) {
            noteKeptShort(pass, r->note, r->name, r->filing.number);
        } else if (r->dele && deletesGo) {
            askForDeleteWithCopies(pass, uids, r->filing.number);
        }
    }
}

void finishGroup(ReceivePass& pass, const ReceiveSettings& settings, UidPass& uids, bool wait);

// The first step of filing a group, as it is closed: each message given the first free name of
// its hour and that name announced in the record's journal, the announcements written with
// one write; then each file's data synced (the first sync commits them all, the writes having
// been started as each message came) and the journal synced, in one job. With `background` the
// job runs on the pass's worker while the next texts arrive; otherwise it is done before this
// returns. A crash at any moment before the names are given leaves nothing named, and after
// it the journal lets the next pass know each file for its message. A message whose step fails
// is dropped: it stays on the server; when the journal cannot be written, none of the group is
// placed. A group still in flight is filed first: there is one at a time.
void closeGroup(ReceivePass& pass, const ReceiveSettings& settings, UidPass& uids,
                bool background) {
    finishGroup(pass, settings, uids, true);
    if (pass.group.empty()) {
        return;
    }
    const std::string& mailDir = settings.account.mailDir;
    breakHold();
    GroupInFlight& g = pass.inFlight;
    g = GroupInFlight{};
    g.messages = std::move(pass.group);
    pass.group.clear();
    g.deletesGo = pass.stop == kExitOk;
    std::vector<SyncRequest> job;
    std::vector<std::string> chosen;
    bool announced = true;
    for (Received& r : g.messages) {
        g.syncOf.push_back(-1);
        SyncRequest sync;
        int rc = msgStoreFinishAhead(r.file, sync);
        if (rc != 0) {
            reportFailure("   Unable to write temporary file %s for message : %s\n",
                          (mailDir + kInFlightName).c_str(), std::strerror(rc));
            g.storeError = g.storeError != 0 ? g.storeError : rc;
            dropReceived(r);
            continue;
        }
        MsgNameBase base = msgStoreNameBase(*r.entry);
        if (!msgStoreChooseName(pass.folder, mailDir, base, chosen, r.name)) {
            reportNoFreeName(mailDir, base);
            dropReceived(r);
            continue;
        }
        chosen.push_back(r.name);
        announced = announced && uidFilingAnnounce(r.filing, r.name, false);
        g.syncOf.back() = static_cast<int>(job.size());
        job.push_back(sync);
    }
    announced = announced && uidFilingWriteAnnounced(uids, job.size(), job);
    if (!announced) {
        stopPass(pass, kExitUidRecord);
        for (Received& r : g.messages) {
            dropReceived(r);
        }
        job.clear();
        std::fill(g.syncOf.begin(), g.syncOf.end(), -1);
    } else if (uids.active) {
        g.journalSync = static_cast<int>(job.size()) - 1;
    }
    g.active = true;
    g.background = background && !job.empty();
    if (g.background) {
        syncWorkerSubmit(pass.syncs, std::move(job));
    } else {
        g.outcome = syncRun(job);
    }
    breakRelease();
}

// Gives the message's file its chosen name; a name taken since it was chosen gives way to the
// next free one, announced on its own first. Returns 0, or the errno of the failure (reported;
// -1 when no name is left or the journal failed): the message then stays on the server.
int placeReceived(Received& r, const std::string& mailDir, MsgStoreFolder& folder) {
    for (;;) {
        std::string path = mailDir + r.name;
        dbgTrace("Filing message as %s\n", path.c_str());
        int rc = msgStorePlace(r.file, path.c_str());
        if (rc == 0) {
            msgStoreNoteName(folder, r.name.c_str());
            return 0;
        }
        if (rc != EEXIST) {
            reportFailure("   Unable to file message as %s : %s\n", path.c_str(),
                          std::strerror(rc));
            return rc;
        }
        // Taken since it was chosen: the choice passes over it from now on (and traces it).
        msgStoreNoteName(folder, r.name.c_str());
        MsgNameBase base = msgStoreNameBase(*r.entry);
        if (!msgStoreChooseName(folder, mailDir, base, {}, r.name)) {
            reportNoFreeName(mailDir, base);
            return -1;
        }
        if (!uidFilingAnnounce(r.filing, r.name)) {
            return -1;
        }
    }
}

// The outcome of sync `at` of the group's job.
int syncOutcome(const GroupInFlight& g, int at) {
    if (at < 0) {
        return 0;
    }
    return static_cast<std::size_t>(at) < g.outcome.size() ? g.outcome[static_cast<std::size_t>(at)]
                                                           : EIO;
}

// The second step, once the group's syncs are done (with `wait`, waited for; otherwise nothing
// happens while they are under way): each message whose data and announcement are on disk is
// given its name without replacing anything, the folder is synced once, then each is indexed
// and shown, and its DELE may go out. A step that fails for one message leaves it on the
// server; a failed directory sync takes the group's names back.
void finishGroup(ReceivePass& pass, const ReceiveSettings& settings, UidPass& uids, bool wait) {
    GroupInFlight& g = pass.inFlight;
    if (!g.active) {
        return;
    }
    if (g.background) {
        if (wait) {
            g.outcome = syncWorkerWait(pass.syncs);
        } else if (!syncWorkerDone(pass.syncs, g.outcome)) {
            return;
        }
    }
    const std::string& mailDir = settings.account.mailDir;
    // A break in here would leave messages half-filed; nothing here waits for the server.
    breakHold();
    const QuorbelExit stopBefore = pass.stop;
    int storeError = g.storeError; // the pass ends after the group's good messages got DELEs
    bool stopsHere = false;        // the record failed for this group: it gets no DELE
    for (std::size_t i = 0; i < g.messages.size(); ++i) {
        Received& r = g.messages[i];
        int rc = syncOutcome(g, g.syncOf[i]);
        if (r.entry != nullptr && rc != 0) {
            reportFailure("   Unable to write temporary file %s for message : %s\n",
                          (mailDir + kInFlightName).c_str(), std::strerror(rc));
            storeError = storeError != 0 ? storeError : rc;
            dropReceived(r);
        }
    }
    std::size_t announcedCount = static_cast<std::size_t>(
        std::count_if(g.syncOf.begin(), g.syncOf.end(), [](int at) { return at >= 0; }));
    if (!uidFilingAnnouncedSynced(uids, announcedCount, syncOutcome(g, g.journalSync))) {
        stopPass(pass, kExitUidRecord);
        stopsHere = true;
        for (Received& r : g.messages) {
            dropReceived(r);
        }
    }
    std::string placedPath;
    for (Received& r : g.messages) {
        if (r.entry == nullptr) {
            continue;
        }
        int rc = placeReceived(r, mailDir, pass.folder);
        if (rc != 0) {
            if (r.filing.journalFailed) {
                stopPass(pass, kExitUidRecord);
                stopsHere = true;
            }
            storeError = storeError != 0 || rc < 0 ? storeError : rc;
            dropReceived(r);
            continue;
        }
        r.placed = true;
        placedPath = mailDir + r.name;
    }
    int synced = placedPath.empty() ? 0 : msgStoreSyncDir(placedPath.c_str());
    std::vector<Received*> filed;
    for (Received& r : g.messages) {
        if (!r.placed) {
            continue;
        }
        if (synced != 0) {
            // Not yet safe on disk: the name is taken back and the message left on the server,
            // so the next pass files it once, not a second time beside this copy.
            std::string path = mailDir + r.name;
            reportFailure("   Unable to sync mail directory for %s : %s\n", path.c_str(),
                          std::strerror(synced));
            int undone = msgStoreUnplace(r.file, path.c_str());
            if (undone != 0) {
                reportFailure("   Unable to remove %s again : %s\n", path.c_str(),
                              std::strerror(undone));
            }
            storeError = synced;
            dropReceived(r);
            continue;
        }
        msgStoreClose(r.file);
        // The fields of the index line that come from the permanent name and the server.
        nameFiledEntry(*r.entry, r.name, settings.account.hostName);
        filed.push_back(&r);
    }
    completeGroup(pass, settings, uids, filed, g.deletesGo && !stopsHere);
    g = GroupInFlight{};
    noteStoreError(pass, storeError);
    if (stopBefore == kExitOk && pass.stop != kExitOk) {
        // Had the group been filed as it closed, the messages received since would have been
        // passed over: they stay on the server, as then.
        for (Received& r : pass.group) {
            dropReceived(r);
        }
        pass.group.clear();
    }
    breakRelease();
}

// Files the received messages of the group, which in lockstep is the one message just
// received, before it returns, with one sync for each kind of thing instead of one per
// message: their data, their names announced in the record's journal (closeGroup), their
// directory entries (finishGroup). A group still in flight is filed first.
void commitGroup(ReceivePass& pass, const ReceiveSettings& settings, UidPass& uids) {
    closeGroup(pass, settings, uids, false);
    finishGroup(pass, settings, uids, true);
}

// Returns 0, or the errno (reported) when the message's file cannot be made.
int openMessageFile(MsgStoreFile& file, const ReceiveSettings& settings) {
    if (msgStoreCreate(file, settings.account.mailDir)) {
        return 0;
    }
    int error = errno != 0 ? errno : EIO;
    reportFailure("   Unable to open temporary file %s for message\n",
                  (settings.account.mailDir + kInFlightName).c_str());
    return error;
}

// What message `number` needs: the record's answer, except that a message filed and kept on
// the server because its text kept ending short is left there, as the notes say.
UidAction actionFor(ReceivePass& pass, const ReceiveSettings& settings, const UidPass& uids,
                    std::int32_t number) {
    UidAction action = uidPassAction(uids, settings.keep, number, std::time(nullptr));
    if (action == UidAction::remove) {
        if (ShortText* kept = accountNotesKeptFiled(pass.notes, noteKey(uids, number))) {
            kept->seen = true;
            dbgTrace("Message %d was filed as %s with a text shorter than announced - kept on "
                     "the server\n",
                     number, kept->name.c_str());
            return UidAction::leave;
        }
    }
    return action;
}

// Asks for what the next messages need, as far as the window has room: first the DELEs of
// messages filed and safe, then RETRs. In lockstep one command, once nothing is awaited (the
// file of a RETR opened first, as a plain client does); pipelined, up to a window of commands
// in flight. A message filed in an earlier pass gets its DELE only.
void askForMessages(ReceivePass& pass, MsgStoreFile& file, const ReceiveSettings& settings,
                    const UidPass& uids) {
    if (pass.quitSent) {
        return;
    }
    // A DELE asked for is for a message filed safely: it goes out even after the pass was
    // stopped (the group filed before a stop gets its DELEs), but not while the dialogue is
    // being proven in step.
    // The last DELEs go as soon as the window has room for them all, without waiting for half
    // of it to be answered: the QUIT goes with them, and no batch comes after.
    bool delesGo = windowRefills(pass, false) ||
                   (pass.pipelined && nothingMoreToFetch(pass) &&
                    pass.delesInFlight + static_cast<int>(pass.deletes.size()) <= kDeleteWindow);
    while (delesGo && (pass.stop != kExitOk || !pass.resync) && windowHasRoom(pass, false) &&
           !pass.deletes.empty()) {
        sendCommand(pass, false, pass.deletes.front());
        pass.deletes.pop_front();
    }
    // The DELEs of messages filed before come in here too: with no RETR in flight, their
    // window's batches are kept.
    bool asksGo =
        windowRefills(pass, true) && (pass.retrsInFlight > 0 || windowRefills(pass, false));
    while (asksGo && pass.stop == kExitOk && !pass.resync && windowHasRoom(pass, true) &&
           windowHasRoom(pass, false) &&
           (settings.stopRequested == nullptr || !settings.stopRequested()) &&
           (!pass.refetch.empty() || pass.next <= pass.count)) {
        std::int32_t number = 0;
        if (!pass.refetch.empty()) {
            number = pass.refetch.front();
            pass.refetch.pop_front();
        } else {
            number = pass.next++;
            UidAction action = actionFor(pass, settings, uids, number);
            if (action == UidAction::fetch && newMailHeld(pass.held, number)) {
                continue;
            }
            if (action != UidAction::fetch) {
                dbgTrace("Message %d was filed before - %s\n", number,
                         action == UidAction::remove ? "deleting it" : "kept on the server");
                if (action == UidAction::remove) {
                    noteFiled(pass, number); // recorded as filed by an earlier pass
                    sendCommand(pass, false, number);
                }
                continue;
            }
        }
        if (!pass.pipelined) {
            dbgTrace("Retrieving message %d\n", number - 1);
        }
        if (!pass.pipelined) {
            noteStoreError(pass, openMessageFile(file, settings));
            if (pass.stop != kExitOk) {
                break;
            }
        }
        sendCommand(pass, true, number);
    }
}

// A text that ended short of the size its RETR answer announced: not filed as complete, not
// deleted; the next pass fetches it again. Met a second time with the same octets, the server
// keeps announcing a size it never sends: the text is filed as it came (`keep` set, `note`
// filled) and kept on the server. Met again after that (without unique ids, where the record
// cannot tell), it is passed over. Returns true when the caller files it.
bool judgeShortText(ReceivePass& pass, MsgStoreFile& file, const UidPass& uids, std::int32_t number,
                    const TextSize& size, ShortText& note) {
    ++pass.shortTexts;
    note = ShortText{noteKey(uids, number), size.announced, size.received, 0, "-", true};
    // The checksum of the text as stored, taken as it is written out.
    note.crc = msgStoreWriteOut(file) == 0 ? file.checksum : 0;
    ShortText* seen =
        accountNotesFindShort(pass.notes, note.key, size.announced, size.received, note.crc);
    bool same = seen != nullptr && seen->announced == size.announced &&
                seen->received == size.received && seen->crc == note.crc && note.crc != 0;
    if (same && seen->name != "-") {
        seen->seen = true;
        --pass.shortTexts;
        dbgTrace("Message %d was filed as %s with a text shorter than announced - kept on the "
                 "server\n",
                 number, seen->name.c_str());
        msgStoreClose(file);
        return false;
    }
    if (same) {
        return true;
    }
    accountNotesPutShort(pass.notes, note);
    reportFailure("   Message %d ended after %llu of the %llu octets the server announced - it "
                  "stays on the server and the next pass fetches it again\n",
                  number, static_cast<unsigned long long>(size.received),
                  static_cast<unsigned long long>(size.announced));
    msgStoreClose(file);
    return false;
}

// Reads the answer to RETR `number` and adds the message to the group to be filed. Returns kExitOk,
// the exit code of a transport failure, or kExitUnanswered when the status line never came while
// other commands were in flight (reported).
QuorbelExit takeMessage(LineConnection& conn, ReceivePass& pass, MsgStoreFile& file,
                        const ReceiveSettings& settings, UidPass& uids, std::int32_t number) {
    --pass.retrsInFlight;
    bool fileOpen = !pass.pipelined;
    int storeError = 0;
    bool passOver = pass.stop != kExitOk || pass.resync;
    if (pass.pipelined && !passOver) {
        dbgTrace("Retrieving message %d\n", number - 1);
        storeError = openMessageFile(file, settings);
        fileOpen = storeError == 0;
    }
    if (storeError != 0) {
        // The messages of the group already here are filed first, and get their DELEs.
        commitGroup(pass, settings, uids);
        noteStoreError(pass, storeError);
    }
    TextSize size;
    Fetched fetched =
        readRetrAnswer(conn, fileOpen && !passOver ? &file : nullptr, pass.progress, number, size);
    if (passOver && !pass.pipelined) {
        msgStoreClose(file);
    }
    if (fetched == Fetched::noAnswer || fetched == Fetched::failed) {
        pass.statusUnanswered = fetched == Fetched::noAnswer;
        return popFailureExit(conn);
    }
    if (fetched == Fetched::outOfStep) {
        stopOutOfStep(pass);
        return kExitOk;
    }
    if (!passOver && pass.stop != kExitOk) {
        // The pass stopped while the text came (filing the messages before it, so their
        // summaries precede its progress line, failed): it is passed over, as any text
        // received after a stop.
        msgStoreClose(file);
        pass.textJustRead = 0;
        return kExitOk;
    }
    // A text already known to be short is judged by its own rule below.
    pass.textJustRead = fetched == Fetched::stored ? number : 0;
    if (passOver || !fileOpen) {
        if (pass.resync && pass.stop == kExitOk) {
            pass.refetch.push_back(number);
        }
        return kExitOk;
    }
    if (fetched == Fetched::refused) {
        // A count that no RETR bears out is not believed for ever: the rest stays on the
        // server for the next pass.
        if (++pass.refusedInARow >= kRetrRefusalRun) {
            reportFailure("   %d RETR commands refused in a row - the other messages are left "
                          "on the server for the next pass\n",
                          pass.refusedInARow);
            stopPass(pass, kExitRetrRefusals);
        }
        return kExitOk;
    }
    pass.refusedInARow = 0;
    UidFiling filing{uids.active ? &uids : nullptr, number};
    bool dele = !uids.active || uidDeletesNewlyFiled(settings.keep);
    ShortText note;
    bool keptShort = false;
    if (fetched == Fetched::shortText) {
        // What follows may be the rest of this text: nothing more is believed until the
        // dialogue is proven in step.
        pass.resync = true;
        keptShort = judgeShortText(pass, file, uids, number, size, note);
        if (!keptShort) {
            return kExitOk;
        }
        dele = false;
    }
    // Filed with the rest of its group once the group is closed (receiveMessages); in
    // lockstep the group is this message alone, closed as soon as its text is in.
    IndexEntryPtr entry = prepareMessage(file, settings, filing);
    if (entry != nullptr) {
        pass.group.push_back(
            {std::move(file), std::move(entry), filing, dele, "", false, keptShort, note});
    }
    if (filing.copy == UidCopyAction::deleteNow) {
        noteFiled(pass, number); // the same text as a copy filed in this pass or before
        askForDelete(pass, number);
    }
    if (filing.storeError != 0) {
        commitGroup(pass, settings, uids);
        noteStoreError(pass, filing.storeError);
    }
    return kExitOk;
}

// The connection is gone: the messages of the open group, received whole, are still filed,
// but no DELE goes out any more. Returns `rc`.
QuorbelExit endOnTransportFailure(ReceivePass& pass, const ReceiveSettings& settings, UidPass& uids,
                                  QuorbelExit rc) {
    stopPass(pass, rc);
    commitGroup(pass, settings, uids);
    return rc;
}

// A wait for a status line ran out while other commands were in flight behind it: a server
// that lists PIPELINING but drops commands sent ahead. The account is noted to go one command
// at a time from the next pass on. Returns kExitUnanswered, or `rc` for any other
// failure.
QuorbelExit judgeUnanswered(LineConnection& conn, ReceivePass& pass, QuorbelExit rc,
                            std::size_t inFlight) {
    if (!pass.pipelined || !pass.statusUnanswered || !netTimedOut(conn.failure) || inFlight < 2) {
        return rc;
    }
    pass.notes.lockstep = true;
    pass.notes.changed = true;
    dbgTrace("Commands sent ahead went unanswered - the next pass sends one at a time\n");
    reportFailure("   The server did not answer commands sent ahead of its answers although it "
                  "lists PIPELINING - the next pass for this account sends one command at a "
                  "time\n");
    return kExitUnanswered;
}

// Reads the answer to a DELE. Returns kExitOk (a refusal reported and the pass stopped with
// 110), or the exit code of a transport failure.
QuorbelExit takeDeleteAnswer(LineConnection& conn, ReceivePass& pass, UidPass& uids,
                             std::int32_t number) {
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        pass.statusUnanswered = true;
        return popFailureExit(conn);
    }
    PopReplyKind kind = popReplyKind(reply);
    if (kind == PopReplyKind::other) {
        receiveReportOutOfStep(reply, ("DELE " + std::to_string(number)).c_str());
        stopOutOfStep(pass);
    } else if (kind == PopReplyKind::err) {
        reportFailure("   DELE command failed\n");
        stopPass(pass, kExitDele);
    } else if (!pass.deletesNotedAhead) {
        uidDeleteAccepted(uids, number);
    }
    pass.noteAheadRefused =
        pass.noteAheadRefused || (pass.deletesNotedAhead && kind != PopReplyKind::ok);
    pass.textJustRead = 0;
    return kExitOk;
}

// Pipelined, the QUIT goes with the last DELEs instead of a round trip after their answers:
// once every message was asked for, answered and filed, and no DELE waits for room. The
// journal first notes every DELE still in flight as accepted and puts that on disk, as it
// would before a QUIT sent after their answers; should the journal fail, the QUIT waits.
void sendQuitWithLastDeletes(ReceivePass& pass, const ReceiveSettings& settings, UidPass& uids) {
    if (!pass.pipelined || pass.deletesNotedAhead || settings.quitSent == nullptr ||
        !nothingMoreToFetch(pass) || !pass.deletes.empty() ||
        (pass.outgoing.empty() && pass.awaited.empty())) {
        return;
    }
    std::vector<std::int32_t> inFlight;
    for (const Awaited& a : pass.awaited) {
        inFlight.push_back(a.number); // DELEs alone: no RETR is in flight
    }
    pass.deletesNotedAhead = true;
    if (!uidDeletesAheadOfQuit(uids, inFlight)) {
        return;
    }
    pass.outgoing.emplace_back("quit");
    pass.quitSent = true;
    *settings.quitSent = true;
}

QuorbelExit receiveMessages(LineConnection& conn, const ReceiveSettings& settings,
                            ReceivePass& pass, UidPass& uids) {
    MsgStoreFile file;
    // A message slow enough for its progress line: the messages received before it are filed
    // first, so their summaries come before that line.
    pass.progress.beforeDraw = [&pass, &settings, &uids] { commitGroup(pass, settings, uids); };
    for (;;) {
        askForMessages(pass, file, settings, uids);
        sendQuitWithLastDeletes(pass, settings, uids);
        QuorbelExit sent = popSendLines(conn, pass.outgoing);
        pass.outgoing.clear();
        if (sent != kExitOk) {
            return endOnTransportFailure(pass, settings, uids, sent);
        }
        if (pass.awaited.empty()) {
            if (pass.inFlight.active) {
                // Its DELEs still go out before the pass ends.
                finishGroup(pass, settings, uids, true);
                continue;
            }
            if (pass.resync && pass.stop == kExitOk) {
                // Every answer of the window is in: the dialogue proven in step, the messages
                // passed over are asked for again, one command at a time from here on.
                QuorbelExit rc = receiveProveInStep(conn);
                if (rc == kExitOutOfStep) {
                    stopPass(pass, rc);
                } else if (rc != kExitOk) {
                    return endOnTransportFailure(pass, settings, uids, rc);
                }
                pass.resync = false;
                pass.pipelined = false;
                continue;
            }
            break;
        }
        std::size_t inFlight = pass.awaited.size();
        Awaited next = pass.awaited.front();
        pass.awaited.pop_front();
        pass.delesInFlight -= next.retr ? 0 : 1;
        QuorbelExit rc = next.retr ? takeMessage(conn, pass, file, settings, uids, next.number)
                                   : takeDeleteAnswer(conn, pass, uids, next.number);
        if (rc != kExitOk) {
            return endOnTransportFailure(pass, settings, uids,
                                         judgeUnanswered(conn, pass, rc, inFlight));
        }
        // A group is closed when it is full, when no more answers are on their way, or when
        // the pass stops; POP deletes nothing before QUIT, so a later DELE costs no safety.
        if (pass.group.size() >= kFolderSyncGroup || pass.retrsInFlight == 0 ||
            pass.stop != kExitOk) {
            // The window is filled again before the group's syncs, so the server sends the
            // next texts while the disk works; the group's DELEs still wait for its syncs.
            if (pass.pipelined && !pass.group.empty() && pass.stop == kExitOk) {
                askForMessages(pass, file, settings, uids);
                QuorbelExit refilled = popSendLines(conn, pass.outgoing);
                pass.outgoing.clear();
                if (refilled != kExitOk) {
                    return endOnTransportFailure(pass, settings, uids, refilled);
                }
            }
            // With more texts on their way, the group's syncs run while they are received and
            // written; it is filed once they are done, at the latest when the next group
            // closes. Otherwise there is nothing to do meanwhile: it is filed now.
            if (pass.pipelined && pass.stop == kExitOk && !pass.resync && pass.retrsInFlight > 0) {
                closeGroup(pass, settings, uids, true);
            } else {
                commitGroup(pass, settings, uids);
            }
        } else {
            // Between two answers: a group whose syncs are done is filed, so its DELEs go out
            // with the next commands.
            finishGroup(pass, settings, uids, false);
        }
    }
    if (pass.stop == kExitFiling) {
        reportFailure("   A message could not be filed in %s (%s) - it stays on the server and "
                      "the pass ends here; make room in the mail directory's file system (or "
                      "mend it) and receive again\n",
                      settings.account.mailDir.c_str(), std::strerror(pass.storeError));
    }
    if (pass.stop != kExitOk) {
        return pass.stop;
    }
    if (pass.indexLineLost) {
        reportFailure("   Index lines could not be written to %s - the messages are filed; "
                      "rebuild the index with brundel\n",
                      settings.account.indexFile.c_str());
        return kExitIndexWrite;
    }
    return pass.shortTexts > 0 ? kExitShortText : kExitOk;
}

// Whether the server takes commands ahead of its answers (RFC 2449): the URL forms asked CAPA
// at login; the bare form asks now, after login, and only when two messages or more need a
// command, so the dialogue of an empty, a one-message or an all-kept maildrop stays as it was.
// An account whose server left commands sent ahead unanswered goes one at a time.
QuorbelExit learnPipelining(LineConnection& conn, const ReceiveSettings& settings,
                            const UidPass& uids, ReceivePass& pass) {
    pass.pipelined = false;
    int needing = 0;
    std::time_t now = std::time(nullptr);
    for (std::int32_t number = 1; number <= pass.count && needing < 2; ++number) {
        needing += uidPassAction(uids, settings.keep, number, now) != UidAction::leave ? 1 : 0;
    }
    if (needing < 2) {
        return kExitOk;
    }
    if (pass.notes.lockstep) {
        dbgTrace("Commands are sent one at a time: this server left commands sent ahead "
                 "unanswered before\n");
        return kExitOk;
    }
    PopCapabilities caps = settings.capa.answer;
    if (!settings.capa.asked) {
        QuorbelExit rc = loginQueryCapabilities(conn, caps);
        if (rc != kExitOk) {
            return rc;
        }
    }
    pass.pipelined = caps.pipelining;
    dbgTrace("Commands are %s\n", pass.pipelined ? "pipelined" : "sent one at a time");
    return kExitOk;
}

} // namespace

QuorbelExit receiveMail(LineConnection& conn, const ReceiveSettings& settings) {
    ReceivePass pass;
    pass.progress.enabled = progressWanted();
    // The notes say whether this server left commands sent ahead unanswered before.
    accountNotesLoad(pass.notes, settings.account.mailDir, settings.account.server,
                     settings.account.user);
    AskedAhead ahead = askAhead(settings, pass.notes);
    std::uint64_t octets = 0;
    QuorbelExit rc = askMessageCount(conn, pass.count, octets, ahead, settings.check != nullptr);
    pass.retrWindow = receiveRetrWindow(pass.count, octets);
    pass.progress.count = pass.count;
    if (rc != kExitOk || settings.check != nullptr) {
        return rc != kExitOk ? rc
                             : newMailCheck(conn, settings.account, settings.keep, settings.maxSize,
                                            pass.count, *settings.check, ahead.uidl);
    }
    // The mail directory's lock is held: a hidden message file there is a killed receiver's.
    if (int stale = msgStoreReadFolder(settings.account.mailDir, pass.folder); stale > 0) {
        dbgTrace("Removed %d file(s) of messages a stopped receiver had in flight\n", stale);
    }
    UidPass uids;
    rc = uidPassBegin(conn, settings.account, settings.keep, pass.count, uids, ahead.uidl);
    if (rc == kExitOk) {
        rc = newMailHoldLarge(conn, settings.account, settings.keep, settings.maxSize, uids,
                              pass.count, pass.held, pass.notes, ahead.list);
    } else if (ahead.list && passEndsWithQuit(rc)) {
        // The LIST answer still on its way comes before the QUIT's.
        QuorbelExit dropped = receiveDropListing(conn, "LIST");
        rc = dropped != kExitOk ? dropped : rc;
    }
    if (rc == kExitOk) {
        rc = learnPipelining(conn, settings, uids, pass);
    }
    if (rc == kExitOk) {
        rc = receiveMessages(conn, settings, pass, uids);
    }
    // Every group is filed by now; the worker's thread ends here, before the journal closes.
    syncWorkerStop(pass.syncs);
    if (uids.deletesNoted && !pass.noteAheadRefused && settings.deletesNoted != nullptr) {
        *settings.deletesNoted = true;
    }
    uidPassEnd(uids);
    // Every message was looked at: notes of texts no longer met are dropped.
    bool complete = pass.stop == kExitOk && pass.next > pass.count && pass.refetch.empty();
    accountNotesSave(pass.notes, complete);
    return rc;
}
