// brindlewhistle._brindlewhistle: the C interface as Python objects. A reader or writer holds
// one bw_file; samples move straight between the library and numpy's memory, and the GIL is
// released for every call into the library. Python file objects are reached through a bw_io
// table whose functions take the GIL back for their own calls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "brindlewhistle.h"
#include "driver/registry.h"
#include "driver/report.h"

namespace py = pybind11;

namespace {

// The exception classes by bw_status; set once when the module is made.
PyObject* errorclasses[BW_ERR_STATE + 1];

// A failure of the library: its code and message, raised as the matching class.
struct Failure {
    bw_status code;
    std::string message;
    py::object cause;
};

[[noreturn]] void fail(bw_status code, std::string message, py::object cause = py::object())
{
    throw Failure{code, std::move(message), std::move(cause)};
}

void raisefailure(const Failure& f)
{
    PyObject* cls = errorclasses[f.code >= BW_ERR_USAGE && f.code <= BW_ERR_STATE ? f.code : 0];
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(f.message.data(), static_cast<Py_ssize_t>(f.message.size()), "surrogateescape"));
    if (!text)
        throw py::error_already_set();
    py::object exc = py::reinterpret_borrow<py::object>(cls)(text);
    exc.attr("code") = static_cast<int>(f.code);
    exc.attr("message") = text;
    if (f.cause)
        PyException_SetCause(exc.ptr(), f.cause.inc_ref().ptr());
    PyErr_SetObject(cls, exc.ptr());
}

// Where a reader's bytes come from or a writer's go: a path, a descriptor, memory, or a
// Python file object. It lives as long as its handle, which points at it.
struct Stream {
    py::object keep;  // the bytes or the file object
    Py_buffer memory{};
    bool hasmemory = false;
    int64_t at = 0;
    py::object pending;  // what a Python call in a callback raised

    ~Stream()
    {
        if (hasmemory) {
            py::gil_scoped_acquire gil;
            PyBuffer_Release(&memory);
        }
    }

    // Keeps the exception a callback's Python call raised, for the failure it causes.
    void hold(py::error_already_set& e)
    {
        if (!pending)
            pending = e.value();
        e.restore();
        PyErr_Clear();
    }

    // The same for what the binding itself threw (an answer of the wrong type).
    void hold(const std::exception& e)
    {
        if (!pending)
            pending = py::reinterpret_borrow<py::object>(PyExc_TypeError)(e.what());
    }
};

// Calls a Python method with a view of the library's buffer, which is let go of after, so
// that a stream that kept it would fail when it used it rather than reach freed memory.
py::object withview(const py::object& stream, const char* method, py::memoryview view)
{
    py::object r;
    try {
        r = stream.attr(method)(view);
    } catch (...) {
        view.attr("release")();
        throw;
    }
    view.attr("release")();
    return r;
}

int64_t memread(void* handle, void* buffer, size_t bytes)
{
    auto* s = static_cast<Stream*>(handle);
    int64_t left = s->memory.len - s->at;
    int64_t n = static_cast<int64_t>(bytes) < left ? static_cast<int64_t>(bytes) : left;
    if (n > 0)
        std::memcpy(buffer, static_cast<const char*>(s->memory.buf) + s->at, static_cast<size_t>(n));
    s->at += n;
    return n;
}

int memseek(void* handle, int64_t offset, int whence)
{
    auto* s = static_cast<Stream*>(handle);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->at : s->memory.len;
    if (offset < -base || offset > INT64_MAX - base)
        return -1;
    s->at = base + offset;
    return 0;
}

int64_t memtell(void* handle)
{
    return static_cast<Stream*>(handle)->at;
}

const bw_io memoryio = {memread, nullptr, memseek, memtell};

// Runs a callback's Python calls under the GIL; what they raise is held for the failure it
// causes, and the callback answers failed.
template <class Body>
auto aspython(Stream* s, decltype(std::declval<Body>()()) failed, Body&& body)
{
    py::gil_scoped_acquire gil;
    try {
        return body();
    } catch (py::error_already_set& e) {
        s->hold(e);
    } catch (const std::exception& e) {
        s->hold(e);
    }
    return failed;
}

