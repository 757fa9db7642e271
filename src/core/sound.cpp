/*
 * Supplies do-nothing table slots; flushnothing must still report zero samples stored.
 */
#include "core/sound.h"

void nothing(SoundFile*) {}
void nothing(EffectState*) {}

void flushnothing(EffectState*, Sample*, int* osamp)
{
    *osamp = 0;
}
