/*
 * Runs many conversions on several threads of one process and writes one JSON result line for each
 * job taken. runbatch reads the command line into Settings, opens a JobSource and lets its threads
 * loop in Batch::work, which takes a Pending, runs it through the caller's CommandRunner unless it
 * is skipped, and writes the result. Taking a job and writing a result have separate mutexes, so
 * lines come out as jobs end, not as they were listed. The source must be opened before the
 * threads start. A job that can't run still travels as a Pending, carrying its error.
 */
#include "driver/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "driver/cli.h"
#include "driver/json.h"
#include "driver/registry.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* BATCHUSAGE = "Usage: --batch [--threads N] [--skip-existing] [JOBS]\n"
                                   "       --batch-dir IN OUT --to TYPE [--threads N] [--skip-existing] [ARGS ...]\n";

// A job line longer than this is refused without being held whole.
constexpr std::size_t MAXLINE = 1 << 20;

struct Settings {
    bool dirmode = false;
    std::string jobs = "-";
    std::string indir;
    std::string outdir;
    std::string type;
    std::vector<std::string> args;
    // 0 stands for not given; readsettings replaces it, so the rest of the code sees at least 1.
    unsigned threads = 0;
    bool skipexisting = false;
};

// Thrown by refuse while the command line is read; runbatch catches it, prints the usage text and
// returns 1.
struct BatchUsage {
    std::string message;
};

[[noreturn]] void refuse(const std::string& message)
{
    throw BatchUsage{message};
}

// Both the table of handlers and each handler's list of names end at a null pointer. It serves the
// --to word and the suffixes of the files found, and gives nullptr when no name matches.
const FormatHandler* typenamed(const std::string& name)
{
    for (const FormatHandler* const* row = formattable; *row; ++row) {
        for (const char* const* n = (*row)->names; *n; ++n) {
            if (caselessequal(*n, name.c_str()))
                return *row;
        }
    }
    return nullptr;
}

Settings readsettings(int argc, char** argv)
{
    Settings s;
    // Reads argv[1] unchecked: isbatch must have said yes first.
    s.dirmode = std::strcmp(argv[1], "--batch-dir") == 0;
    int at = 2;
    if (s.dirmode) {
        if (argc < 4)
            refuse("--batch-dir needs the folder to read and the folder to write");
        s.indir = argv[2];
        s.outdir = argv[3];
        at = 4;
    }
    bool jobsgiven = false;
    for (; at < argc; ++at) {
        std::string w = argv[at];
        bool valued = w == "--threads" || w == "--to";
        // Checked here once, so that the ++at of the branches below stays inside argv.
        if (valued && at + 1 >= argc)
            refuse(w + " needs a value");
        if (w == "--threads") {
            std::string n = argv[++at];
            char* end = nullptr;
            errno = 0;
            unsigned long v = std::strtoul(n.c_str(), &end, 10);
            // strtoul alone would take leading blanks and a sign, and wrap "-1" to a huge number,
            // so the first character must be a digit. "8x" fails because end stops at the 'x'.
            if (n.empty() || n[0] < '0' || n[0] > '9' || *end != '\0' || errno == ERANGE || v < 1 || v > 4096)
                refuse("--threads needs a whole number from 1 to 4096, not '" + n + "'");
            s.threads = static_cast<unsigned>(v);
        } else if (w == "--to" && s.dirmode) {
            s.type = argv[++at];
            if (!typenamed(s.type))
                refuse("--to names no type: '" + s.type + "'");
        } else if (w == "--skip-existing") {
            s.skipexisting = true;
        } else if (s.dirmode) {
            // The first word that is not the batch's own starts ARGS and ends the scan: after
            // "--to TYPE", the words "-r 8000 --threads 2" all go to the jobs, and the batch's
            // thread count stays unset.
            s.args.assign(argv + at, argv + argc);
            break;
        } else if (w.rfind("--", 0) == 0 || jobsgiven) {
            refuse("unknown word '" + w + "'");
        } else {
            s.jobs = w;
            jobsgiven = true;
        }
    }
    if (s.dirmode && s.type.empty())
        refuse("--batch-dir needs --to TYPE, the type of the outputs");
    // hardware_concurrency may give 0 when the count is unknown, hence the floor of 1.
    if (s.threads == 0)
        s.threads = std::max(1u, std::thread::hardware_concurrency());
    return s;
}

