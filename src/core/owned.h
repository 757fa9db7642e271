// Heap memory and streams that a handler keeps beyond its priv area, recorded with the
// record that owns them. A run that ends through fatal leaves them to the process exit;
// in-process callers (the tests, the fuzz targets) release them with releaseowned.
#pragma once

#include <cstddef>
#include <cstdio>

// Zero-filled memory, or null when it cannot be had.
void* ownedalloc(const void* owner, std::size_t bytes);
void* ownedrealloc(void* p, std::size_t bytes);
void ownedfree(void* p);

// Takes a stream into the owner's keeping (null passes through); ownedclose closes it.
std::FILE* ownedfile(const void* owner, std::FILE* fp);
int ownedclose(std::FILE* fp);

void releaseowned(const void* owner);
