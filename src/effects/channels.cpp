/*
 * Settles how many interleaved channels an effect works on and obtains memory sized by that count.
 * Too many channels or a failed allocation goes to fatal with the effect's name, not back to the
 * caller.
 */
#include "effects/channels.h"

#include "core/diagnostics.h"
#include "core/owned.h"

int effectchannels(const EffectState* e)
{
    int channels = e->inparams.channels;
    if (channels > MAXFRAME)
        fatal(BW_ERR_PARAMS, "The '%s' effect takes at most %d channels, not %d", e->handler->name, MAXFRAME, channels);
    return channels < 1 ? 1 : channels;
}

void* channelstate(const EffectState* e, std::size_t size, int channels)
{
    std::size_t bytes = size * static_cast<std::size_t>(channels);
    void* p = ownedalloc(e, bytes);
    if (!p)
        fatal(BW_ERR_MEMORY, "The '%s' effect cannot allocate %zu bytes for %d channels", e->handler->name, bytes,
              channels);
    return p;
}
