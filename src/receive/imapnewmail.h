// receive/imapnewmail.h — what an IMAP pass would fetch, seen before anything is fetched:
// --check's count, and the messages --max-size leaves on the server, each named once.
#pragma once

#include "imap/imapclient.h"
#include "imap/imapmailbox.h"
#include "receive/imapsettings.h"
#include "receive/receiveerror.h"
#include "store/uidstate.h"

#include <cstdint>
#include <set>
#include <vector>

struct NewMailCount;

// --check over IMAP: the listed messages (of the mailbox whose UIDVALIDITY is `validity`) not
// in the record (read as it stands, an interrupted filing counted when its file is there
// whole), not flagged \Deleted by another client and not larger than --max-size, counted with
// their sizes into `out`. Nothing is fetched, changed or recorded. Returns no failure, or
// uidRecord (said) when the record cannot be read.
ReceiveError imapNewMailCheck(const ImapReceiveSettings& settings, std::uint32_t validity,
                             const std::vector<ImapListed>& listed, NewMailCount& out);

// --max-size, once the record is settled: the listed messages not filed and larger than the
// limit, in `held` by UID, each named to the user with its sender and subject (their header
// fields fetched, BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]) unless an earlier pass named it: the
// ids named before are kept in the file beside the record (newMailLargeFileName). Nothing when
// no limit is set. Returns no failure, or largeRecord (the file unusable, said); a failure of the
// session is left in client.failure.
ReceiveError imapHoldLarge(ImapClient& client, const ImapReceiveSettings& settings,
                          const UidState& record, std::uint32_t validity,
                          const std::vector<ImapListed>& listed, std::set<std::uint32_t>& held);
