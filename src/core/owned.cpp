#include "core/owned.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/diagnostics.h"
#include "core/run.h"

namespace {

std::vector<OwnedItem>& registry()
{
    return thisrun.owned.items;
}

void forget(void* item)
{
    auto& items = registry();
    auto it = std::find_if(items.begin(), items.end(), [item](const OwnedItem& o) { return o.item == item; });
    if (it != items.end())
        items.erase(it);
}

void dispose(const OwnedItem& o)
{
    if (o.stream)
        std::fclose(static_cast<std::FILE*>(o.item));
    else
        std::free(o.item);
}

}  // namespace

OwnedList::OwnedList(OwnedList&& other) noexcept : items(std::exchange(other.items, {})) {}

OwnedList& OwnedList::operator=(OwnedList&& other) noexcept
{
    if (this != &other) {
        releaseall();
        items = std::exchange(other.items, {});
    }
    return *this;
}

OwnedList::~OwnedList()
{
    releaseall();
}

void OwnedList::release(const void* owner)
{
    for (auto it = items.begin(); it != items.end();) {
        if (it->owner == owner) {
            dispose(*it);
            it = items.erase(it);
        } else {
            ++it;
        }
    }
}

void OwnedList::releaseall()
{
    for (const OwnedItem& o : items)
        dispose(o);
    items.clear();
}

const char* temporarydirectory()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

std::FILE* maketemporary()
{
    std::string name = std::string(temporarydirectory()) + "/brindlewhistle.XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
        return nullptr;
    unlink(name.c_str());
    std::FILE* fp = fdopen(fd, "w+b");
    if (!fp) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

std::FILE* (*opentemporary)() = maketemporary;

std::FILE* ownedtemporary(const void* owner, const char* what)
{
    std::FILE* fp = ownedfile(owner, opentemporary());
    if (!fp)
        fatal("Can't open temporary file for %s in '%s': %s", what, temporarydirectory(), std::strerror(errno));
    return fp;
}

void writetemporary(std::FILE* fp, const void* data, std::size_t len, const char* what)
{
    if (len != 0 && std::fwrite(data, 1, len, fp) != len)
        fatal("Can't write temporary file for %s in '%s': %s", what, temporarydirectory(), std::strerror(errno));
}

void rewindtemporary(std::FILE* fp, const char* what)
{
    if (std::fflush(fp) != 0 || std::ferror(fp))
        fatal("Can't write temporary file for %s in '%s': %s", what, temporarydirectory(), std::strerror(errno));
    if (std::fseek(fp, 0, SEEK_SET) != 0)
        fatal("Can't rewind temporary file for %s in '%s': %s", what, temporarydirectory(), std::strerror(errno));
}

void* ownedalloc(const void* owner, std::size_t bytes)
{
    // Room in the list first: a push_back that throws after the allocation would leak it.
    registry().reserve(registry().size() + 1);
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (p)
        registry().push_back({owner, p, false});
    return p;
}

void* ownedrealloc(void* p, std::size_t bytes)
{
    void* q = std::realloc(p, bytes ? bytes : 1);
    if (q) {
        for (OwnedItem& o : registry()) {
            if (o.item == p)
                o.item = q;
        }
    }
    return q;
}

void ownedfree(void* p)
{
    if (!p)
        return;
    forget(p);
    std::free(p);
}

std::FILE* ownedfile(const void* owner, std::FILE* fp)
{
    if (!fp)
        return fp;
    try {
        registry().push_back({owner, fp, true});
    } catch (...) {
        std::fclose(fp);
        throw;
    }
    return fp;
}

int ownedclose(std::FILE* fp)
{
    forget(fp);
    return std::fclose(fp);
}

int closeowned(std::FILE* fp)
{
    auto& items = registry();
    bool owned = std::any_of(items.begin(), items.end(), [fp](const OwnedItem& o) { return o.item == fp; });
    return owned ? ownedclose(fp) : 0;
}

void releaseowned(const void* owner)
{
    thisrun.owned.release(owner);
}
