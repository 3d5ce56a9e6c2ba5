// app/exitkind.h — which failures pass (a later pass may well succeed) and which last
// (the run ends with them): the one table a cycling receiver and its unit's lists follow.
#pragma once

#include "report/exitcodes.h"

#include <span>

enum class ExitKind {
    passing,   // network, server, time-out: reported, and the next pass comes as planned
    permanent, // login refused, certificate, files: the same pass would fail again
};

struct ExitKindRow {
    QuorbelExit code;
    ExitKind kind;
};

// Every exit code a receiver can end with (start-up and the authorize command included), each
// once, in ascending order.
std::span<const ExitKindRow> exitKindTable();

// The exit codes of sending only: a sender makes one pass, so each ends its run.
std::span<const QuorbelExit> exitKindSendOnly();

// The kind of `code` by the table; a code the table does not hold (none should) counts as
// permanent, so an unforeseen failure is never retried for ever.
ExitKind exitKindOf(QuorbelExit code);
