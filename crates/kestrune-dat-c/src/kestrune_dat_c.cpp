// The C interface over the archive library: every entry point catches what
// C++ may throw (allocation failures) and turns DatError into a status and an
// error object, so nothing but plain data crosses into C.
#include <kestrune_dat.h>

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/error.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/version.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

// Gives C callers opaque handles over the C++ archive library. Fallible calls check pointers and
// flags first, then run the library work, mostly inside guarded, and leave through fail, which
// pairs a status with an optional error object. Outputs are written once the work has succeeded;
// the size reported by kestrune_dat_read_into is the exception, since it also accompanies a
// too-small buffer. An archive handle is filled once by adopt and only read through const pointers
// afterwards, while an editor handle carries staged changes until commit or close. Handles and
// errors come from new and go back through their own release call; file contents and texts come
// from malloc and go back through kestrune_dat_free.
struct kestrune_dat_archive {
    kestrune_dat::DatDatabase db;
    // Sorted once at open, so that enumeration by index is constant time
    // and needs no state shared between threads.
    std::vector<std::uint32_t> ids;
};

// Completes the opaque C type around one DatEditor. It shares nothing with archive handles, so
// staging a change here does not touch the ids or entries an open archive handle reports.
struct kestrune_dat_editor {
    kestrune_dat::DatEditor editor;
};

// Built in fail and not changed afterwards. The string lives inside the object because
// kestrune_dat_error_message hands out its c_str(), which stays valid until the object is freed.
struct kestrune_dat_error {
    int status;
    std::string message;
};

namespace {

using Kind = kestrune_dat::DatError::Kind;

// The shift by one keeps 0 free for success: Kind::Io is 0 and becomes 1, Kind::NotFound is 2 and
// becomes 3. kestrune_dat_status_name subtracts the one again, so the two must change together.
constexpr int status_of(Kind kind) noexcept { return static_cast<int>(kind) + 1; }

// The status codes are the library's error kinds, one apart: a kind added or
// moved there must show here.
static_assert(status_of(Kind::Io) == KESTRUNE_DAT_ERROR_IO);
static_assert(status_of(Kind::BinRead) == KESTRUNE_DAT_ERROR_BIN_READ);
static_assert(status_of(Kind::NotFound) == KESTRUNE_DAT_ERROR_NOT_FOUND);
static_assert(status_of(Kind::DuplicateId) == KESTRUNE_DAT_ERROR_DUPLICATE_ID);
static_assert(status_of(Kind::DuplicateNamespacedId) == KESTRUNE_DAT_ERROR_DUPLICATE_NAMESPACED_ID);
static_assert(status_of(Kind::InvalidMagic) == KESTRUNE_DAT_ERROR_INVALID_MAGIC);
static_assert(status_of(Kind::UnsupportedVersion) == KESTRUNE_DAT_ERROR_UNSUPPORTED_VERSION);
static_assert(status_of(Kind::InvalidNamespace) == KESTRUNE_DAT_ERROR_INVALID_NAMESPACE);
static_assert(status_of(Kind::Corruption) == KESTRUNE_DAT_ERROR_CORRUPTION);
static_assert(status_of(Kind::DecompressionFailed) == KESTRUNE_DAT_ERROR_DECOMPRESSION_FAILED);
static_assert(status_of(Kind::PathError) == KESTRUNE_DAT_ERROR_PATH);
static_assert(status_of(Kind::Other) == KESTRUNE_DAT_ERROR_OTHER);
// Codes from 100 up belong to conditions this layer raises itself, such as a NULL argument or a
// small buffer. Kind::Other maps to 12, which leaves 13 to 99 for further library kinds.
static_assert(status_of(Kind::Other) < KESTRUNE_DAT_ERROR_INVALID_ARGUMENT, "the library's kinds reach the C codes");

// The first version's structures: their sizes are what older callers pass.
static_assert(sizeof(kestrune_dat_entry) == KESTRUNE_DAT_ENTRY_SIZE_V1);
// Sixteen 32-bit fields and 16 raw bytes make 64 + 16 = 80, with no padding. The constant is the
// floor copy_out holds callers to, so it has to keep this value even when a later field makes the
// structure larger.
static_assert(sizeof(kestrune_dat_header) == KESTRUNE_DAT_HEADER_SIZE_V1);

// Returns the status it was given, so that callers can end with "return fail(...)". If the error
// object cannot be allocated, *error keeps its former value; a caller that started it at NULL can
// tell that no text is available.
int fail(kestrune_dat_error** error, int status, std::string message) noexcept {
    if (error != nullptr) {
        try {
            *error = new kestrune_dat_error{status, std::move(message)};
        } catch (...) {
            // Without memory for the object the status still says what happened.
        }
    }
    return status;
}

// Reading the message may allocate. The inner fail is noexcept, so the handler is reached only
// when preparing the text throws, and it then reports the same status with an empty message
// instead of losing the kind.
int fail(kestrune_dat_error** error, const kestrune_dat::DatError& e) noexcept {
    try {
        return fail(error, status_of(e.kind()), e.message());
    } catch (...) {
        return fail(error, status_of(e.kind()), {});
    }
}

int invalid(kestrune_dat_error** error, const char* what) noexcept {
    return fail(error, KESTRUNE_DAT_ERROR_INVALID_ARGUMENT, what);
}

// Runs body, mapping an exception (allocation) to a status.
template <typename Body>
int guarded(kestrune_dat_error** error, Body&& body) noexcept {
    // The function is noexcept, so an exception that got past these handlers would end the
    // program. bad_alloc has to be caught ahead of std::exception, its base class, or running out
    // of memory would be reported as KESTRUNE_DAT_ERROR_OTHER.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(error, KESTRUNE_DAT_ERROR_OUT_OF_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return fail(error, KESTRUNE_DAT_ERROR_OTHER, e.what());
    } catch (...) {
        return fail(error, KESTRUNE_DAT_ERROR_OTHER, "unexpected failure");
    }
}

