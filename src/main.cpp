// The program: one command line through the library's entry point, its messages on the
// standard streams, and the signals, which are the program's alone. An interrupt while the
// output stands under a temporary name removes that file and says the user's file was left
// as it was; a file-size limit fails a write, as a full disk does, instead of ending the
// process. The handler can only reach static storage: what it needs lives here, set up
// before it can run, and nothing of it is in the library.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "driver/batch.h"
#include "driver/cli.h"
#include "driver/output.h"
#include "driver/report.h"

namespace {

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The handler's: the temporary file to remove and the line to print, in fixed buffers, as
// nothing may be allocated there.
char interruptedtemp[MAXTEMPNAME];
volatile std::sig_atomic_t temparmed = 0;
char interruptedline[MAXTEMPNAME + 64];
std::size_t interruptedlength = 0;

extern "C" void oninterrupt(int sig)
{
    int error = errno;
    if (temparmed)
        unlink(interruptedtemp);
    ssize_t written = write(STDERR_FILENO, interruptedline, interruptedlength);
    (void)written;
    signal(sig, SIG_DFL);
    raise(sig);
    errno = error;
}

class SignalGuard final : public OutputGuard {
public:
    explicit SignalGuard(const char* progname) : progname_(progname) {}

    void watch(const char* name) override
    {
        int len = std::snprintf(interruptedline, sizeof interruptedline, "%s: Interrupted: '%s' left as it was\n",
                                progname_, name);
        interruptedlength = len < 0 ? 0 : std::min(static_cast<std::size_t>(len), sizeof interruptedline - 1);
        struct sigaction act {};
        act.sa_handler = oninterrupt;
        sigemptyset(&act.sa_mask);
        for (int sig : INTERRUPTS)
            sigaddset(&act.sa_mask, sig);
        for (std::size_t i = 0; i < std::size(INTERRUPTS); ++i)
            sigaction(INTERRUPTS[i], &act, &saved_[i]);
        watching_ = true;
    }
    void armed(const char* tempname) override
    {
        std::size_t len = std::min(std::strlen(tempname), sizeof interruptedtemp - 1);
        std::memcpy(interruptedtemp, tempname, len);
        interruptedtemp[len] = '\0';
        temparmed = 1;
    }
    void unwatch() override
    {
        temparmed = 0;
        if (!watching_)
            return;
        for (std::size_t i = 0; i < std::size(INTERRUPTS); ++i)
            sigaction(INTERRUPTS[i], &saved_[i], nullptr);
        watching_ = false;
    }
    void hold() override
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : INTERRUPTS)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &held_);
    }
    void release() override { sigprocmask(SIG_SETMASK, &held_, nullptr); }

private:
    const char* progname_;
    struct sigaction saved_[std::size(INTERRUPTS)]{};
    bool watching_ = false;
    sigset_t held_{};
};

// Notes, warnings and the failure as "progname: text"; the usage text after "progname: " as
// it is; reports on the standard error and texts on the standard output as they are.
int printmessage(void* user, bw_level level, const char* kind, const char* text)
{
    const char* progname = static_cast<const char*>(user);
    std::size_t len = std::strlen(text);
    switch (level) {
    case BW_OUTPUT:
        if (std::fwrite(text, 1, len, stdout) != len || std::fflush(stdout) != 0)
            return errno != 0 ? errno : EIO;
        return 0;
    case BW_REPORT: std::fputs(text, stderr); return 0;
    case BW_ERROR:
        if (std::strcmp(kind, "usage") == 0) {
            std::fprintf(stderr, "%s: %s", progname, text);
            return 0;
        }
        break;
    default: break;
    }
    std::fprintf(stderr, "%s: %s\n", progname, text);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // With no words at all (or an empty first one, which the kernel may supply) the name is our own.
    const char* progname = argc > 0 && argv[0] && *argv[0] ? argv[0] : "brindlewhistle";
    SignalGuard guard(progname);
    struct sigaction ignore {};
    struct sigaction savedfilesize {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    bool filesizeset = sigaction(SIGXFSZ, &ignore, &savedfilesize) == 0;
    RunHooks hooks;
    hooks.message = printmessage;
    hooks.user = const_cast<char*>(progname);
    hooks.guard = &guard;
    int status = 0;
#ifndef BW_PAGE
    if (isbatch(argc, argv)) {
        status = runbatch(argc, argv, runreported, stdout, stderr);
    } else if (argc > 1 && std::strcmp(argv[1], "--json") == 0) {
        // The words after --json, under the program's name.
        argv[1] = argv[0];
        status = runjson(argc - 1, argv + 1, hooks, stderr);
    } else {
        status = runcommand(argc, argv, hooks).status;
    }
#else
    // The page's module converts one file a call: batches, threads and JSON reports stay out of
    // its download.
    status = runcommand(argc, argv, hooks).status;
#endif
    guard.unwatch();
    // The page's worker runs main again and again in one instance.
    if (filesizeset)
        sigaction(SIGXFSZ, &savedfilesize, nullptr);
    return status;
}
