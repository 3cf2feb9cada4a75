// kestrune_dat._core: the archive library for Python. __init__.py re-exports
// it; __init__.pyi is its typed surface.
//
// Every read takes a reference to the archive's current state with the GIL
// held, then releases the GIL for the read itself: DatDatabase's const
// members are safe from any number of threads, so Python threads read in
// parallel. The state is replaced (after an edit) or dropped (close) only with
// the GIL held, and readers keep theirs alive through the shared pointer.
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/error.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using kestrune_dat::DatDatabase;
using kestrune_dat::DatError;

namespace {

// The exception classes, by DatError::Kind; kinds the library never reports
// raise the base class.
py::object g_base_error;
std::vector<py::object> g_kind_errors;

[[noreturn]] void raise(const DatError& e) {
    const auto kind = static_cast<std::size_t>(e.kind());
    py::object type = kind < g_kind_errors.size() && g_kind_errors[kind] ? g_kind_errors[kind] : g_base_error;
    PyErr_SetString(type.ptr(), e.display().c_str());
    throw py::error_already_set();
}

template <typename T>
T value_or_raise(kestrune::expected<T, DatError>&& result) {
    if (!result) raise(result.error());
    return std::move(*result);
}

// An identifier: any int (or __index__) from 0 to 2^32 - 1. Booleans are
// ints in Python; floats and strings are TypeError, the rest OverflowError,
// never truncated.
std::uint32_t to_id(const py::handle& value) {
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::type_error("a file identifier must be an int, not " + std::string(Py_TYPE(value.ptr())->tp_name));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
        PyErr_Format(PyExc_OverflowError, "file identifier %S is outside 0 to 0xFFFFFFFF", index.ptr());
        throw py::error_already_set();
    }
    return static_cast<std::uint32_t>(v);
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
    delete reinterpret_cast<FileBuffer*>(self)->bytes;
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
py::memoryview view_of(kestrune_dat::Bytes&& bytes) {
    auto owned = std::make_unique<kestrune_dat::Bytes>(std::move(bytes));
    auto* buffer = PyObject_New(FileBuffer, &g_file_buffer_type);
    if (buffer == nullptr) throw py::error_already_set();
    buffer->bytes = owned.release();
    const auto holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(buffer));
    return py::reinterpret_steal<py::memoryview>(PyMemoryView_FromObject(holder.ptr()));
}

class Archive;

class Transaction {
public:
    Transaction(py::object owner, Archive& archive, kestrune_dat::DatEditor editor)
        : archive_(&archive), editor_(std::move(editor)), keep_(std::move(owner)) {}
    void put(const py::handle& id, const py::handle& data, bool compress);
    bool remove(const py::handle& id);
    void commit();
    void abandon() { editor_.reset(); }
    bool open() const noexcept { return editor_.has_value(); }

private:
    kestrune_dat::DatEditor& editor() {
        if (!editor_) throw py::value_error("the edit is finished");
        return *editor_;
    }
    Archive* archive_;
    std::optional<kestrune_dat::DatEditor> editor_;
    py::object keep_;  // the Archive's Python object, so that it outlives the edit
};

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

    // A read-only memoryview over the library's own buffer: no copy, so a
    // read costs what it costs in C++, and bytes(view) copies when wanted.
    py::memoryview read(const py::handle& id_value, bool checked) const {
        const std::uint32_t id = to_id(id_value);
        auto state = this->state();
        std::optional<kestrune::expected<kestrune_dat::Bytes, DatError>> result;
        {
            py::gil_scoped_release unlocked;
            result.emplace(checked ? state->db.get_file_checked(id) : state->db.get_file(id));
        }
        if (!*result) raise(result->error());
        return view_of(std::move(**result));
    }

    void reload() {
        auto path = *path_;
        std::optional<kestrune::expected<DatDatabase, DatError>> db;
        {
            py::gil_scoped_release unlocked;
            db.emplace(DatDatabase::open(path));
        }
        state_ = make_state(std::move(*db));
    }

    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    std::shared_ptr<const State> state_;
    std::optional<std::filesystem::path> path_;
};