// A Python file object. readinto fills the library's buffer in place; a stream without it
// is read with read(). A short read is not the end: only an empty one is. The bytes before a
// failure count; the next call fails.
int64_t pyread(void* handle, void* buffer, size_t bytes)
{
    auto* s = static_cast<Stream*>(handle);
    size_t done = 0;
    int64_t r = aspython(s, int64_t{-1}, [&] {
        bool into = py::hasattr(s->keep, "readinto");
        while (done < bytes) {
            size_t want = bytes - done;
            py::object r;
            if (into) {
                r = withview(s->keep, "readinto",
                             py::memoryview::from_memory(static_cast<char*>(buffer) + done,
                                                         static_cast<py::ssize_t>(want), false));
            } else {
                py::object data = s->keep.attr("read")(want);
                py::buffer_info b = py::buffer(data).request();
                size_t n = std::min(static_cast<size_t>(b.size * b.itemsize), want);
                std::memcpy(static_cast<char*>(buffer) + done, b.ptr, n);
                r = py::int_(n);
            }
            if (r.is_none())
                break;
            auto n = r.cast<py::ssize_t>();
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        return static_cast<int64_t>(done);
    });
    return r < 0 && done > 0 ? static_cast<int64_t>(done) : r;
}

int64_t pywrite(void* handle, const void* buffer, size_t bytes)
{
    auto* s = static_cast<Stream*>(handle);
    return aspython(s, int64_t{-1}, [&] {
        size_t done = 0;
        while (done < bytes) {
            py::object r = withview(s->keep, "write",
                                    py::memoryview::from_memory(static_cast<const char*>(buffer) + done,
                                                                static_cast<py::ssize_t>(bytes - done)));
            // A raw stream may take less; None is a non-blocking stream that took nothing.
            py::ssize_t n = r.is_none() ? 0 : r.cast<py::ssize_t>();
            if (n <= 0)
                return done > 0 ? static_cast<int64_t>(done) : int64_t{-1};
            done += static_cast<size_t>(n);
        }
        return static_cast<int64_t>(done);
    });
}

int pyseek(void* handle, int64_t offset, int whence)
{
    auto* s = static_cast<Stream*>(handle);
    return aspython(s, -1, [&] {
        s->keep.attr("seek")(offset, whence);
        return 0;
    });
}

int64_t pytell(void* handle)
{
    auto* s = static_cast<Stream*>(handle);
    return aspython(s, int64_t{-1}, [&] { return s->keep.attr("tell")().cast<int64_t>(); });
}

const bw_io pythonio = {pyread, pywrite, pyseek, pytell};
const bw_io pythonpipe = {pyread, pywrite, nullptr, nullptr};

bool seekable(const py::object& file)
{
    return py::hasattr(file, "seekable") && py::hasattr(file, "seek") && py::hasattr(file, "tell") &&
           file.attr("seekable")().cast<bool>();
}

// A failed close tells its message through the callback, the handle being gone.
void keeperror(void* user, bw_level level, const char*, const char* text)
{
    if (level == BW_ERROR) {
        try {
            *static_cast<std::string*>(user) = text;
        } catch (...) {
        }
    }
}

// The options of an open, with the strings they point at.
struct Options {
    std::optional<std::string> type;
    bw_options o{};

    Options(const std::optional<std::string>& typename_, int32_t rate, int size, int style, int32_t channels, bool swap,
            std::string* closeerror)
        : type(typename_)
    {
        o.message = keeperror;
        o.message_user = closeerror;
        o.struct_size = sizeof o;
        o.type = type ? type->c_str() : nullptr;
        o.rate = rate;
        o.size = size;
        o.style = style;
        o.channels = channels;
        o.swap = swap ? 1 : 0;
    }
};

enum class Kind { Int32, Int16, Float32, Float64 };

size_t itemsize(Kind kind)
{
    return kind == Kind::Int16 ? 2 : kind == Kind::Float64 ? 8 : 4;
}

py::array newarray(Kind kind, int64_t frames, py::ssize_t channels)
{
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(frames), channels};
    switch (kind) {
    case Kind::Int16: return py::array_t<int16_t>(shape);
    case Kind::Float32: return py::array_t<float>(shape);
    case Kind::Float64: return py::array_t<double>(shape);
    default: return py::array_t<int32_t>(shape);
    }
}

Kind kindof(const std::string& dtype)
{
    if (dtype == "int32")
        return Kind::Int32;
    if (dtype == "int16")
        return Kind::Int16;
    if (dtype == "float32")
        return Kind::Float32;
    if (dtype == "float64")
        return Kind::Float64;
    throw py::value_error("dtype must be 'int32', 'int16', 'float32' or 'float64', not '" + dtype + "'");
}

