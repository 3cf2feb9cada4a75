// kestrune_dat._core: the archive library for Python. __init__.py re-exports
// it and adds what is plain Python (the file object, extractall, the
// exception classes of _errors.py); __init__.pyi is its typed surface.
//
// Threads. Every read takes a reference to the archive's current state with
// the GIL held, then releases the GIL for the read itself: DatDatabase's
// const members are safe from any number of threads, so Python threads read
// in parallel. The state is replaced (after an edit) or dropped (close) only
// with the GIL held, and readers keep theirs alive through the shared
// pointer. A transaction's editor is used by one thread at a time: every use
// takes the transaction's mutex, waiting for it with the GIL released, so
// leaving the with block, commit() and abandon() wait for a put() that
// another thread is inside.
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/error.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/version.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace py = pybind11;
using kestrune_dat::DatDatabase;
using kestrune_dat::DatError;

namespace {

// kestrune_dat._errors, whose classes are raised by the library's error kind;
// held for good (no static destructor after the interpreter is gone).
py::handle g_errors;

const char* class_name(DatError::Kind kind) {
    switch (kind) {
        case DatError::Kind::Io: return "IoError";
        case DatError::Kind::BinRead: return "BinReadError";
        case DatError::Kind::NotFound: return "NotFoundError";
        case DatError::Kind::DuplicateId: return "DuplicateIdError";
        case DatError::Kind::InvalidMagic: return "NotAnArchiveError";
        case DatError::Kind::Corruption: return "CorruptionError";
        case DatError::Kind::DecompressionFailed: return "DecompressionFailedError";
        case DatError::Kind::PathError: return "PathError";
        case DatError::Kind::Other: return "OtherError";
        default: return "DatError";  // kinds the library never reports
    }
}

// str(exc): one plain line. A record-reading error is told from its parts
// (the cause, then what was being read) rather than its framed report; any
// other text loses terminal escapes and has its lines joined.
std::string one_line(const DatError& e) {
    std::string text;
    if (const auto* bin = e.bin_read_error()) {
        text = "Binary read error: " + bin->root_display();
        const char* separator = " (";
        for (const auto& frame : bin->frames()) {
            text += separator + frame.message;
            separator = ", ";
        }
        if (!bin->frames().empty()) text += ')';
    } else if (e.kind() == DatError::Kind::InvalidMagic && e.text() != nullptr) {
        text = *e.text();  // "PATH is not an archive: ..."
    } else {
        text = e.display();
    }
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\x1b') {  // ESC [ parameters final-byte
            if (i + 1 < text.size() && text[i + 1] == '[') {
                i += 2;
                while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) ++i;
            }
        } else if (c == '\n' || c == '\r') {
            if (!plain.empty() && plain.back() != ' ') plain += "; ";
        } else {
            plain += c;
        }
    }
    while (!plain.empty() && (plain.back() == ' ' || plain.back() == ';')) plain.pop_back();
    return plain;
}

[[noreturn]] void raise(const DatError& e) {
    const std::string text = one_line(e);
    py::object type = g_errors.attr(class_name(e.kind()));
    py::object exc;
    std::optional<int> code;
    if (const auto* path = e.path_failure()) code = path->source.raw_os_error();
    if (const auto* io = e.io_error()) code = io->raw_os_error();
    if (code) {
        // As OSError(errno, strerror, filename) does: errno and filename
        // set, and the built-in subclass for the errno (FileNotFoundError).
        py::object strerror = py::module_::import("os").attr("strerror")(*code);
        if (const auto* path = e.path_failure()) {
            const std::string& native = path->path.native();
            py::object filename = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
            if (!filename) throw py::error_already_set();
            type = g_errors.attr("_PATH_ERRORS").attr("get")(*code, type);
            exc = type(*code, strerror, filename);
        } else {
            exc = type(*code, strerror);
        }
    } else {
        // An archive that ends inside a read: the data is at fault.
        if (e.kind() == DatError::Kind::Io) type = g_errors.attr("_TruncatedIoError");
        exc = type(text);
    }
    exc.attr("_text") = text;
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

template <typename T>
T value_or_raise(kestrune::expected<T, DatError>&& result) {
    if (!result) raise(result.error());
    return std::move(*result);
}

// An int (or __index__) as an identifier: nullopt for what is not an int at
// all (floats and strings included), out_of_range for an int outside 0 to
// 2^32 - 1.
struct IdValue {
    std::uint32_t id = 0;
    bool out_of_range = false;
};

std::optional<IdValue> id_value(const py::handle& value, py::object* index_out = nullptr) {
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return std::nullopt;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (index_out != nullptr) *index_out = index;
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) return IdValue{0, true};
    return IdValue{static_cast<std::uint32_t>(v), false};
}

