/* bwcopy IN OUT: what a sound file holds, then a copy of it in the type OUT's suffix names. */
#include <brindlewhistle.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    bw_file *in, *out;
    /* The count is tested first, so the open runs only with both names present; a failed open
       still sets in, whose message says why. */
    if (argc != 3 || bw_open_read(&in, argv[1], NULL) != BW_OK) {
        fprintf(stderr, "bwcopy: %s\n", argc != 3 ? "usage: bwcopy IN OUT" : bw_error_message(in));
        return 2;
    }
    bw_info info = {.struct_size = sizeof info};
    bw_get_info(in, &info);
    printf("%s: %s, %d Hz, %d channels, %lld frames stated\n", argv[1], info.type, (int)info.rate,
           (int)info.channels, (long long)info.frames);
    for (size_t i = 0; i < info.text_count; i++)
        printf("  %s\n", info.texts[i]);
    /* type stays NULL, so the suffix of argv[2] picks it. */
    bw_options o = {.struct_size = sizeof o, .rate = info.rate, .size = info.size, .style = info.style,
                    .channels = info.channels};
    bw_status status = bw_open_write(&out, argv[2], &o);
    int32_t frames[4096 * 8];
    /* room counts frames, not values: the 32768 values hold 16384 stereo frames. */
    size_t got = 0, room = sizeof frames / sizeof frames[0] / (size_t)info.channels;
    while (status == BW_OK && (status = bw_read(in, frames, room, &got)) == BW_OK && got > 0)
        status = bw_write(out, frames, got);
    /* The message belongs to a handle, so it is fetched and printed before either is closed. */
    const char* why = status != BW_OK ? bw_error_message(status == bw_error_code(in) ? in : out) : "";
    if (status != BW_OK)
        fprintf(stderr, "bwcopy: %s\n", why);
    /* Closing settles the output's header, so a copy has succeeded only once this returns BW_OK. */
    bw_status closed = bw_close(out);
    bw_close(in);
    if (status == BW_OK && closed != BW_OK)
        fprintf(stderr, "bwcopy: could not finish %s\n", argv[2]);
    return status == BW_OK && closed == BW_OK ? 0 : 2;
}