// One handle and its stream, shared by the reader and the writer.
class Handle {
public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (file_) {
            py::gil_scoped_release nogil;
            bw_close(file_);
        }
    }

    // Opens through one of the library's openers on the source Python gave: a str path, an
    // int descriptor, a bytes-like object (reading only) or a file object.
    void open(bool writing, const py::object& source, const Options& options)
    {
        bw_status status;
        if (py::isinstance<py::str>(source)) {
            std::string path = source.cast<std::string>();
            py::gil_scoped_release nogil;
            status = writing ? bw_open_write(&file_, path.c_str(), &options.o)
                             : bw_open_read(&file_, path.c_str(), &options.o);
        } else if (py::isinstance<py::int_>(source)) {
            int fd = source.cast<int>();
            py::gil_scoped_release nogil;
            status = writing ? bw_open_write_fd(&file_, fd, &options.o) : bw_open_read_fd(&file_, fd, &options.o);
        } else if (!writing && PyObject_CheckBuffer(source.ptr())) {
            if (PyObject_GetBuffer(source.ptr(), &stream_.memory, PyBUF_SIMPLE) != 0)
                throw py::error_already_set();
            stream_.hasmemory = true;
            stream_.keep = source;
            py::gil_scoped_release nogil;
            status = bw_open_read_io(&file_, &memoryio, &stream_, &options.o);
        } else if (py::hasattr(source, writing ? "write" : "read")) {
            stream_.keep = source;
            const bw_io* io = seekable(source) ? &pythonio : &pythonpipe;
            py::gil_scoped_release nogil;
            status = writing ? bw_open_write_io(&file_, io, &stream_, &options.o)
                             : bw_open_read_io(&file_, io, &stream_, &options.o);
        } else {
            throw py::type_error(std::string("expected a path, a file descriptor, ") + (writing ? "" : "bytes ") +
                                 "or a binary file object, not " +
                                 py::str(py::type::of(source).attr("__name__")).cast<std::string>());
        }
        if (!file_)
            throw std::bad_alloc();
        check(status);
    }

    // Raises the handle's failure when a call failed.
    void check(bw_status status)
    {
        if (status == BW_OK)
            return;
        py::object cause = stream_.pending;
        stream_.pending = py::object();
        raised_ = bw_error_message(file_);
        fail(status, *raised_, cause);
    }

    // Settles the file and frees the handle; a failure raises with the close's message.
    void close()
    {
        if (!file_)
            return;
        bw_file* f = file_;
        file_ = nullptr;
        closeerror_.clear();
        bw_status status;
        {
            py::gil_scoped_release nogil;
            status = bw_close(f);
        }
        // A failure already raised by a read or write is not raised again, nor that of a
        // reader left before its end (HCOM's "not all HCOM data read").
        if (status != BW_OK && atend_ && (raised_ ? !closeerror_.empty() && closeerror_ != *raised_ : true)) {
            py::object cause = stream_.pending;
            stream_.pending = py::object();
            fail(status, closeerror_, cause);
        }
    }

    bw_file* file()
    {
        if (!file_)
            throw py::value_error("I/O operation on closed file");
        return file_;
    }

    bool closed() const { return file_ == nullptr; }

protected:
    bw_file* file_ = nullptr;
    Stream stream_;
    std::optional<std::string> raised_;
    std::string closeerror_;
    bool atend_ = true;  // a reader is once a read found the end
};

class Reader : public Handle {
public:
    Reader(const py::object& source, const std::optional<std::string>& type, int32_t rate, int size, int style,
           int32_t channels, bool swap)
    {
        Options options(type, rate, size, style, channels, swap, &closeerror_);
        atend_ = false;
        open(false, source, options);
        info_.struct_size = sizeof info_;
        check(bw_get_info(file_, &info_));
    }