// An identifier: floats and strings are TypeError, ints out of range
// OverflowError, never truncated. Booleans are ints in Python.
std::uint32_t to_id(const py::handle& value) {
    py::object index;
    const auto id = id_value(value, &index);
    if (!id)
        throw py::type_error("a file identifier must be an int, not " + std::string(Py_TYPE(value.ptr())->tp_name));
    if (id->out_of_range) {
        PyErr_Format(PyExc_OverflowError, "file identifier %S is outside 0 to 0xFFFFFFFF", index.ptr());
        throw py::error_already_set();
    }
    return id->id;
}

// A bytes-like object's contiguous bytes, held for as long as the view lives.
class ByteView {
public:
    explicit ByteView(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

struct State {
    DatDatabase db;
    std::vector<std::uint32_t> ids;  // ascending
};

std::shared_ptr<const State> make_state(kestrune::expected<DatDatabase, DatError>&& db) {
    auto opened = value_or_raise(std::move(db));
    auto ids = opened.sorted_ids();
    return std::make_shared<const State>(State{std::move(opened), std::move(ids)});
}

// Buffers of views that are gone, kept for the next reads: a read into a
// buffer that has the room costs no allocation, no page faults and, when
// the view goes, no unmapping with the GIL held (large blocks are mapped
// memory). Touched with the GIL held only; a few, and none above the size
// cap, so what is kept stays small.
class BufferPool {
public:
    static constexpr std::size_t kKept = 4;
    static constexpr std::size_t kMaxCapacity = std::size_t{4} << 20;

    std::unique_ptr<kestrune_dat::Bytes> take() {
        if (free_.empty()) return std::make_unique<kestrune_dat::Bytes>();
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give_back(std::unique_ptr<kestrune_dat::Bytes> b) {
        if (free_.size() < kKept && b->capacity() <= kMaxCapacity) {
            b->clear();
            free_.push_back(std::move(b));
        }
    }

private:
    std::vector<std::unique_ptr<kestrune_dat::Bytes>> free_;
};

BufferPool g_pool;

// A file's bytes, owned for as long as a memoryview of them lives. A plain
// CPython type rather than a bound class: a read holds the GIL only to wrap
// its result, and the less it holds it the better threads read in parallel.
struct FileBuffer {
    PyObject_HEAD kestrune_dat::Bytes* bytes;
};

int file_buffer_get(PyObject* self, Py_buffer* view, int flags) {
    // An empty vector may have no storage; a view needs an address.
    static std::uint8_t empty = 0;
    kestrune_dat::Bytes& b = *reinterpret_cast<FileBuffer*>(self)->bytes;
    return PyBuffer_FillInfo(view, self, b.empty() ? &empty : b.data(), static_cast<Py_ssize_t>(b.size()), 1, flags);
}

void file_buffer_dealloc(PyObject* self) {
    g_pool.give_back(std::unique_ptr<kestrune_dat::Bytes>(reinterpret_cast<FileBuffer*>(self)->bytes));
    PyObject_Free(self);
}

PyBufferProcs g_file_buffer_procs = {file_buffer_get, nullptr};

PyTypeObject g_file_buffer_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // static: never freed
    t.tp_name = "kestrune_dat._FileBuffer";
    t.tp_basicsize = sizeof(FileBuffer);
    t.tp_dealloc = file_buffer_dealloc;
    t.tp_as_buffer = &g_file_buffer_procs;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "A file's bytes, behind a read-only memoryview.";
    return t;
}();

// A read-only memoryview that owns bytes.
PyObject* view_of(std::unique_ptr<kestrune_dat::Bytes> bytes) {
    auto* buffer = PyObject_New(FileBuffer, &g_file_buffer_type);
    if (buffer == nullptr) {
        g_pool.give_back(std::move(bytes));
        throw py::error_already_set();
    }
    buffer->bytes = bytes.release();
    const auto holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(buffer));
    PyObject* view = PyMemoryView_FromObject(holder.ptr());
    if (view == nullptr) throw py::error_already_set();
    return view;
}

class Archive {
public:
    Archive(std::shared_ptr<const State> state, std::optional<std::filesystem::path> path)
        : state_(std::move(state)), path_(std::move(path)) {}