// dat.read and dat.read_checked as plain CPython methods (vectorcall): the
// call is the part of a read that holds the GIL, and the less time a read
// holds it the better two threads read in parallel; pybind11's dispatch
// (argument conversion, overload search) was a good share of it.
template <bool Checked>
PyObject* read_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        const bool by_name =
            keywords == 1 && nargs == 0 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "id") == 0;
        if (!(nargs == 1 && keywords == 0) && !by_name) {
            PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (id)", Checked ? "read_checked" : "read");
            return nullptr;
        }
        const Archive& archive = py::handle(self).cast<const Archive&>();
        return archive.read(py::handle(args[0]), Checked).release().ptr();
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

PyMethodDef g_read_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_method<false>)),
     METH_FASTCALL | METH_KEYWORDS, "read(id) -> memoryview: the file's bytes, expanded when stored compressed"},
    {"read_checked", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_method<true>)),
     METH_FASTCALL | METH_KEYWORDS, "read_checked(id) -> memoryview: as read, refusing a damaged compressed file"},
};

void Transaction::put(const py::handle& id_value, const py::handle& data, bool compress) {
    const std::uint32_t id = to_id(id_value);
    const ByteView view(data);
    kestrune_dat::PutOptions options;
    options.compress = compress;
    auto& ed = editor();
    kestrune::expected<void, DatError> done;
    {
        py::gil_scoped_release unlocked;
        done = ed.put(id, view.bytes(), options);
    }
    if (!done) raise(done.error());
}

bool Transaction::remove(const py::handle& id_value) {
    const std::uint32_t id = to_id(id_value);
    return value_or_raise(editor().remove(id));
}

void Transaction::commit() {
    auto& ed = editor();
    kestrune::expected<void, DatError> done;
    {
        py::gil_scoped_release unlocked;
        done = ed.commit();
    }
    if (!done) {
        editor_.reset();
        raise(done.error());
    }
    // The archive shows the new contents; the old state stays valid for
    // readers that hold it while this editor lives.
    if (!archive_->closed()) archive_->reload();
}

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

std::filesystem::path to_path(const py::handle& value) {
    py::object fspath = py::module_::import("os").attr("fspath")(value);
    if (!py::isinstance<py::str>(fspath))
        throw py::type_error("the archive path must be a str or an os.PathLike of str");
    return std::filesystem::path(fspath.cast<std::string>());
}