    py::dict info()
    {
        file();
        py::dict d;
        d["type"] = info_.type;
        d["size"] = info_.size;
        d["style"] = info_.style;
        d["rate"] = info_.rate;
        d["channels"] = info_.channels;
        d["frames"] = info_.frames;
        d["unit_bytes"] = info_.unit_bytes;
        d["seekable"] = info_.seekable != 0;
        py::list texts;
        for (size_t i = 0; i < info_.text_count; ++i)
            texts.append(py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                info_.texts[i], static_cast<Py_ssize_t>(std::strlen(info_.texts[i])), "surrogateescape")));
        d["texts"] = py::tuple(texts);
        return d;
    }

    // Up to `frames` frames (all that are left when negative) as a (frames, channels) array.
    // The frames go straight into the array's memory, numpy's own (which asks for huge pages):
    // one block as long as the header says, or, where it says nothing, one that grows. A
    // block filled to the end is followed by a small read before it grows.
    py::array read(int64_t frames, const std::string& dtype)
    {
        Kind kind = kindof(dtype);
        bw_file* f = file();
        auto channels = static_cast<py::ssize_t>(info_.channels);
        size_t framebytes = static_cast<size_t>(channels) * itemsize(kind);
        if (framebytes == 0)
            throw py::value_error("the file has no channels");
        bool untilend = frames < 0;
        int64_t want = frames;
        if (untilend) {
            int64_t at = bw_tell(f);
            want = info_.frames >= 0 && at >= 0 && at <= info_.frames ? info_.frames - at : 65536;
        }
        // A header may state more than the file holds: the first block is at most 1 GiB, the
        // rest grows as frames come.
        auto most = static_cast<int64_t>((size_t{1} << 30) / framebytes);
        py::array out = newarray(kind, std::min(want, most), channels);
        std::vector<char> probe;
        size_t have = 0;
        bw_status status = BW_OK;
        for (;;) {
            auto capacity = static_cast<size_t>(out.shape(0));
            if (!untilend && have == static_cast<size_t>(want))
                break;
            size_t room = capacity - have;
            if (room == 0) {
                room = std::min<size_t>(4096, untilend ? 4096 : static_cast<size_t>(want) - have);
                probe.resize(room * framebytes);
            }
            char* to = capacity > have ? static_cast<char*>(out.mutable_data()) + have * framebytes : probe.data();
            size_t got = 0;
            {
                py::gil_scoped_release nogil;
                status = readinto(f, kind, to, room, framebytes, &got);
            }
            if (capacity == have && got > 0) {
                size_t grown = capacity + std::max<size_t>(capacity, 65536);
                if (!untilend)
                    grown = std::min(grown, static_cast<size_t>(want));
                out.resize({static_cast<py::ssize_t>(grown), channels}, false);
                std::memcpy(static_cast<char*>(out.mutable_data()) + have * framebytes, probe.data(), got * framebytes);
            }
            have += got;
            if (status != BW_OK || got < room)
                break;
        }
        if (have < static_cast<size_t>(out.shape(0)))
            out.resize({static_cast<py::ssize_t>(have), channels}, false);
        atend_ = atend_ || untilend || have < static_cast<size_t>(want);
        check(status);
        return out;
    }

    // Fills a C-contiguous array of (frames, channels) from the input; the frames stored.
    size_t readinto_array(py::array& out)
    {
        bw_file* f = file();
        Kind kind = kindof(py::str(out.dtype()).cast<std::string>());
        if (!(out.flags() & py::array::c_style) || !out.writeable())
            throw py::value_error("out must be a writeable C-contiguous array");
        size_t channels = static_cast<size_t>(info_.channels);
        if (channels == 0 || static_cast<size_t>(out.size()) % channels != 0)
            throw py::value_error("out does not hold whole frames of " + std::to_string(channels) + " channels");
        size_t count = static_cast<size_t>(out.size()) / channels;
        size_t framebytes = static_cast<size_t>(out.itemsize()) * channels;
        void* at = out.mutable_data();
        size_t got = 0;
        bw_status status;
        {
            py::gil_scoped_release nogil;
            status = readinto(f, kind, at, count, framebytes, &got);
        }
        atend_ = atend_ || got < count;
        check(status);
        return got;
    }

    void seek(int64_t frame)
    {
        bw_file* f = file();
        bw_status status;
        {
            py::gil_scoped_release nogil;
            status = bw_seek(f, frame);
        }
        check(status);
    }

    int64_t tell() { return bw_tell(file()); }

private:
    bw_info info_{};

    // Reads until count frames are in or the input ends.
    static bw_status readinto(bw_file* f, Kind kind, void* at, size_t count, size_t framebytes, size_t* got)
    {
        *got = 0;
        while (*got < count) {
            size_t n = 0;
            bw_status status;
            switch (kind) {
            case Kind::Int16: status = bw_read_int16(f, static_cast<int16_t*>(at), count - *got, &n); break;
            case Kind::Float32: status = bw_read_float(f, static_cast<float*>(at), count - *got, &n); break;
            case Kind::Float64: status = bw_read_double(f, static_cast<double*>(at), count - *got, &n); break;
            default: status = bw_read(f, static_cast<int32_t*>(at), count - *got, &n); break;
            }
            *got += n;
            if (status != BW_OK)
                return status;
            if (n == 0)
                break;
            at = static_cast<char*>(at) + n * framebytes;
        }
        return BW_OK;
    }
};

