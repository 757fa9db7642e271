// The two tables of handlers and the lookups by name.
#pragma once

#include "core/sound.h"

// Both tables end with a null entry.
extern const FormatHandler* const formattable[];
extern const EffectHandler* const effecttable[];

void findformat(SoundFile* f);
void findeffect(EffectState* e);
// The row of an effect's name, in any case; null when there is none.
const EffectHandler* effectnamed(const char* name);
bool caselessequal(const char* a, const char* b);

extern const char* const sizenames[8];
extern const char* const stylenames[7];
const char* sizename(int size);
const char* stylename(int style);
