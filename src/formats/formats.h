// The format rows with headers; the headerless rows live with the raw codec.
#pragma once

#include "core/sound.h"

extern const FormatHandler vocformat;
extern const FormatHandler auformat;
extern const FormatHandler aiffformat;
extern const FormatHandler svxformat;
extern const FormatHandler hcomformat;
extern const FormatHandler sfformat;
extern const FormatHandler sndtformat;
extern const FormatHandler sndrformat;
extern const FormatHandler wavformat;
