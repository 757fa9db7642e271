/* brindlewhistle: exact reading, writing and conversion of digitised sound files.
 *
 * C99. Every handle belongs to one thread at a time; different handles and different
 * conversions may run in different threads at once. Nothing here writes to the standard
 * streams, exits, or lets an exception out: failures are values, with the message the
 * program prints for them. */
#ifndef BRINDLEWHISTLE_H
#define BRINDLEWHISTLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BW_VERSION_MAJOR 1
#define BW_VERSION_MINOR 0
#define BW_VERSION_PATCH 0
#define BW_VERSION ((BW_VERSION_MAJOR << 16) | (BW_VERSION_MINOR << 8) | BW_VERSION_PATCH)

/* The linked library's version, as BW_VERSION, and as text ("1.0.0"). */
unsigned bw_version(void);
const char* bw_version_string(void);

/* Results. The program's exit status is 1 for BW_ERR_USAGE, 2 for every other failure. */
typedef enum bw_status {
    BW_OK = 0,
    BW_ERR_USAGE = 1,   /* a command line bw_convert cannot read */
    BW_ERR_FORMAT = 2,  /* not a file of its type, or it holds what cannot be read or written */
    BW_ERR_PARAMS = 3,  /* a rate, size, style, channel count or effect argument refused */
    BW_ERR_IO = 4,      /* open, read, write or seek failed; a full disk */
    BW_ERR_MEMORY = 5,
    BW_ERR_STATE = 6    /* not a call this handle takes (reading a writer, seeking a pipe) */
} bw_status;

/* Stored units and encodings: the program's -b -w -3 -l -f -d and -u -s -U -A -I -M. */
enum {
    BW_SIZE_BYTES = 1,
    BW_SIZE_SHORTS = 2,
    BW_SIZE_24BIT = 3,
    BW_SIZE_LONGS = 4,
    BW_SIZE_FLOATS = 5,
    BW_SIZE_DOUBLES = 6
};
enum {
    BW_STYLE_UNSIGNED = 1,
    BW_STYLE_SIGNED = 2,
    BW_STYLE_ULAW = 3,
    BW_STYLE_ALAW = 4,
    BW_STYLE_IMA_ADPCM = 5,
    BW_STYLE_MS_ADPCM = 6
};

/* Messages. A note is what -V shows; a warning is shown always; output is text the program
 * writes to standard output (a description, --help); report is an effect's account (stat);
 * error is the message a failed bw_convert ends with. kind is a short stable word ("note",
 * "clipped", "narrowed", "resampled", "error", "usage", ...). Notes, warnings and errors come
 * without the program's name and, except a usage text, without the newline the program adds;
 * output, report and usage texts come exactly as the program writes them. */
typedef enum bw_level { BW_NOTE = 0, BW_WARNING = 1, BW_OUTPUT = 2, BW_REPORT = 3, BW_ERROR = 4 } bw_level;
typedef void (*bw_message_fn)(void* user, bw_level level, const char* kind, const char* text);

/* A caller's stream. read and write return the bytes moved, 0 at the end of the input, -1 on
 * failure; seek (whence as SEEK_SET, SEEK_CUR, SEEK_END) returns 0 or -1 and may be NULL for a
 * stream that cannot seek; tell returns the position or -1 and may be NULL where seek is. A
 * reader needs read, a writer write. */
typedef struct bw_io {
    int64_t (*read)(void* handle, void* buffer, size_t bytes);
    int64_t (*write)(void* handle, const void* buffer, size_t bytes);
    int (*seek)(void* handle, int64_t offset, int whence);
    int64_t (*tell)(void* handle);
} bw_io;

/* How a file is opened. Zero (or NULL) leaves a field to the header, the suffix or the
 * program's defaults; set struct_size to sizeof(bw_options). For reading, type, rate, size,
 * style, channels and swap are the program's input options (a headerless file needs them);
 * for writing they are its output options, inherited from nothing. */