class Writer : public Handle {
public:
    Writer(const py::object& destination, const std::optional<std::string>& type, int32_t rate, int size, int style,
           int32_t channels, bool swap)
        : channels_(channels)
    {
        Options options(type, rate, size, style, channels, swap, &closeerror_);
        open(true, destination, options);
    }

    // Writes a C-contiguous array of whole frames, as the read of its dtype gives them.
    void write(const py::array& data)
    {
        bw_file* f = file();
        Kind kind = kindof(py::str(data.dtype()).cast<std::string>());
        if (!(data.flags() & py::array::c_style))
            throw py::value_error("data must be C-contiguous");
        size_t channels = static_cast<size_t>(channels_);
        if (channels == 0 || static_cast<size_t>(data.size()) % channels != 0)
            throw py::value_error("data does not hold whole frames of " + std::to_string(channels) + " channels");
        size_t count = static_cast<size_t>(data.size()) / channels;
        const void* at = data.data();
        bw_status status;
        {
            py::gil_scoped_release nogil;
            switch (kind) {
            case Kind::Int16: status = bw_write_int16(f, static_cast<const int16_t*>(at), count); break;
            case Kind::Float32: status = bw_write_float(f, static_cast<const float*>(at), count); break;
            case Kind::Float64: status = bw_write_double(f, static_cast<const double*>(at), count); break;
            default: status = bw_write(f, static_cast<const int32_t*>(at), count); break;
            }
        }
        check(status);
    }

private:
    int32_t channels_;
};

}  // namespace

PYBIND11_MODULE(_brindlewhistle, m)
{
    m.doc() = "The brindlewhistle C library, as the brindlewhistle package uses it.";
    auto make = [&](const char* name, PyObject* base, const char* doc) {
        PyObject* cls = PyErr_NewExceptionWithDoc((std::string("brindlewhistle.") + name).c_str(), doc, base, nullptr);
        if (!cls)
            throw py::error_already_set();
        m.add_object(name, py::handle(cls));
        return cls;
    };
    PyObject* error = make("Error", PyExc_Exception,
                           "A failure of brindlewhistle; code is the library's status, message the program's text.");
    errorclasses[BW_OK] = error;
    errorclasses[BW_ERR_USAGE] = error;
    errorclasses[BW_ERR_MEMORY] = error;
    errorclasses[BW_ERR_STATE] = make("StateError", error, "A call the file does not take (seeking a pipe).");
    errorclasses[BW_ERR_FORMAT] =
        make("FormatError", error, "Not a file of its type, or one that holds what cannot be read or written.");
    errorclasses[BW_ERR_PARAMS] = make("ParameterError", error, "A rate, size, style or channel count refused.");
    errorclasses[BW_ERR_IO] = make("StreamError", error, "Opening, reading, writing or seeking failed.");

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const Failure& f) {
            raisefailure(f);
        }
    });

    m.def("version", [] { return std::string(bw_version_string()); });

    // One command line (the words after the program's name) as its JSON report, as bytes.
    m.def("convert", [](const std::vector<std::string>& words) {
        std::vector<std::string> argv{"brindlewhistle"};
        argv.insert(argv.end(), words.begin(), words.end());
        RunReport report;
        {
            py::gil_scoped_release nogil;
            runreported(argv, report);
        }
        return py::bytes(reportjson(report));
    });
    m.def("types", [] {
        std::vector<std::string> names;
        for (const FormatHandler* const* row = formattable; *row; ++row) {
            for (const char* const* name = (*row)->names; *name; ++name)
                names.emplace_back(*name);
        }
        return names;
    });

    py::class_<Reader>(m, "Reader")
        .def(py::init<const py::object&, const std::optional<std::string>&, int32_t, int, int, int32_t, bool>())
        .def("info", &Reader::info)
        .def("read", &Reader::read)
        .def("readinto", &Reader::readinto_array)
        .def("seek", &Reader::seek)
        .def("tell", &Reader::tell)
        .def("close", &Reader::close)
        .def_property_readonly("closed", &Reader::closed);

    py::class_<Writer>(m, "Writer")
        .def(py::init<const py::object&, const std::optional<std::string>&, int32_t, int, int, int32_t, bool>())
        .def("write", &Writer::write)
        .def("close", &Writer::close)
        .def_property_readonly("closed", &Writer::closed);
}
