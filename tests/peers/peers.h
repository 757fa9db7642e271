// What the peer-oracle tests share: whether a peer program is installed, and a command run
// in a scratch directory with its output dropped.
#pragma once

#include <string>

#include "support/support.h"

bool installed(const std::string& program);
inline bool haveffmpeg()
{
    return installed("ffmpeg");
}
// The command's exit status (as std::system gives it).
int shell(const ScratchDir& dir, const std::string& command);