typedef struct bw_options {
    size_t struct_size;
    const char* type;  /* "wav", "aiff", "sw", ...; NULL: from the name's suffix */
    int32_t rate;
    int size;
    int style;
    int32_t channels;
    int swap;          /* 1: the opposite byte order of the type's own (-x) */
    bw_message_fn message;
    void* message_user;
    int verbose;       /* 1: notes come to message too */
} bw_options;

/* What a file holds. Set struct_size to sizeof(bw_info) before bw_get_info; the strings
 * belong to the handle and last until it is closed. */
typedef struct bw_info {
    size_t struct_size;
    const char* type;      /* the format's first name: "wav", "au", "hcom", ... */
    int size;              /* BW_SIZE_* of the stored unit */
    int style;             /* BW_STYLE_* */
    int32_t rate;
    int32_t channels;
    int64_t frames;        /* frames the header states, -1 where it states none */
    int unit_bytes;        /* bytes of one stored unit for bw_read_units, 0 where units are
                              coded in blocks (HCOM, ADPCM) and cannot be read as they are */
    int seekable;          /* 1 when bw_seek works */
    size_t text_count;     /* the header's texts and notes, as the description lists them */
    const char* const* texts;
} bw_info;

typedef struct bw_file bw_file;

/* Opening. Each sets *file to a handle even when it fails (NULL only when memory ran out),
 * so that bw_error_message can say why; close it with bw_close. A descriptor or caller's
 * stream is never closed by the library. */
bw_status bw_open_read(bw_file** file, const char* path, const bw_options* options);
bw_status bw_open_read_fd(bw_file** file, int fd, const bw_options* options);
bw_status bw_open_read_io(bw_file** file, const bw_io* io, void* handle, const bw_options* options);
bw_status bw_open_write(bw_file** file, const char* path, const bw_options* options);
bw_status bw_open_write_fd(bw_file** file, int fd, const bw_options* options);
bw_status bw_open_write_io(bw_file** file, const bw_io* io, void* handle, const bw_options* options);

/* The last failure on the handle and its message ("" while none). */
bw_status bw_error_code(const bw_file* file);
const char* bw_error_message(const bw_file* file);

bw_status bw_get_info(bw_file* file, bw_info* info);

/* Reading interleaved frames; *got is the frames stored, 0 at the end. bw_read gives the
 * 32-bit samples the program hands its effects; int16 is their top 16 bits; float and double
 * divide them by 2^31; units are the stored units as they are (unit_bytes each). A fault in
 * the file ends the data: the frames before it come first, then the call fails. */
bw_status bw_read(bw_file* file, int32_t* frames, size_t count, size_t* got);
bw_status bw_read_int16(bw_file* file, int16_t* frames, size_t count, size_t* got);
bw_status bw_read_float(bw_file* file, float* frames, size_t count, size_t* got);
bw_status bw_read_double(bw_file* file, double* frames, size_t count, size_t* got);
bw_status bw_read_units(bw_file* file, void* units, size_t count, size_t* got);

/* To a frame of a seekable input, and where reading stands. */
bw_status bw_seek(bw_file* file, int64_t frame);
int64_t bw_tell(const bw_file* file);

/* Writing interleaved frames, each value as the matching read gives it. */
bw_status bw_write(bw_file* file, const int32_t* frames, size_t count);
bw_status bw_write_int16(bw_file* file, const int16_t* frames, size_t count);
bw_status bw_write_float(bw_file* file, const float* frames, size_t count);
bw_status bw_write_double(bw_file* file, const double* frames, size_t count);

/* Ends reading, or settles a written file's header and puts it in place; frees the handle.
 * The status is the handle's last failure, or the close's own. NULL is taken. */
bw_status bw_close(bw_file* file);

/* One command line, as the program runs it: argv[0] is the program's name, the rest its words.
 * Messages (a failure's own message last, at BW_ERROR) go to message; "-" is the process's
 * standard input or output, neither closed nor rebuffered.
 * Returns the exit status: 0, 1 (usage) or 2. */
int bw_convert(int argc, const char* const* argv, bw_message_fn message, void* message_user);

#ifdef __cplusplus
}
#endif

#endif
