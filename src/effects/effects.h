// The effect rows, in the order of the effect table.
#pragma once

#include "core/sound.h"

extern const EffectHandler copyeffect;
extern const EffectHandler avgeffect;
extern const EffectHandler predeffect;
extern const EffectHandler stateffect;
extern const EffectHandler vibroeffect;
extern const EffectHandler echoeffect;
extern const EffectHandler bandeffect;
extern const EffectHandler lowpeffect;
extern const EffectHandler rateeffect;
extern const EffectHandler resampleeffect;
// After begin: the widest of resample's loops the run may take (1 portable, 2 AVX2, 3 AVX-512,
// each falling back to the next the host has), for tests that compare their bytes.
void resamplewidest(EffectState* e, int widest);
