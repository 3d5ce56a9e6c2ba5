// transfer/send.cpp — placeholder until the sending step lands.
#include "transfer/send.h"

void sendMail(PopConnection&, TextIn&) {}
