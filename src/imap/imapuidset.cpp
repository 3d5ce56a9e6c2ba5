// imap/imapuidset.cpp — writing UID sets and cutting long lists of UIDs into pieces.
#include "imap/imapuidset.h"

namespace {

// The set text of the run from `first` to `last`.
std::string runText(std::uint32_t first, std::uint32_t last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + ":" + std::to_string(last);
}

} // namespace

std::string imapUidSet(const std::vector<std::uint32_t>& uids) {
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) {
            ++j;
        }
        set += (set.empty() ? "" : ",") + runText(uids[i], uids[j]);
        i = j + 1;
    }
    return set;
}

std::vector<std::vector<std::uint32_t>> imapUidPieces(const std::vector<std::uint32_t>& uids,
                                                      const std::vector<std::uint64_t>& sizes,
                                                      std::size_t most, std::uint64_t octets,
                                                      std::size_t longest) {
    std::vector<std::vector<std::uint32_t>> pieces;
    std::vector<std::uint32_t> piece;
    std::uint64_t pieceOctets = 0;
    std::size_t setLength = 0; // of the piece's set text as it stands
    std::uint32_t runStart = 0;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        std::uint32_t uid = uids[i];
        std::uint64_t size = i < sizes.size() ? sizes[i] : 0;
        bool continues = !piece.empty() && piece.back() + 1 == uid;
        // The set's length with `uid`: a run's end written anew, or a new member after ",".
        std::size_t withIt = continues ? setLength - runText(runStart, piece.back()).size() +
                                             runText(runStart, uid).size()
                                       : setLength + (piece.empty() ? 0 : 1) +
                                             std::to_string(uid).size();
        bool full = piece.size() >= most || withIt > longest ||
                    (!sizes.empty() && pieceOctets + size > octets);
        if (!piece.empty() && full) {
            pieces.push_back(std::move(piece));
            piece.clear();
            pieceOctets = 0;
            continues = false;
            withIt = std::to_string(uid).size();
        }
        if (!continues) {
            runStart = uid;
        }
        setLength = withIt;
        piece.push_back(uid);
        pieceOctets += size;
    }
    if (!piece.empty()) {
        pieces.push_back(std::move(piece));
    }
    return pieces;
}
