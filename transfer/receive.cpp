// transfer/receive.cpp — placeholder until the receiving steps land.
#include "transfer/receive.h"

void receiveMail(PopConnection&, const ReceivePaths&) {}
