#include "core/owned.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

struct Owned {
    const void* owner;
    void* item;
    bool stream;
};

std::vector<Owned>& registry()
{
    static std::vector<Owned> items;
    return items;
}

void forget(void* item)
{
    auto& items = registry();
    auto it = std::find_if(items.begin(), items.end(), [item](const Owned& o) { return o.item == item; });
    if (it != items.end())
        items.erase(it);
}

}  // namespace

void* ownedalloc(const void* owner, std::size_t bytes)
{
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (p)
        registry().push_back({owner, p, false});
    return p;
}

void* ownedrealloc(void* p, std::size_t bytes)
{
    void* q = std::realloc(p, bytes ? bytes : 1);
    if (q) {
        for (Owned& o : registry()) {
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
    if (fp)
        registry().push_back({owner, fp, true});
    return fp;
}

int ownedclose(std::FILE* fp)
{
    forget(fp);
    return std::fclose(fp);
}

void releaseowned(const void* owner)
{
    auto& items = registry();
    for (auto it = items.begin(); it != items.end();) {
        if (it->owner == owner) {
            if (it->stream)
                std::fclose(static_cast<std::FILE*>(it->item));
            else
                std::free(it->item);
            it = items.erase(it);
        } else {
            ++it;
        }
    }
}
