// Diagnostics every layer uses. fatal and usage never return: they throw, with the class of
// the failure, and the run's entry point turns the exception into the message and the exit
// status. Every other message goes to the run's message function (core/context.h).
#pragma once

#include <string>

#include "brindlewhistle.h"
#include "core/context.h"

// Thrown by fatal: exit status 2, the message at BW_ERROR.
struct FatalError {
    bw_status code;
    std::string message;
};

// Thrown by usage: exit status 1; text is everything the program prints after "progname: ".
struct UsageError {
    std::string text;
};

[[noreturn]] void fatal(bw_status code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void usage(const char* message);

// A warning, shown always, with its stable kind ("narrowed", ...); a note, shown with -V.
// Either may be given a null context, which drops it.
void tell(Context* cx, const char* kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void notify(Context* cx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A note of a kind of its own: "clipped", "resampled".
void notifyas(Context* cx, const char* kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Text passed on as it is, at a level of its own: an effect's report, the description.
// Gives the message function's result.
int emit(Context* cx, bw_level level, const char* kind, const std::string& text);

// printf into a string.
std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text of an error number, as strerror gives it, from a buffer of the caller's.
std::string errortext(int error);

// Ends an input's data at a fault of the file: the message is kept in ft->readfailure (the
// first one counts) with its class, and the run fails with it once the output is complete.
struct SoundFile;
void failread(SoundFile* ft, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void failreadas(SoundFile* ft, bw_status code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The message every failed write of sample or header data ends with.
extern const char* const DISKSPACE_MESSAGE;
[[noreturn]] void fataldiskspace();
