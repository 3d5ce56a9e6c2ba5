// app/oauthmodule.h — the OAuth2 module quorbel-oauth.so: found beside the program, checked,
// and loaded the first time a pass needs OAuth2. The only file that loads code at run time.
#pragma once

#include "oauth/oauthentry.h"
#include "report/exitcodes.h"

// The module's table into `table`, loading the module on the first call (later calls give the
// same table). The module is looked for in one place only, lib/quorbel/quorbel-oauth.so beside
// the running program's folder (../lib/quorbel/ from its bin/, as the kernel names the program),
// never through the environment, the current folder or the loader's search path. It is refused
// when it is not a regular file, when anyone but root or the user owns it or its folder, or
// when group or others may write either of them. Returns kExitOk, or kExitOauthModule after the
// message that says what is missing and what to do.
QuorbelExit oauthModuleTable(const OauthModuleTable*& table);