// Last step of both ways to open: turns a loaded database into a handle, or its error into a
// status. It may throw while sorting or allocating, so it has to be called inside guarded, with a
// non-NULL archive. *archive is assigned only on success.
int adopt(kestrune::expected<kestrune_dat::DatDatabase, kestrune_dat::DatError>&& db, kestrune_dat_archive** archive,
          kestrune_dat_error** error) {
    if (!db) return fail(error, db.error());
    // Must come before the database is moved into the handle, because the list is taken from *db.
    auto ids = db->sorted_ids();
    *archive = new kestrune_dat_archive{std::move(*db), std::move(ids)};
    return KESTRUNE_DAT_OK;
}

// The initialisers are positional, so their order has to follow the field order of
// kestrune_dat_entry. All six fields are 32-bit integers, and a swapped pair would compile
// unnoticed.
kestrune_dat_entry to_c(const kestrune_dat::DatFileEntry& e) noexcept {
    return {e.id, e.bit_flags, e.offset, e.size, e.timestamp, e.version};
}

// The structure-size rule: a caller built against an older header passes its
// own, smaller size and gets the fields it knows; one built against a newer
// header gets every field this library knows and zeros after them. Less than
// the first version's structure is a mistake, not an older caller.
template <typename T>
int copy_out(const T& value, std::size_t first_size, void* out, std::size_t size, kestrune_dat_error** error) noexcept {
    if (out == nullptr) return invalid(error, "output structure is NULL");
    // Tested before any byte is written, so a refused call leaves the caller's structure as it
    // was.
    if (size < first_size) {
        return fail(
            error, KESTRUNE_DAT_ERROR_INVALID_ARGUMENT,
            "output structure size " + std::to_string(size) + " is below the least, " + std::to_string(first_size));
    }
    // With a 24-byte entry, a caller passing 24 gets exactly those bytes, and one passing 32 gets
    // 24 copied here and the last 8 zeroed below. Were the library's entry to grow to 32, a caller
    // passing 24 would get the first 24 only, which is why new fields can go only at the end.
    std::memcpy(out, &value, std::min(size, sizeof value));
    if (size > sizeof value) std::memset(static_cast<unsigned char*>(out) + sizeof value, 0, size - sizeof value);
    return KESTRUNE_DAT_OK;
}

