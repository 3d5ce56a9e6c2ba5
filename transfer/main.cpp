// transfer/main.cpp — the quorbel program: break handler, start-up, then the run cycle.
#include "platform/breaksignal.h"
#include "transfer/cycle.h"
#include "transfer/exitcodes.h"
#include "transfer/startup.h"

#include <cstdio>

int main(int argc, char** argv) {
    breakInstall("\r\nVorlane POP Interface Exiting (User Break).\r\n", kExitBreak);
    // A break ends the process without flushing the streams: line buffering keeps every
    // finished line (a summary line above all) out of reach of a break.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    QuorbelRun run;
    quorbelStartup(argc, argv, run);
    quorbelCycle(run);
}