struct Pending {
    long line = 0;  // of a job line, 0 in a folder's batch
    // False only for a job line that gave no job; its result then says "job":null. A folder that
    // can't be listed keeps true, so its path is still reported.
    bool readable = true;
    Job job;
    std::string error;  // why the job fails before it runs
};

bool hiddenname(const fs::path& p)
{
    return p.filename().string().rfind('.', 0) == 0;
}

// The jobs of a folder's tree, made as they are taken. A few folders are open at a time,
// each listed and sorted as it is opened, and their jobs are handed out in turn: runs at the
// same time then mostly make their files in different folders, each of which the kernel
// locks while a name in it is made. What is held is the folders open and the names of the
// folders still to visit, whatever the number of files.
class TreeWalk {
public:
    explicit TreeWalk(const Settings& s) : s_(s), opened_(std::max(4u, s.threads)) {}

    // Lists the top folder: the failure's message, or "".
    std::string start()
    {
        std::error_code ec;
        // Kept so that an output folder inside the input tree is not walked, which would take
        // finished outputs as new inputs. weakly_canonical also accepts a folder that does not
        // exist yet.
        outside_ = fs::weakly_canonical(s_.outdir, ec);
        folders_.push_back({s_.indir, s_.outdir});
        // Listing the top folder here makes an unreadable one end the batch with a message, before
        // any thread starts; folders further down fail as jobs instead.
        std::string error = openfolder();
        return error;
    }

    // Takes no lock itself: JobSource::next calls it with its mutex held. A folder without jobs
    // adds nothing to open_, so the loop goes on until enough folders are open or none is left to
    // visit.
    bool next(Pending& p)
    {
        while (open_.size() < opened_ && !folders_.empty()) {
            std::string error = openfolder();
            // The failed folder is already off the queue, so the next call goes on with the one
            // after it.
            if (!error.empty()) {
                p = Pending{};
                p.job.in = lastopened_.string();
                p.error = error;
                return true;
            }
        }
        if (open_.empty())
            return false;
        // turn_ may stand one past the last folder, and wraps here. Removing a used-up folder
        // leaves turn_ on the one that moved into its place: A with two jobs, B with one and C
        // with two give A1, B1, C1, A2, C2.
        turn_ %= open_.size();
        Folder& f = open_[turn_];
        p = std::move(f.jobs[f.taken++]);
        if (f.taken == f.jobs.size())
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(turn_));
        else
            ++turn_;
        return true;
    }

private:
    struct Folder {
        std::vector<Pending> jobs;
        std::size_t taken = 0;
    };

    // Lists the next folder to visit: its subfolders go first among those still to visit, in
    // order, and its files whose suffix names a type become jobs, in order; of two that would
    // make one output, the second fails.
    std::string openfolder()
    {
        // The pair is copied out before pop_front destroys it; folders_ must not be empty.
        auto [in, out] = folders_.front();
        folders_.pop_front();
        lastopened_ = in;
        std::error_code ec;
        fs::directory_iterator it(in, ec);
        std::vector<fs::path> subfolders;
        std::vector<fs::path> files;
        // The error_code forms report a failed read without throwing, since an exception leaving a
        // worker thread would end the process.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            std::error_code kind;
            if (hiddenname(p))
                continue;
            if (it->is_directory(kind)) {
                if (fs::weakly_canonical(p, kind) != outside_)
                    subfolders.push_back(p);
                continue;
            }
            std::string suffix = p.extension().string();
            if (it->is_regular_file(kind) && suffix.size() > 1 && typenamed(suffix.substr(1)))
                files.push_back(p);
        }
        // A listing that fails part way gives up the whole folder: neither its files nor its
        // subfolders are queued.
        if (ec)
            return "Can't read folder '" + in.string() + "': " + ec.message();
        std::sort(subfolders.begin(), subfolders.end());
        // Pushed in reverse, so that a, b, c end up at the front as a, b, c.
        for (auto f = subfolders.rbegin(); f != subfolders.rend(); ++f)
            folders_.push_front({*f, out / f->filename()});
        std::sort(files.begin(), files.end());
        Folder folder;
        // One set per folder is enough, as output folders mirror the input ones. With --to au,
        // a.aiff and a.wav both make a.au; sorting makes a.wav the one that fails.
        std::set<std::string> outputs;
        for (const fs::path& p : files) {
            Pending job;
            job.job.in = p.string();
            job.job.out = (out / p.filename()).replace_extension(s_.type).string();
            job.job.args = s_.args;
            if (!outputs.insert(job.job.out).second)
                job.error = "Another file of the batch is converted to '" + job.job.out + "'";
            folder.jobs.push_back(std::move(job));
        }
        // next relies on each open folder having a job left to take.
        if (!folder.jobs.empty())
            open_.push_back(std::move(folder));
        return "";
    }

    const Settings& s_;
    std::size_t opened_;
    fs::path outside_;
    std::deque<std::pair<fs::path, fs::path>> folders_;  // to visit: each one and its output folder
    std::vector<Folder> open_;
    std::size_t turn_ = 0;
    fs::path lastopened_;
};