    std::shared_ptr<const State> state() const {
        if (!state_) throw py::value_error("I/O operation on a closed archive");
        return state_;
    }
    void close() { state_.reset(); }
    bool closed() const { return !state_; }

    // The file's bytes, read with the GIL released, as a memoryview over the
    // library's buffer (no copy) or as bytes (one copy).
    PyObject* read(const py::handle& id_value, bool checked, bool as_view) const {
        const std::uint32_t id = to_id(id_value);
        auto state = this->state();
        auto buffer = g_pool.take();
        std::optional<DatError> failed;
        {
            py::gil_scoped_release unlocked;
            if (checked) {
                auto bytes = state->db.get_file_checked(id);
                if (bytes) {
                    *buffer = std::move(*bytes);
                } else {
                    failed.emplace(std::move(bytes.error()));
                }
            } else if (auto done = state->db.read_into(id, *buffer); !done) {
                failed.emplace(std::move(done.error()));
            }
        }
        if (failed) {
            g_pool.give_back(std::move(buffer));
            raise(*failed);
        }
        if (as_view) return view_of(std::move(buffer));
        PyObject* copy = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer->data()),
                                                   static_cast<Py_ssize_t>(buffer->size()));
        g_pool.give_back(std::move(buffer));
        if (copy == nullptr) throw py::error_already_set();
        return copy;
    }

    // After a commit: the archive shows the new contents, unless it was
    // closed meanwhile.
    void reload() {
        if (closed() || !path_) return;
        auto path = *path_;
        std::optional<kestrune::expected<DatDatabase, DatError>> db;
        {
            py::gil_scoped_release unlocked;
            db.emplace(DatDatabase::open(path));
        }
        auto state = make_state(std::move(*db));
        if (!closed()) state_ = std::move(state);
    }

    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    std::shared_ptr<const State> state_;
    std::optional<std::filesystem::path> path_;
};

class Transaction {
public:
    Transaction(py::object owner, Archive& archive, kestrune_dat::DatEditor editor)
        : archive_(&archive), editor_(std::move(editor)), keep_(std::move(owner)) {}

    void put(const py::object& id_value, const py::object& data, bool compress) {
        const std::uint32_t id = to_id(id_value);
        const ByteView view(data);
        kestrune_dat::PutOptions options;
        options.compress = compress;
        const auto lock = hold();
        auto& ed = editor();
        kestrune::expected<void, DatError> done;
        {
            py::gil_scoped_release unlocked;
            done = ed.put(id, view.bytes(), options);
        }
        if (!done) raise(done.error());
    }

    bool remove(const py::object& id_value) {
        const std::uint32_t id = to_id(id_value);
        const auto lock = hold();
        return value_or_raise(editor().remove(id));
    }

    void commit() {
        const auto lock = hold();
        commit_locked();
    }

    void abandon() {
        const auto lock = hold();
        editor_.reset();
    }

    bool finished() {
        const auto lock = hold();
        return !editor_;
    }