void bind(py::module_& m) {
    py::enum_<kestrune_dat::DatArchiveKind>(m, "ArchiveKind")
        .value("Portal", kestrune_dat::DatArchiveKind::Portal)
        .value("Cell", kestrune_dat::DatArchiveKind::Cell)
        .value("Other", kestrune_dat::DatArchiveKind::Other)
        .value("Unrecognised", kestrune_dat::DatArchiveKind::Unrecognised);

    py::enum_<kestrune_dat::DatFileType::Value> file_type(m, "FileType");
#define KESTRUNE_PY_FILE_TYPE(type_name, type_value, prefixes) \
    file_type.value(#type_name, kestrune_dat::DatFileType::type_name);
    KESTRUNE_DAT_FILE_TYPES(KESTRUNE_PY_FILE_TYPE)
#undef KESTRUNE_PY_FILE_TYPE

    m.def(
        "file_type",
        [](const py::handle& id, kestrune_dat::DatArchiveKind kind) {
            return static_cast<kestrune_dat::DatFileType::Value>(
                kestrune_dat::DatFileType::from_id_in_dat(to_id(id), kind));
        },
        py::arg("id"), py::arg("kind") = kestrune_dat::DatArchiveKind::Portal);

    using kestrune_dat::DatHeader;
    py::class_<DatHeader>(m, "Header")
        .def_readonly("magic", &DatHeader::magic)
        .def_readonly("block_size", &DatHeader::block_size)
        .def_readonly("file_size", &DatHeader::file_size)
        .def_readonly("dataset", &DatHeader::dataset)
        .def_readonly("subset", &DatHeader::subset)
        .def_readonly("free_head", &DatHeader::free_head)
        .def_readonly("free_tail", &DatHeader::free_tail)
        .def_readonly("free_count", &DatHeader::free_count)
        .def_readonly("root_offset", &DatHeader::root_offset)
        .def_readonly("new_lru", &DatHeader::new_lru)
        .def_readonly("old_lru", &DatHeader::old_lru)
        .def_readonly("use_lru", &DatHeader::use_lru)
        .def_readonly("master_map_id", &DatHeader::master_map_id)
        .def_readonly("engine_version", &DatHeader::engine_version)
        .def_readonly("game_version", &DatHeader::game_version)
        .def_property_readonly("version_string",
                               [](const DatHeader& h) {
                                   return py::bytes(reinterpret_cast<const char*>(h.version_string.data()),
                                                    h.version_string.size());
                               })
        .def_readonly("version_minor", &DatHeader::version_minor)
        .def("__repr__", [](const DatHeader& h) {
            return "Header(magic=" + std::to_string(h.magic) + ", block_size=" + std::to_string(h.block_size) +
                   ", dataset=" + std::to_string(h.dataset) + ", root_offset=" + std::to_string(h.root_offset) + ")";
        });

    using kestrune_dat::DatFileEntry;
    py::class_<DatFileEntry>(m, "Entry")
        .def_readonly("id", &DatFileEntry::id)
        .def_readonly("bit_flags", &DatFileEntry::bit_flags)
        .def_readonly("offset", &DatFileEntry::offset)
        .def_readonly("size", &DatFileEntry::size)
        .def_readonly("timestamp", &DatFileEntry::timestamp)
        .def_readonly("version", &DatFileEntry::version)
        .def_property_readonly("compressed", &DatFileEntry::is_compressed)
        .def(
            "__eq__", [](const DatFileEntry& a, const DatFileEntry& b) { return a == b; }, py::is_operator())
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

    py::class_<EntryIterator>(m, "_EntryIterator")
        .def("__iter__", [](EntryIterator& it) -> EntryIterator& { return it; })
        .def("__next__", &EntryIterator::next);

    py::class_<kestrune_dat::LanguageString>(m, "LanguageString")
        .def_readonly("id", &kestrune_dat::LanguageString::id)
        .def_readonly("text", &kestrune_dat::LanguageString::text)
        .def_static(
            "parse",
            [](const py::handle& data) {
                const ByteView view(data);
                auto record = kestrune_dat::LanguageString::parse(view.bytes());
                if (!record) raise(DatError(record.error()));
                return std::move(*record);
            },
            py::arg("data"))
        .def("__repr__", [](const kestrune_dat::LanguageString& s) {
            return "LanguageString(id=" + std::to_string(s.id) +
                   ", text=" + py::repr(py::str(s.text)).cast<std::string>() + ")";
        });

    py::class_<Transaction>(m, "Transaction")
        .def("put", &Transaction::put, py::arg("id"), py::arg("data"), py::kw_only(), py::arg("compress") = false)
        .def("remove", &Transaction::remove, py::arg("id"))
        .def("commit", &Transaction::commit)
        .def(
            "__enter__", [](Transaction& t) -> Transaction& { return t; }, py::return_value_policy::reference)
        .def("__exit__", [](Transaction& t, const py::handle& type, const py::handle&, const py::handle&) {
            // The editor's lock goes with the block, whatever happens in it.
            struct Finish {
                Transaction& t;
                ~Finish() { t.abandon(); }
            } finish{t};
            if (t.open() && type.is_none()) t.commit();
            return false;
        });

    py::class_<Archive> archive_class(m, "Archive");
    for (PyMethodDef& def : g_read_methods) {
        auto* type = reinterpret_cast<PyTypeObject*>(archive_class.ptr());
        const auto method = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &def));
        if (!method) throw py::error_already_set();
        archive_class.attr(def.ml_name) = method;
    }
    archive_class.def_property_readonly("header", [](const Archive& a) { return a.state()->db.header(); })
        .def_property_readonly("kind", [](const Archive& a) { return a.state()->db.archive_kind(); })
        .def_property_readonly("file_length", [](const Archive& a) { return a.state()->db.file_length(); })
        .def_property_readonly("closed", &Archive::closed)
        .def("__len__", [](const Archive& a) { return a.state()->ids.size(); })
        .def("__contains__",
             [](const Archive& a, const py::handle& id) { return a.state()->db.find(to_id(id)) != nullptr; })
        .def("__getitem__",
             [](const Archive& a, const py::handle& id) {
                 const auto* entry = a.state()->db.find(to_id(id));
                 if (entry == nullptr) {
                     PyErr_SetObject(PyExc_KeyError, id.ptr());
                     throw py::error_already_set();
                 }
                 return *entry;
             })
        .def("__iter__", [](const Archive& a) { return EntryIterator(a.state()); })
        .def("edit",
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
                 return Transaction(self, a, value_or_raise(std::move(*editor)));
             })
        .def("close", &Archive::close)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Archive& a, const py::handle&, const py::handle&, const py::handle&) {
            a.close();
            return false;
        });

    m.def(
        "open",
        [](const py::handle& path_value) {
            auto path = to_path(path_value);
            std::optional<kestrune::expected<DatDatabase, DatError>> db;
            {
                py::gil_scoped_release unlocked;
                db.emplace(DatDatabase::open(path));
            }
            return Archive(make_state(std::move(*db)), path);
        },
        py::arg("path"));
    m.def(
        "open_bytes",
        [](const py::handle& data) {
            // A copy: the caller's buffer may be mutable, and the archive
            // must not change under its readers.
            const auto bytes = ByteView(data).bytes();
            std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
            std::optional<kestrune::expected<DatDatabase, DatError>> db;
            {
                py::gil_scoped_release unlocked;
                db.emplace(DatDatabase::open_memory(std::move(copy)));
            }
            return Archive(make_state(std::move(*db)), std::nullopt);
        },
        py::arg("data"));
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Reader and editor of the block-structured .dat archives.";
    g_base_error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "kestrune_dat.DatError", "A failure of the archive library.", PyExc_Exception, nullptr));
    g_base_error.attr("kind") = py::none();
    m.attr("DatError") = g_base_error;
    struct Named {
        DatError::Kind kind;
        const char* name;
    };
    // One class for each kind the library reports.
    const Named named[] = {
        {DatError::Kind::Io, "IoError"},
        {DatError::Kind::BinRead, "BinReadError"},
        {DatError::Kind::NotFound, "NotFoundError"},
        {DatError::Kind::DuplicateId, "DuplicateIdError"},
        {DatError::Kind::Corruption, "CorruptionError"},
        {DatError::Kind::DecompressionFailed, "DecompressionFailedError"},
        {DatError::Kind::PathError, "PathError"},
        {DatError::Kind::Other, "OtherError"},
    };
    g_kind_errors.assign(static_cast<std::size_t>(DatError::Kind::Other) + 1, py::object());
    for (const auto& n : named) {
        const std::string qualified = std::string("kestrune_dat.") + n.name;
        py::object type =
            py::reinterpret_steal<py::object>(PyErr_NewException(qualified.c_str(), g_base_error.ptr(), nullptr));
        type.attr("kind") = py::str(std::string(kestrune_dat::kind_name(n.kind)));
        m.attr(n.name) = type;
        g_kind_errors[static_cast<std::size_t>(n.kind)] = type;
    }
    // Released before the interpreter finalises, not by static destructors.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        g_kind_errors.clear();
        g_base_error = py::object();
    }));
    bind(m);
}