// Hands the jobs out, one at a time, to the threads.
class JobSource {
public:
    explicit JobSource(const Settings& s) : s_(s), walk_(s) {}
    ~JobSource()
    {
        if (fp_ && fp_ != stdin)
            std::fclose(fp_);
    }
    JobSource(const JobSource&) = delete;
    JobSource& operator=(const JobSource&) = delete;

    // Opens the job file, or walks the folder; gives the failure's message, or "".
    std::string open()
    {
        if (s_.dirmode)
            return walk_.start();
        fp_ = s_.jobs == "-" ? stdin : std::fopen(s_.jobs.c_str(), "rb");
        if (!fp_)
            return "Can't open the job file '" + s_.jobs + "': " + std::strerror(errno);
        return "";
    }

    bool next(Pending& p)
    {
        // Guards the walk, the file position and the line count together; folders are listed and
        // lines parsed while it is held.
        std::lock_guard<std::mutex> lock(m_);
        if (s_.dirmode)
            return walk_.next(p);
        for (;;) {
            std::string line;
            bool toolong = false;
            if (!readline(line, toolong))
                return false;
            ++lineno_;
            if (!toolong && line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            // Workers reuse one Pending, so the last job's error must be cleared.
            p = Pending{};
            p.line = lineno_;
            if (toolong)
                p.error = "a job line is at most " + std::to_string(MAXLINE) + " bytes";
            else if (!parsejob(line, p.job, p.error))
                p.error = "job line " + std::to_string(lineno_) + ": " + p.error;
            p.readable = p.error.empty();
            return true;
        }
    }

    // The job file's read error, once every line is taken.
    std::string readerror() const
    {
        if (fp_ && std::ferror(fp_))
            return "Error reading the job file '" + s_.jobs + "'";
        return "";
    }

private:
    // False only at the end of input before any character, so a last line without a newline still
    // counts. A line too long is read through to its newline, or its tail would pass for the next
    // job.
    bool readline(std::string& line, bool& toolong)
    {
        int c = std::getc(fp_);
        if (c == EOF)
            return false;
        for (; c != EOF && c != '\n'; c = std::getc(fp_)) {
            if (line.size() < MAXLINE)
                line += static_cast<char>(c);
            else
                toolong = true;
        }
        return true;
    }

    const Settings& s_;
    std::mutex m_;
    std::FILE* fp_ = nullptr;
    long lineno_ = 0;
    TreeWalk walk_;
};

// A name that begins with '-' is read as a name, not as an option.
std::string asname(const std::string& name)
{
    // "-x.wav" becomes "./-x.wav", the same file. An empty name passes unchanged, as its [0] is
    // the null character.
    return name[0] == '-' ? "./" + name : name;
}

std::vector<std::string> commandline(const char* progname, const Job& job)
{
    std::vector<std::string> argv{progname};
    argv.insert(argv.end(), job.inargs.begin(), job.inargs.end());
    argv.push_back(asname(job.in));
    std::vector<char*> words;
    for (const std::string& w : job.args)
        words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    // Splits args where the output's name belongs: "-r 8000 EFFECT 2" gives 2, so the command
    // reads IN -r 8000 OUT EFFECT 2. The scan only reads the words, which makes the const_cast
    // harmless.
    int options = fileoptionwords(static_cast<int>(job.args.size()), words.data());
    argv.insert(argv.end(), job.args.begin(), job.args.begin() + options);
    argv.push_back(asname(job.out));
    argv.insert(argv.end(), job.args.begin() + options, job.args.end());
    return argv;
}

// What stands in the way of a job before it runs: its reason, or "".
std::string refusal(const Job& job)
{
    if (job.in == "-" || job.out == "-")
        return "A batch job reads and writes named files, not '-'";
    fs::path folder = fs::path(job.out).parent_path();
    std::error_code ec;
    // create_directories gives false without an error when another thread made the folder after
    // the check, so only false with ec set is a failure.
    if (!folder.empty() && !fs::is_directory(folder, ec) && !fs::create_directories(folder, ec) && ec)
        return "Can't make folder '" + folder.string() + "': " + ec.message();
    return "";
}

// One object shared by all the threads: the two flags are atomic, writes to out_ go under m_, and
// the other members stay as constructed.
class Batch {
public:
    Batch(const Settings& s, JobSource& source, CommandRunner runner, std::FILE* out, const char* progname)
        : s_(s), source_(source), runner_(runner), out_(out), progname_(progname)
    {}