    // The with block's end: commits when it ended normally and the edit is
    // still open; the editor (and its lock) goes in every case.
    void exit(bool normally) {
        const auto lock = hold();
        struct Finish {
            std::optional<kestrune_dat::DatEditor>& editor;
            ~Finish() { editor.reset(); }
        } finish{editor_};
        if (normally && editor_) commit_locked();
    }

private:
    // The editor's mutex, waited for with the GIL released: the thread that
    // holds it may need the GIL to finish.
    std::unique_lock<std::mutex> hold() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            py::gil_scoped_release unlocked;
            lock.lock();
        }
        return lock;
    }

    kestrune_dat::DatEditor& editor() {
        if (!editor_) throw py::value_error("the edit is finished (committed or abandoned)");
        return *editor_;
    }

    void commit_locked() {
        auto& ed = editor();
        kestrune::expected<void, DatError> done;
        {
            py::gil_scoped_release unlocked;
            done = ed.commit();
        }
        editor_.reset();
        if (!done) raise(done.error());
        archive_->reload();
    }

    Archive* archive_;
    std::mutex mutex_;
    std::optional<kestrune_dat::DatEditor> editor_;
    py::object keep_;  // the Archive's Python object, so that it outlives the edit
};

// The reads as plain CPython methods (vectorcall): the call is the part of a
// read that holds the GIL, and the less time a read holds it the better two
// threads read in parallel; pybind11's dispatch (argument conversion,
// overload search) was a good share of it.
template <bool Checked, bool AsView>
PyObject* read_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        const bool by_name =
            keywords == 1 && nargs == 0 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "id") == 0;
        if (!(nargs == 1 && keywords == 0) && !by_name) {
            PyErr_Format(PyExc_TypeError, "%s%s() takes exactly one argument (id)", AsView ? "view" : "read",
                         Checked ? "_checked" : "");
            return nullptr;
        }
        const Archive& archive = py::handle(self).cast<const Archive&>();
        return archive.read(py::handle(args[0]), Checked, AsView);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The signature line first, as pybind11 writes it, so that help() and
// inspect show the argument's name.
PyMethodDef g_read_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_method<false, false>)),
     METH_FASTCALL | METH_KEYWORDS,
     "read($self, id)\n--\n\nThe file's bytes, expanded when stored compressed, as bytes.\n\n"
     "Raises NotFoundError (a KeyError) when no file has the identifier."},
    {"read_checked", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_method<true, false>)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_checked($self, id)\n--\n\nAs read(), but a compressed file must expand to the size it declares: "
     "DecompressionFailedError otherwise."},
    {"view", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_method<false, true>)),
     METH_FASTCALL | METH_KEYWORDS,
     "view($self, id)\n--\n\nThe file's bytes as a read-only memoryview of the library's own buffer: no copy, "
     "the fastest read.\n\nbytes(view) copies when wanted; the buffer lives as long as the view."},
    {"view_checked", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_method<true, true>)),
     METH_FASTCALL | METH_KEYWORDS,
     "view_checked($self, id)\n--\n\nAs view(), but a compressed file must expand to the size it declares: "
     "DecompressionFailedError otherwise."},
};

class EntryIterator {
public:
    explicit EntryIterator(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    kestrune_dat::DatFileEntry next() {
        if (index_ >= state_->ids.size()) throw py::stop_iteration();
        return *state_->db.find(state_->ids[index_++]);
    }

private:
    std::shared_ptr<const State> state_;
    std::size_t index_ = 0;
};

// A path as os.open() takes one: str (encoded as the file system's names
// are, so that a name that is not UTF-8 comes back as it was listed), bytes
// or os.PathLike. A NUL would end the name early and open another file.
std::filesystem::path to_path(const py::handle& value) {
    py::object encoded = py::module_::import("os").attr("fsencode")(value);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) != 0) throw py::error_already_set();
    if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) throw py::value_error("embedded null byte");
    return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

// pybind11's __new__ makes an instance whose C++ object was never built, and
// any method of it then reads (or writes) uninitialised memory. The module
// alone makes these objects (open(), iteration, edit()); Cls.__new__(Cls)
// and object.__new__(Cls) are refused.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