// Shared by both read calls, which have already refused unknown flags and a NULL archive. A
// missing identifier comes back as an error value, but allocation may still throw, so it is called
// inside guarded.
kestrune::expected<kestrune_dat::Bytes, kestrune_dat::DatError> read_file(const kestrune_dat_archive* archive,
                                                                          std::uint32_t id, unsigned flags) {
    return (flags & KESTRUNE_DAT_READ_CHECKED) != 0 ? archive->db.get_file_checked(id) : archive->db.get_file(id);
}

}  // namespace

extern "C" {

int kestrune_dat_error_status(const kestrune_dat_error* error) {
    return error != nullptr ? error->status : KESTRUNE_DAT_ERROR_INVALID_ARGUMENT;
}

const char* kestrune_dat_error_message(const kestrune_dat_error* error) {
    return error != nullptr ? error->message.c_str() : "";
}

void kestrune_dat_error_free(kestrune_dat_error* error) { delete error; }

// The switch names the codes that have no library kind behind them; the range test below covers 1
// to 12.
const char* kestrune_dat_status_name(int status) {
    switch (status) {
        case KESTRUNE_DAT_OK: return "Ok";
        case KESTRUNE_DAT_ERROR_INVALID_ARGUMENT: return "InvalidArgument";
        case KESTRUNE_DAT_ERROR_BUFFER_TOO_SMALL: return "BufferTooSmall";
        case KESTRUNE_DAT_ERROR_OUT_OF_MEMORY: return "OutOfMemory";
        default: break;
    }
    // Keeps the cast within the known kinds. Status 3 becomes kind 2, "NotFound"; 13 or -1 falls
    // through to the empty string. The name leaves as a bare pointer without a length, so
    // kind_name has to return NUL-terminated text.
    if (status >= KESTRUNE_DAT_ERROR_IO && status <= KESTRUNE_DAT_ERROR_OTHER)
        return kestrune_dat::kind_name(static_cast<kestrune_dat::DatError::Kind>(status - 1)).data();
    return "";
}

const char* kestrune_dat_version(void) {
    // version() views a string literal: NUL-terminated.
    return kestrune_dat::version().data();
}

// Matches the std::malloc in kestrune_dat_read and kestrune_dat_language_string_parse. A buffer
// made with new must not be handed out for release here.
void kestrune_dat_free(void* memory) { std::free(memory); }

int kestrune_dat_open(const char* path, kestrune_dat_archive** archive, kestrune_dat_error** error) {
    return kestrune_dat_open_with(path, 0, archive, error);
}

int kestrune_dat_open_with(const char* path, unsigned flags, kestrune_dat_archive** archive,
                           kestrune_dat_error** error) {
    if (path == nullptr) return invalid(error, "path is NULL");
    if (archive == nullptr) return invalid(error, "archive output is NULL");
    // Masks off the known bit and refuses whatever remains: flags 3 leaves 2 and fails, even
    // though its lowest bit is valid.
    if ((flags & ~unsigned{KESTRUNE_DAT_OPEN_ANY_FILE}) != 0) return invalid(error, "unknown open flags");
    return guarded(error, [&] {
        if ((flags & KESTRUNE_DAT_OPEN_ANY_FILE) == 0) {
            // Runs before the directory is read, so a file of another kind is turned away by its
            // signature and not by a later directory error.
            if (auto checked = kestrune_dat::check_archive_signature(path); !checked) {
                const kestrune_dat::DatError& e = checked.error();
                // "PATH is not an archive: ..." is the whole message.
                if (e.kind() == Kind::InvalidMagic) return fail(error, KESTRUNE_DAT_ERROR_INVALID_MAGIC, *e.text());
                return fail(error, e);
            }
        }
        return adopt(kestrune_dat::DatDatabase::open(path), archive, error);
    });
}

int kestrune_dat_open_memory(const void* data, size_t size, kestrune_dat_archive** archive,
                             kestrune_dat_error** error) {
    if (data == nullptr && size != 0) return invalid(error, "data is NULL");
    if (archive == nullptr) return invalid(error, "archive output is NULL");
    return guarded(error, [&] {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // The copy is made inside guarded because it allocates. NULL with size 0 yields an empty
        // vector, which is passed on for open_memory to judge; no signature check happens on this
        // path.
        std::vector<std::uint8_t> copy(bytes, bytes + size);
        return adopt(kestrune_dat::DatDatabase::open_memory(std::move(copy)), archive, error);
    });
}

void kestrune_dat_close(kestrune_dat_archive* archive) { delete archive; }

int kestrune_dat_get_header(const kestrune_dat_archive* archive, kestrune_dat_header* header, size_t size,
                            kestrune_dat_error** error) {
    if (archive == nullptr) return invalid(error, "archive is NULL");
    const auto& h = archive->db.header();
    // Zeroed first, so that version_string holds no stray bytes if the library's array is the
    // shorter one. Copying field by field keeps the C layout independent of the library's own
    // header type.
    kestrune_dat_header out{};
    out.magic = h.magic;
    out.block_size = h.block_size;
    out.file_size = h.file_size;
    out.dataset = h.dataset;
    out.subset = h.subset;
    out.free_head = h.free_head;
    out.free_tail = h.free_tail;
    out.free_count = h.free_count;
    out.root_offset = h.root_offset;
    out.new_lru = h.new_lru;
    out.old_lru = h.old_lru;
    out.use_lru = h.use_lru;
    out.master_map_id = h.master_map_id;
    out.engine_version = h.engine_version;
    out.game_version = h.game_version;
    // Copies raw bytes up to the smaller of the two sizes and adds no terminator, so the field
    // cannot be treated as a C string.
    std::memcpy(out.version_string, h.version_string.data(),
                std::min(h.version_string.size(), sizeof out.version_string));
    out.version_minor = h.version_minor;
    return copy_out(out, KESTRUNE_DAT_HEADER_SIZE_V1, header, size, error);
}

// Passes the library's enumerator on by number, and kestrune_dat_file_type casts the other way.
// Both rely on DatArchiveKind being numbered like kestrune_dat_kind.
int kestrune_dat_archive_kind(const kestrune_dat_archive* archive) {
    return archive != nullptr ? static_cast<int>(archive->db.archive_kind()) : -1;
}

uint64_t kestrune_dat_file_length(const kestrune_dat_archive* archive) {
    return archive != nullptr ? archive->db.file_length() : 0;
}

size_t kestrune_dat_count(const kestrune_dat_archive* archive) { return archive != nullptr ? archive->ids.size() : 0; }

int kestrune_dat_entry_at(const kestrune_dat_archive* archive, size_t index, kestrune_dat_entry* entry, size_t size,
                          kestrune_dat_error** error) {
    if (archive == nullptr) return invalid(error, "archive is NULL");
    // With three files, 0 to 2 pass; an empty archive refuses every index.
    if (index >= archive->ids.size()) return invalid(error, "index out of range");
    // find is dereferenced without a test because the identifier comes from ids, which adopt took
    // from this same database.
    return copy_out(to_c(*archive->db.find(archive->ids[index])), KESTRUNE_DAT_ENTRY_SIZE_V1, entry, size, error);
}

int kestrune_dat_find(const kestrune_dat_archive* archive, uint32_t id, kestrune_dat_entry* entry, size_t size,
                      kestrune_dat_error** error) {
    if (archive == nullptr) return invalid(error, "archive is NULL");
    // Checks the output before the lookup, so a bad structure argument is reported even when the
    // identifier is missing too. The blank entry is never copied: either condition makes copy_out
    // return its error first.
    if (entry == nullptr || size < KESTRUNE_DAT_ENTRY_SIZE_V1) {
        return copy_out(kestrune_dat_entry{}, KESTRUNE_DAT_ENTRY_SIZE_V1, entry, size, error);
    }
    const auto* found = archive->db.find(id);
    // Building the not-found error may allocate, so this branch alone is guarded; the successful
    // path only copies plain fields.
    if (found == nullptr) return guarded(error, [&] { return fail(error, kestrune_dat::DatError::not_found(id)); });
    return copy_out(to_c(*found), KESTRUNE_DAT_ENTRY_SIZE_V1, entry, size, error);
}

int kestrune_dat_read(const kestrune_dat_archive* archive, uint32_t id, unsigned flags, uint8_t** data, size_t* size,
                      kestrune_dat_error** error) {
    if (archive == nullptr) return invalid(error, "archive is NULL");
    if (data == nullptr || size == nullptr) return invalid(error, "data or size output is NULL");
    if ((flags & ~unsigned{KESTRUNE_DAT_READ_CHECKED}) != 0) return invalid(error, "unknown read flags");
    return guarded(error, [&] {
        auto bytes = read_file(archive, id, flags);
        if (!bytes) return fail(error, bytes.error());
        std::uint8_t* copy = nullptr;
        // An empty file skips malloc, which may return NULL for a size of 0 and would then look
        // like memory running out. The caller gets NULL and size 0 with a success status.
        if (!bytes->empty()) {
            copy = static_cast<std::uint8_t*>(std::malloc(bytes->size()));
            if (copy == nullptr) return fail(error, KESTRUNE_DAT_ERROR_OUT_OF_MEMORY, "out of memory");
            std::memcpy(copy, bytes->data(), bytes->size());
        }
        *data = copy;
        *size = bytes->size();
        return static_cast<int>(KESTRUNE_DAT_OK);
    });
}

// Reads, and where needed expands, the whole file on each call, even one that only asks for the
// size. A caller that can take library memory avoids the second pass with kestrune_dat_read.
int kestrune_dat_read_into(const kestrune_dat_archive* archive, uint32_t id, unsigned flags, void* buffer,
                           size_t capacity, size_t* needed, kestrune_dat_error** error) {
    if (archive == nullptr) return invalid(error, "archive is NULL");
    if (needed == nullptr) return invalid(error, "needed output is NULL");
    if (buffer == nullptr && capacity != 0) return invalid(error, "buffer is NULL");
    if ((flags & ~unsigned{KESTRUNE_DAT_READ_CHECKED}) != 0) return invalid(error, "unknown read flags");
    return guarded(error, [&] {
        auto bytes = read_file(archive, id, flags);
        if (!bytes) return fail(error, bytes.error());
        *needed = bytes->size();
        // Comes after *needed is set, so the caller can allocate and retry. For a 10-byte file,
        // NULL with capacity 0 gives needed 10 and the too-small status; an empty file succeeds
        // with the same arguments.
        if (bytes->size() > capacity)
            return fail(
                error, KESTRUNE_DAT_ERROR_BUFFER_TOO_SMALL,
                "buffer of " + std::to_string(capacity) + " bytes is too small for " + std::to_string(bytes->size()));
        // An empty file may come with a NULL buffer, which memcpy does not accept even for zero
        // bytes.
        if (!bytes->empty()) std::memcpy(buffer, bytes->data(), bytes->size());
        return static_cast<int>(KESTRUNE_DAT_OK);
    });
}

// Has no error parameter, so the status is all a caller learns. The range test comes before the
// cast, which keeps numbers outside 0 to 3 from reaching the library as a kind.
int kestrune_dat_file_type(uint32_t id, int kind, uint16_t* type) {
    if (type == nullptr || kind < KESTRUNE_DAT_KIND_PORTAL || kind > KESTRUNE_DAT_KIND_UNRECOGNISED)
        return KESTRUNE_DAT_ERROR_INVALID_ARGUMENT;
    *type = kestrune_dat::DatFileType::from_id_in_dat(id, static_cast<kestrune_dat::DatArchiveKind>(kind)).value();
    return KESTRUNE_DAT_OK;
}

// Searches the library's list of types from the start on each call. An unknown value gives NULL
// here, unlike kestrune_dat_status_name, which gives an empty string.
const char* kestrune_dat_file_type_name(uint16_t type) {
    // The names are string literals of the library: NUL-terminated views.
    for (const auto t : kestrune_dat::DatFileType::all())
        if (t.value() == type) return t.name().data();
    return nullptr;
}

int kestrune_dat_language_string_parse(const void* data, size_t size, uint32_t* id, char** text, size_t* text_size,
                                       kestrune_dat_error** error) {
    if (data == nullptr && size != 0) return invalid(error, "data is NULL");
    if (id == nullptr || text == nullptr) return invalid(error, "id or text output is NULL");
    return guarded(error, [&] {
        auto record = kestrune_dat::LanguageString::parse(
            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
        // The parser has an error type of its own; wrapping it in a DatError gives it a kind that
        // fail can turn into a status.
        if (!record) return fail(error, kestrune_dat::DatError(record.error()));
        // One byte more for the NUL: "abc" takes 4 bytes and reports a text_size of 3. An empty
        // text therefore still yields a non-NULL, one-byte allocation that has to be freed, unlike
        // an empty file from kestrune_dat_read.
        auto* copy = static_cast<char*>(std::malloc(record->text.size() + 1));
        if (copy == nullptr) return fail(error, KESTRUNE_DAT_ERROR_OUT_OF_MEMORY, "out of memory");
        std::memcpy(copy, record->text.c_str(), record->text.size() + 1);
        *id = record->id;
        *text = copy;
        if (text_size != nullptr) *text_size = record->text.size();
        return static_cast<int>(KESTRUNE_DAT_OK);
    });
}

// *editor is written only after both the open and the allocation succeed. If the allocation
// throws, the local result still owns the opened editor and destroys it on the way out.
int kestrune_dat_editor_open(const char* path, kestrune_dat_editor** editor, kestrune_dat_error** error) {
    if (path == nullptr) return invalid(error, "path is NULL");
    if (editor == nullptr) return invalid(error, "editor output is NULL");
    return guarded(error, [&] {
        auto opened = kestrune_dat::DatEditor::open(path);
        if (!opened) return fail(error, opened.error());
        *editor = new kestrune_dat_editor{std::move(*opened)};
        return static_cast<int>(KESTRUNE_DAT_OK);
    });
}

int kestrune_dat_editor_put(kestrune_dat_editor* editor, uint32_t id, const void* data, size_t size, unsigned flags,
                            kestrune_dat_error** error) {
    if (editor == nullptr) return invalid(error, "editor is NULL");
    if (data == nullptr && size != 0) return invalid(error, "data is NULL");
    if ((flags & ~unsigned{KESTRUNE_DAT_PUT_COMPRESS}) != 0) return invalid(error, "unknown put flags");
    return guarded(error, [&] {
        kestrune_dat::PutOptions options;
        options.compress = (flags & KESTRUNE_DAT_PUT_COMPRESS) != 0;
        // NULL with size 0 forms an empty span, so this stages an empty file and not a removal.
        auto put = editor->editor.put(id, {static_cast<const std::uint8_t*>(data), size}, options);
        if (!put) return fail(error, put.error());
        return static_cast<int>(KESTRUNE_DAT_OK);
    });
}

int kestrune_dat_editor_remove(kestrune_dat_editor* editor, uint32_t id, int* existed, kestrune_dat_error** error) {
    if (editor == nullptr) return invalid(error, "editor is NULL");
    return guarded(error, [&] {
        auto removed = editor->editor.remove(id);
        if (!removed) return fail(error, removed.error());
        // Removing an absent identifier is a success with *existed set to 0. On failure *existed
        // is not written.
        if (existed != nullptr) *existed = *removed ? 1 : 0;
        return static_cast<int>(KESTRUNE_DAT_OK);
    });
}

// Does not release the handle, whether it succeeds or fails; kestrune_dat_editor_close is still
// needed afterwards.
int kestrune_dat_editor_commit(kestrune_dat_editor* editor, kestrune_dat_error** error) {
    if (editor == nullptr) return invalid(error, "editor is NULL");
    return guarded(error, [&] {
        auto done = editor->editor.commit();
        if (!done) return fail(error, done.error());
        return static_cast<int>(KESTRUNE_DAT_OK);
    });
}

void kestrune_dat_editor_close(kestrune_dat_editor* editor) { delete editor; }

}  // extern "C"
