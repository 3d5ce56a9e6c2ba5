// app/allaccounts.h — every account of the accounts file served by one receiver, each on its own
// thread and schedule, and the listing of the accounts with their last passes.
//
// Each account's thread runs the run cycle of app/cycle.h, the cycle of a command line, with
// its own locks, record, token and back-off, so a slow or silent server holds up its own
// account alone. Every line an account prints is led by its name ("[work] ").
#pragma once

#include "app/accountsfile.h"
#include "app/startup.h"
#include "report/exitcodes.h"

// quorbel --all-accounts -r: starts every account of `file` (in file order, each as
// startupAccount makes it, with the options of `base.commandLineOptions`), then serves them all
// at once until each has ended: after its one pass, or for an account with `every` by a
// permanent failure or SIGTERM. An account whose start-up fails ends alone. Returns 0 when
// SIGTERM ended the run or every account succeeded, else the code of the first account in the
// file that did not. With --check: the first code that is neither 0 nor 1, else 0 when any
// account has new mail, else 1.
QuorbelExit allAccountsRun(QuorbelRun& base, AccountsFile& file);

// quorbel --accounts: one line for each account of `file` on standard output: its name, user and
// server, its schedule and the outcome and time of its last pass. Returns 0.
QuorbelExit accountsList(const AccountsFile& file);

// The line of `account` in the listing, without its line end, with `lastPass` as read (null:
// none yet). Pure, for tests.
struct LastPass;
std::string accountsListLine(const AccountSettings& account, const LastPass* lastPass);