void bind(py::module_& m) {
    py::enum_<kestrune_dat::DatArchiveKind>(m, "ArchiveKind",
                                            "Which archive a file is: its identifiers' types depend on it.")
        .value("Portal", kestrune_dat::DatArchiveKind::Portal)
        .value("Cell", kestrune_dat::DatArchiveKind::Cell)
        .value("Other", kestrune_dat::DatArchiveKind::Other)
        .value("Unrecognised", kestrune_dat::DatArchiveKind::Unrecognised);

    py::enum_<kestrune_dat::DatFileType::Value> file_type(
        m, "FileType", "A file's type, from its identifier; name is the folder extract and extractall() use.");
#define KESTRUNE_PY_FILE_TYPE(type_name, type_value, prefixes) \
    file_type.value(#type_name, kestrune_dat::DatFileType::type_name);
    KESTRUNE_DAT_FILE_TYPES(KESTRUNE_PY_FILE_TYPE)
#undef KESTRUNE_PY_FILE_TYPE

    m.def(
        "file_type",
        [](const py::object& id, kestrune_dat::DatArchiveKind kind) {
            return static_cast<kestrune_dat::DatFileType::Value>(
                kestrune_dat::DatFileType::from_id_in_dat(to_id(id), kind));
        },
        py::arg("id"), py::arg("kind") = kestrune_dat::DatArchiveKind::Portal,
        "The type of the file with identifier id in an archive of the given kind.");

    using kestrune_dat::DatHeader;
    py::class_<DatHeader>(m, "Header", "The archive's header, as stored.")
        .def_readonly("magic", &DatHeader::magic, "The format's magic number.")
        .def_readonly("block_size", &DatHeader::block_size, "The size of a block, link word included.")
        .def_readonly("file_size", &DatHeader::file_size, "The file's length the header records.")
        .def_readonly("dataset", &DatHeader::dataset, "Which data set the archive holds.")
        .def_readonly("subset", &DatHeader::subset, "The data set's subset.")
        .def_readonly("free_head", &DatHeader::free_head, "The first free block's offset.")
        .def_readonly("free_tail", &DatHeader::free_tail, "The last free block's offset.")
        .def_readonly("free_count", &DatHeader::free_count, "The number of free blocks.")
        .def_readonly("root_offset", &DatHeader::root_offset, "The root directory node's offset.")
        .def_readonly("new_lru", &DatHeader::new_lru, "Stored as found.")
        .def_readonly("old_lru", &DatHeader::old_lru, "Stored as found.")
        .def_readonly("use_lru", &DatHeader::use_lru, "Stored as found.")
        .def_readonly("master_map_id", &DatHeader::master_map_id, "The master map's identifier.")
        .def_readonly("engine_version", &DatHeader::engine_version, "The engine's version.")
        .def_readonly("game_version", &DatHeader::game_version, "The game's version.")
        .def_property_readonly(
            "version_string",
            [](const DatHeader& h) {
                return py::bytes(reinterpret_cast<const char*>(h.version_string.data()), h.version_string.size());
            },
            "The version's 16 bytes, as stored.")
        .def_readonly("version_minor", &DatHeader::version_minor, "The minor version.")
        .def("__repr__", [](const DatHeader& h) {
            return "Header(magic=" + std::to_string(h.magic) + ", block_size=" + std::to_string(h.block_size) +
                   ", dataset=" + std::to_string(h.dataset) + ", root_offset=" + std::to_string(h.root_offset) + ")";
        });

    using kestrune_dat::DatFileEntry;
    py::class_<DatFileEntry>(m, "Entry", "A file's directory entry.")
        .def_readonly("id", &DatFileEntry::id, "The file's identifier.")
        .def_readonly("bit_flags", &DatFileEntry::bit_flags, "The entry's flags, as stored.")
        .def_readonly("offset", &DatFileEntry::offset, "The file's first block.")
        .def_readonly("size", &DatFileEntry::size, "The stored size in bytes (compressed when compressed).")
        .def_readonly("timestamp", &DatFileEntry::timestamp, "The file's time stamp, as stored.")
        .def_readonly("version", &DatFileEntry::version, "The file's version.")
        .def_property_readonly("compressed", &DatFileEntry::is_compressed, "Whether the file is stored compressed.")
        .def(
            "__eq__", [](const DatFileEntry& a, const DatFileEntry& b) { return a == b; }, py::is_operator(),
            py::arg("other"))
        .def("__hash__",
             [](const DatFileEntry& e) {
                 return py::hash(py::make_tuple(e.id, e.bit_flags, e.offset, e.size, e.timestamp, e.version));
             })
        .def("__repr__", [](const DatFileEntry& e) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "Entry(id=0x%08X, size=%u, compressed=%s, offset=%u, timestamp=%u, version=%u)", e.id, e.size,
                          e.is_compressed() ? "True" : "False", e.offset, e.timestamp, e.version);
            return std::string(text);
        });

    if (PyType_Ready(&g_file_buffer_type) < 0) throw py::error_already_set();

    py::class_<EntryIterator>(m, "_EntryIterator", "Iterates an archive's entries in ascending identifier order.")
        .def("__iter__", [](EntryIterator& it) -> EntryIterator& { return it; })
        .def("__next__", &EntryIterator::next);

    py::class_<kestrune_dat::LanguageString>(m, "LanguageString",
                                             "A language string record: a text with its identifier.")
        .def_readonly("id", &kestrune_dat::LanguageString::id, "The record's identifier.")
        .def_readonly("text", &kestrune_dat::LanguageString::text, "The text, decoded.")
        .def_static(
            "parse",
            [](const py::object& data) {
                const ByteView view(data);
                auto record = kestrune_dat::LanguageString::parse(view.bytes());
                if (!record) raise(DatError(record.error()));
                return std::move(*record);
            },
            py::arg("data"), "The record in data (any bytes-like object); BinReadError when it is not one.")
        .def("__repr__", [](const kestrune_dat::LanguageString& s) {
            return "LanguageString(id=" + std::to_string(s.id) +
                   ", text=" + py::repr(py::str(s.text)).cast<std::string>() + ")";
        });

    py::class_<Transaction>(m, "Transaction",
                            "Staged changes to an archive, from Archive.edit(): committed when the with block ends "
                            "normally, dropped when it raises.\n\nOne thread uses the edit at a time: leaving the "
                            "block, commit() and abandon() wait for a put() another thread is inside.")
        .def("put", &Transaction::put, py::arg("id"), py::arg("data"), py::kw_only(), py::arg("compress") = false,
             "Stages data (any bytes-like object) as the file id, replacing a file of that identifier.")
        .def("remove", &Transaction::remove, py::arg("id"),
             "Stages the removal of the file id; False when there is none.")
        .def("commit", &Transaction::commit,
             "Writes the staged changes to the archive at once and ends the edit; the archive object shows them.")
        .def("abandon", &Transaction::abandon, "Drops the staged changes and ends the edit; the archive is unchanged.")
        .def_property_readonly("finished", &Transaction::finished, "Whether the edit was committed or abandoned.")
        .def(
            "__enter__", [](Transaction& t) -> Transaction& { return t; }, py::return_value_policy::reference)
        .def(
            "__exit__",
            [](Transaction& t, const py::object& type, const py::object&, const py::object&) {
                t.exit(type.is_none());
                return false;
            },
            py::arg("exc_type"), py::arg("exc"), py::arg("traceback"));

    py::class_<Archive> archive_class(m, "Archive",
                                      "An open archive, from open() or open_bytes(). Reads are safe from many "
                                      "threads and release the GIL; iterating gives the entries in identifier order.");
    for (PyMethodDef& def : g_read_methods) {
        auto* type = reinterpret_cast<PyTypeObject*>(archive_class.ptr());
        const auto method = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &def));
        if (!method) throw py::error_already_set();
        archive_class.attr(def.ml_name) = method;
    }
    archive_class
        .def_property_readonly(
            "header", [](const Archive& a) { return a.state()->db.header(); }, "The archive's header.")
        .def_property_readonly(
            "kind", [](const Archive& a) { return a.state()->db.archive_kind(); },
            "Which archive this is, from its header.")
        .def_property_readonly(
            "file_length", [](const Archive& a) { return a.state()->db.file_length(); },
            "The file's length in bytes when it was opened.")
        .def_property_readonly("closed", &Archive::closed, "Whether close() was called.")
        .def("__len__", [](const Archive& a) { return a.state()->ids.size(); })
        .def(
            "__contains__",
            [](const Archive& a, const py::object& id) {
                const auto value = id_value(id);
                if (!value || value->out_of_range) return false;
                return a.state()->db.find(value->id) != nullptr;
            },
            py::arg("id"))
        .def(
            "__getitem__",
            [](const Archive& a, const py::object& id) {
                const std::uint32_t value = to_id(id);
                const auto* entry = a.state()->db.find(value);
                if (entry == nullptr) raise(DatError::not_found(value));
                return *entry;
            },
            py::arg("id"))
        .def("__iter__", [](const Archive& a) { return EntryIterator(a.state()); })
        .def(
            "edit",
            [](py::object self) {
                auto& a = self.cast<Archive&>();
                a.state();
                if (!a.path()) throw py::value_error("an archive opened from bytes cannot be edited");
                auto path = *a.path();
                std::optional<kestrune::expected<kestrune_dat::DatEditor, DatError>> editor;
                {
                    py::gil_scoped_release unlocked;
                    editor.emplace(kestrune_dat::DatEditor::open(path));
                }
                // Held where it is made: its mutex does not move.
                return std::make_unique<Transaction>(self, a, value_or_raise(std::move(*editor)));
            },
            "A Transaction on the archive's file, holding its writer lock until it ends; use it in a with block.\n\n"
            "Readers opened earlier keep reading the contents they opened.")
        .def("close", &Archive::close,
             "Closes the archive. Reads other threads are inside finish on what they started with; the file closes "
             "when the last one ends. Closing twice is harmless.")
        .def(
            "__enter__", [](const Archive& a) -> const Archive& { return a; }, py::return_value_policy::reference)
        .def(
            "__exit__",
            [](Archive& a, const py::object&, const py::object&, const py::object&) {
                a.close();
                return false;
            },
            py::arg("exc_type"), py::arg("exc"), py::arg("traceback"));

    m.def(
        "open",
        [](const py::object& path_value, bool check) {
            auto path = to_path(path_value);
            // edit() and the reload after a commit name the file this opens,
            // whatever the working directory is by then.
            std::error_code ec;
            auto absolute = std::filesystem::absolute(path, ec);
            if (ec) absolute = path;
            std::optional<kestrune::expected<DatDatabase, DatError>> db;
            std::optional<kestrune::expected<void, DatError>> signature;
            {
                py::gil_scoped_release unlocked;
                if (check) signature.emplace(kestrune_dat::check_archive_signature(path));
                if (!signature || *signature) db.emplace(DatDatabase::open(path));
            }
            if (signature && !*signature) raise(signature->error());
            return Archive(make_state(std::move(*db)), std::move(absolute));
        },
        py::arg("path"), py::kw_only(), py::arg("check") = true,
        "Opens the archive at path (a str, bytes or os.PathLike) for reading.\n\n"
        "The file's length and magic are checked first: a file that is not an archive raises NotAnArchiveError "
        "(a ValueError) saying what was found; check=False opens it anyway. A missing file raises PathError, "
        "also a FileNotFoundError.");
    m.def(
        "open_bytes",
        [](const py::object& data, bool check) {
            // A copy: the caller's buffer may be mutable, and the archive
            // must not change under its readers.
            const auto bytes = ByteView(data).bytes();
            if (check) {
                if (auto problem = kestrune_dat::archive_signature_problem(bytes, bytes.size()))
                    raise(DatError::invalid_magic("the bytes are not an archive: " + *problem));
            }
            std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
            std::optional<kestrune::expected<DatDatabase, DatError>> db;
            {
                py::gil_scoped_release unlocked;
                db.emplace(DatDatabase::open_memory(std::move(copy)));
            }
            return Archive(make_state(std::move(*db)), std::nullopt);
        },
        py::arg("data"), py::kw_only(), py::arg("check") = true,
        "Opens an archive held in data (any bytes-like object, copied) for reading; it cannot be edited.\n\n"
        "check=False opens bytes that do not start as an archive does.");

    for (const char* name : {"Header", "Entry", "_EntryIterator", "LanguageString", "Transaction", "Archive"}) {
        auto* type = reinterpret_cast<PyTypeObject*>(m.attr(name).ptr());
        type->tp_new = refuse_new;
        PyType_Modified(type);
    }
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Reader and editor of the block-structured .dat archives (the compiled part of kestrune_dat).";
    m.attr("__version__") = std::string(kestrune_dat::version());
    g_errors = py::module_::import("kestrune_dat._errors").release();
    bind(m);
}
