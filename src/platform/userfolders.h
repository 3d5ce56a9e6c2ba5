// platform/userfolders.h — the user's own folders as every program finds them: the home folder
// and the folder of settings (the XDG base directory), whichever thread asks.
#pragma once

#include <string>

// $HOME when it is an absolute path, else the home folder of the user's entry; empty when
// neither gives one.
std::string userHomeFolder();

// $XDG_CONFIG_HOME when it is an absolute path, else ".config" in the home folder; empty when
// there is no home folder.
std::string userConfigFolder();
