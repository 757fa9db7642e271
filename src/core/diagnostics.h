// Diagnostics every layer uses. fatal and usage never return: they throw, and main turns
// the exception into the message line and the exit status. The program name and the
// verbosity are the run's.
#pragma once

#include <string>

// Thrown by fatal: exit status 2 after "progname: message".
struct FatalError {
    std::string message;
};

// Thrown by usage: exit status 1; text is everything after "progname: ".
struct UsageError {
    std::string text;
};

// What a message is, in the order of the C interface's bw_level.
enum MessageLevel { MESSAGE_NOTE, MESSAGE_WARNING, MESSAGE_OUTPUT, MESSAGE_REPORT, MESSAGE_ERROR };

// Where a run's messages go: without a function, to the standard streams as the program
// prints them (notes, warnings and errors after "progname: " with a newline on standard
// error, output on standard output, reports on standard error as they are).
struct MessageSink {
    void (*message)(void* user, int level, const char* kind, const char* text) = nullptr;
    void* user = nullptr;
};
// False when the standard output could not take output text.
bool emit(int level, const char* kind, const std::string& text);

[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "progname: message" on the standard error stream: tell always, notify only with -V.
void tell(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void notify(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void usage(const char* message);
// An effect's account of what it saw (stat, pred).
void report(const char* kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Ends an input's data at a fault of the file: the message is kept in ft->readfailure (the
// first one counts) and the run fails with it once the output is complete.
struct SoundFile;
void failread(SoundFile* ft, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The message every failed write of sample or header data ends with.
extern const char* const DISKSPACE_MESSAGE;
[[noreturn]] void fataldiskspace();