    void work()
    {
        Pending p;
        // stopped_ is tested first, so no further job is taken once results can't be written; runs
        // already going on still finish.
        while (!stopped_ && source_.next(p)) {
            RunReport report;
            // A job with an error is not skipped even if its output exists, so the second of two
            // files with one output is reported as failed.
            bool skipped = p.readable && p.error.empty() && s_.skipexisting && existing(p.job.out);
            if (!skipped)
                runjob(p, report);
            if (report.status != 0)
                failed_ = true;
            result(p, report, skipped);
        }
    }

    bool failed() const { return failed_ || stopped_; }
    void fail() { failed_ = true; }

private:
    static bool existing(const std::string& name)
    {
        struct stat st {};
        // lstat does not follow links, so a dangling link counts as an existing output.
        return lstat(name.c_str(), &st) == 0;
    }

    void runjob(const Pending& p, RunReport& report)
    {
        std::string error = p.error.empty() ? refusal(p.job) : p.error;
        if (!error.empty()) {
            report.status = 2;
            report.message = error;
            return;
        }
        report.status = runner_(commandline(progname_, p.job), report);
    }

    void result(const Pending& p, const RunReport& report, bool skipped)
    {
        std::string extra = "\"job\":" + (p.readable ? jobjson(p.job) : std::string("null"));
        if (!s_.dirmode)
            extra += ",\"line\":" + std::to_string(p.line);
        if (skipped)
            extra += ",\"skipped\":true";
        std::string line = reportjson(report, extra) + "\n";
        std::lock_guard<std::mutex> lock(m_);
        // Each line is built beforehand and written and flushed under the lock, so lines never mix
        // and a reader gets each one as its job ends.
        if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0)
            stopped_ = true;
    }

    const Settings& s_;
    JobSource& source_;
    CommandRunner runner_;
    std::FILE* out_;
    const char* progname_;
    std::mutex m_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace

bool isbatch(int argc, char** argv)
{
    return argc > 1 && (std::strcmp(argv[1], "--batch") == 0 || std::strcmp(argv[1], "--batch-dir") == 0);
}

int runbatch(int argc, char** argv, CommandRunner runner, std::FILE* out, std::FILE* err)
{
    const char* progname = argv[0] && *argv[0] ? argv[0] : "brindlewhistle";
    Settings s;
    try {
        s = readsettings(argc, argv);
    } catch (const BatchUsage& u) {
        std::fprintf(err, "%s: %sFailed at: %s\n", progname, BATCHUSAGE, u.message.c_str());
        return 1;
    }
    JobSource source(s);
    std::string opened = source.open();
    if (!opened.empty()) {
        std::fprintf(err, "%s: %s\n", progname, opened.c_str());
        return 2;
    }
    Batch batch(s, source, runner, out, progname);
    std::vector<std::thread> threads;
    try {
        // Starts at 1 because the calling thread works too: --threads 4 makes three more.
        for (unsigned i = 1; i < s.threads; ++i)
            threads.emplace_back([&batch] { batch.work(); });
    } catch (const std::system_error&) {
        // Where no more threads can be made (or none: a WebAssembly build), fewer do the work.
    }
    batch.work();
    // Threads made before a failed creation are running and are joined here too; destroying a
    // joinable thread would end the process.
    for (std::thread& t : threads)
        t.join();
    // Reads the stream without the lock, so it must come after the joins.
    std::string readerror = source.readerror();
    if (!readerror.empty()) {
        std::fprintf(err, "%s: %s\n", progname, readerror.c_str());
        batch.fail();
    }
    return batch.failed() ? 2 : 0;
}
