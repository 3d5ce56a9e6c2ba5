// receive/receivepass.h — one receiving pass as policy: which messages it asks for and how many
// at once, what it makes of each answer, which messages it files and deletes, and what stops it.
// The dialogue is the client's (pop/client.h), the filing of a group the store's
// (store/groupfiling.h); receive.cpp drives the pass, receivepass.cpp takes its answers.
#pragma once

#include "platform/syncworker.h"
#include "pop/client.h"
#include "receive/progressline.h"
#include "receive/receiveerror.h"
#include "receive/receivesettings.h"
#include "receive/receiveuid.h"
#include "store/accountnotes.h"
#include "store/groupfiling.h"
#include "store/msgstore.h"
#include "suitelimits.h"

#include <cstdint>
#include <deque>
#include <vector>

// The pass over the maildrop. Up to `retrWindow` RETRs and kDeleteWindow DELEs are in flight,
// as far as the client's window holds them (one command in all where the server does not
// pipeline: exactly the dialogue of a plain RFC 1939 client), and the answers are read in order
// (RFC 2449 section 6.6); DELEs go out for a group of messages once one folder sync has made all
// of them safe, each as their window has room, so commands never pile up unread on either side
// however many messages there are, and the DELEs of a group never hold back the RETRs that keep
// the link busy. The last DELEs take the QUIT with them where the window has room for it.
struct ReceivePass {
    PopClient* client = nullptr;
    const ReceiveSettings* settings = nullptr;
    UidPass* uids = nullptr;
    std::int32_t count = 0;
    int retrWindow = kPipelineWindow; // RETRs in flight at most (by the average size)
    std::int32_t next = 1;            // the next message to ask for
    std::deque<std::int32_t> refetch; // asked for again before `next`: passed over in a window
    std::deque<std::int32_t> deletes; // filed and safe: DELE as soon as the window has room
    int retrsInFlight = 0;
    int delesInFlight = 0;
    // QUIT went out with the last DELEs (their journal lines written first): nothing more is
    // asked, and the end of the pass reads its answer.
    bool quitAhead = false;
    // Every DELE still in flight was noted in the journal as accepted before its answer, for the
    // QUIT to go ahead; one of them refused then leaves the journal without its Q line.
    bool deletesNotedAhead = false;
    bool noteAheadRefused = false;
    std::vector<FilingMessage> group; // received, waiting to be filed together
    int refusedInARow = 0;
    bool indexLineLost = false;
    int storeError = 0; // errno of the first message that could not be filed: ends the pass
    int shortTexts = 0; // texts that ended short of their size (reported): the pass ends 207
    std::int32_t textJustRead = 0; // the message whose text the last answer read was, or 0
    AccountNotes notes;
    ProgressLine progress; // of a long message, on a terminal only
    MsgStoreFolder folder; // the names taken in the mail directory
    bool folderRead = false; // read once the pass has a message to file (readFolderOnce)
    // What stopped the pass early. From then on nothing more is asked, and nothing whose
    // answer is still on its way is taken as safe: the answers are read and passed over.
    ReceiveFailure stop = ReceiveFailure::none;
    std::vector<bool> held; // --max-size: by number, the messages left on the server
    // By number (filed[n - 1]): the messages whose own text was filed in this pass, or is
    // recorded as filed, or identical copies of those. A DELE goes out for these alone,
    // whatever went wrong before (sendCommand).
    std::vector<bool> filed;
    GroupFiling inFlight; // closed, its syncs under way: at most one group at a time
    // The file of the text awaited next when its RETR went out alone (a window of one): made
    // before the RETR, as a plain client does, so a mail directory that takes no file asks
    // nothing of the server.
    MsgStoreFile file;
    bool fileAhead = false;
    // Last, so it goes first: it waits for a sync still running on the files above.
    SyncWorker syncs;
};

void stopPass(ReceivePass& pass, ReceiveFailure why);

// A message could not be filed (a full disk, a failed write): it stays on the server, and the
// pass ends, as every later message would meet the same fault.
void noteStoreError(ReceivePass& pass, int error);

// The dialogue is in doubt: a text ended short, or an answer answered no command. While it is,
// nothing new is asked.
bool passProving(const ReceivePass& pass);

// Message `number` may be deleted from the server: its text is filed (or recorded as filed).
void noteFiled(ReceivePass& pass, std::int32_t number);
bool isFiled(const ReceivePass& pass, std::int32_t number);

// What message `number` needs: the record's answer, except that a message filed and kept on
// the server because its text kept ending short is left there, as the notes say.
UidAction actionFor(ReceivePass& pass, std::int32_t number);

// Returns 0, or the errno (reported) when a message's file cannot be made.
int openMessageFile(ReceivePass& pass, MsgStoreFile& file);

// Reads the names taken in the mail directory (and removes the files a stopped receiver left
// there in flight), once a pass, before the pass makes its first file there (openMessageFile):
// a pass that files nothing never reads a folder of 100 000 messages.
void readFolderOnce(ReceivePass& pass);

// The group of received messages filed: closed (their names announced and their syncs on their
// way, in the background with `background` while the next texts arrive), finished once synced
// (named, the folder synced, indexed, shown, noted in the record, their DELEs asked for; with
// `wait` waited for, else only when done), or both at once (commitGroup). There is one group in
// flight at a time: closing files the one before first.
void closeGroup(ReceivePass& pass, bool background);
void finishGroup(ReceivePass& pass, bool wait);
void commitGroup(ReceivePass& pass);

// Reads the answer to RETR `number`, the next to come, and adds the message to the group to be
// filed. Its file is made before its status line is read, unless it was made before the RETR
// went out. Returns false after a transport failure (the client's, said).
bool takeMessage(ReceivePass& pass, std::int32_t number);

// Judges the answer to DELE `number`: a refusal is reported and stops the pass (deleRefused).
void takeDeleteAnswer(ReceivePass& pass, const PopAnswer& answer, std::int32_t number);
