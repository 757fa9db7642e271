/*
 * Both helpers go through std::system and drop all output, so a caller sees only the status.
 */
#include "peers/peers.h"

#include <cstdlib>

bool installed(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

int shell(const ScratchDir& dir, const std::string& command)
{
    return std::system(("cd '" + dir.dir() + "' && " + command + " >/dev/null 2>&1").c_str());
}
