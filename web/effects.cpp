// Prints the effect table with each effect's arguments as JSON: web/build.sh writes it into
// the page as effects.json, from which the page builds its effect picker.
#include <cstdio>

#include "driver/help.h"

int main()
{
    std::string json = effectdescription();
    return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
