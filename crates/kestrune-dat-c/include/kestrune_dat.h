/**
 * @file
 * The archive reader and editor for C and for every language that calls C.
 *
 * C99 and C++ both compile this header. Every exported symbol starts with
 * `kestrune_dat_` and every constant with `KESTRUNE_DAT_`. Handles are opaque;
 * no C++ type or exception crosses this interface.
 *
 * **Errors.** A function that can fail returns #KESTRUNE_DAT_OK (0) or a
 * status code (kestrune_dat_status). When its last argument @p error is not
 * NULL, a failure also stores there a new error object holding the status
 * and the text to show the user; release it with kestrune_dat_error_free().
 * On success *error is left as it was. A NULL handle or output pointer, a
 * size too small, or a flag this library does not know (one of a newer
 * header), is #KESTRUNE_DAT_ERROR_INVALID_ARGUMENT, never a crash or a flag
 * passed over.
 *
 * **Threads.** The functions taking a `const kestrune_dat_archive*` may be
 * called from any number of threads at once on one handle. Opening,
 * closing, and everything on an editor handle is one thread's at a time.
 * Error objects are immutable: any thread may read one.
 *
 * **ABI.** Within a major version the interface only grows: functions,
 * constants and fields at the end of the structures are added, nothing is
 * removed or changed. Structures are passed with their size, so that a
 * program built against an older header keeps working with a newer library:
 * a size below the structure's first version (#KESTRUNE_DAT_ENTRY_SIZE_V1,
 * #KESTRUNE_DAT_HEADER_SIZE_V1) is #KESTRUNE_DAT_ERROR_INVALID_ARGUMENT; a
 * larger size than the library knows gets every field it knows and the rest
 * of the caller's bytes set to zero.
 *
 * **Messages.** kestrune_dat_error_message() is one line of plain UTF-8: no
 * line breaks, no terminal escapes (control characters in a path or a text
 * are shown as backslash escapes), identifiers spelled 0xXXXXXXXX.
 *
 * Listing an archive:
 * @code
 * kestrune_dat_archive* dat = NULL;
 * kestrune_dat_error* error = NULL;
 * if (kestrune_dat_open("portal.dat", &dat, &error) != KESTRUNE_DAT_OK) {
 *     fprintf(stderr, "%s\n", kestrune_dat_error_message(error));
 *     kestrune_dat_error_free(error);
 *     return 1;
 * }
 * for (size_t i = 0; i < kestrune_dat_count(dat); ++i) {
 *     kestrune_dat_entry entry;
 *     kestrune_dat_entry_at(dat, i, &entry, sizeof entry, NULL);
 *     printf("0x%08" PRIX32 " %" PRIu32 "\n", entry.id, entry.size);
 * }
 * kestrune_dat_close(dat);
 * @endcode
 */
#ifndef KESTRUNE_DAT_H
#define KESTRUNE_DAT_H

#include <stddef.h>
#include <stdint.h>

/** @cond */
#if defined(__GNUC__) || defined(__clang__)
#define KESTRUNE_DAT_C_API __attribute__((visibility("default")))
#else
#define KESTRUNE_DAT_C_API
#endif
/** @endcond */

/** @name Version of this header
    kestrune_dat_version() tells the version of the library a program runs with. */
/**@{*/
/** Major version: changes break the interface. */
#define KESTRUNE_DAT_VERSION_MAJOR 0
/** Minor version: features added compatibly. */
#define KESTRUNE_DAT_VERSION_MINOR 4
/** Patch version: fixes only. */
#define KESTRUNE_DAT_VERSION_PATCH 0
/** The version as "MAJOR.MINOR.PATCH". */
#define KESTRUNE_DAT_VERSION_STRING "0.4.0"
/**@}*/

/** Size of kestrune_dat_entry in the interface's first version: the least a caller may pass. */
#define KESTRUNE_DAT_ENTRY_SIZE_V1 24
/** Size of kestrune_dat_header in the interface's first version: the least a caller may pass. */
#define KESTRUNE_DAT_HEADER_SIZE_V1 80

#ifdef __cplusplus
extern "C" {
#endif

/** What a function returns: 0 for success, else what went wrong. */
typedef enum kestrune_dat_status {
    KESTRUNE_DAT_OK = 0,                            /**< Success. */
    KESTRUNE_DAT_ERROR_IO = 1,                      /**< A system call failed or the input ended inside a read. */
    KESTRUNE_DAT_ERROR_BIN_READ = 2,                /**< A record (the header, a directory node) could not be read. */
    KESTRUNE_DAT_ERROR_NOT_FOUND = 3,               /**< No file has the identifier. */
    KESTRUNE_DAT_ERROR_DUPLICATE_ID = 4,            /**< An identifier given twice. */
    KESTRUNE_DAT_ERROR_DUPLICATE_NAMESPACED_ID = 5, /**< An identifier given twice in one namespace. */
    KESTRUNE_DAT_ERROR_INVALID_MAGIC = 6,           /**< A file's magic is not its format's. */
    KESTRUNE_DAT_ERROR_UNSUPPORTED_VERSION = 7,     /**< A format version that cannot be read. */
    KESTRUNE_DAT_ERROR_INVALID_NAMESPACE = 8,       /**< A namespace name that is not valid. */
    KESTRUNE_DAT_ERROR_CORRUPTION = 9,              /**< The archive contradicts itself (a loop). */
    KESTRUNE_DAT_ERROR_DECOMPRESSION_FAILED = 10,   /**< A compressed file fell short of its declared size. */
    KESTRUNE_DAT_ERROR_PATH = 11,                   /**< A file could not be opened or created. */
    KESTRUNE_DAT_ERROR_OTHER = 12,                  /**< Anything else the library refuses. */
    KESTRUNE_DAT_ERROR_INVALID_ARGUMENT = 100,      /**< A NULL pointer, a size too small or a value out of range. */
    KESTRUNE_DAT_ERROR_BUFFER_TOO_SMALL = 101,      /**< The caller's buffer cannot hold the result. */
    KESTRUNE_DAT_ERROR_OUT_OF_MEMORY = 102          /**< An allocation failed. */
} kestrune_dat_status;

/** The kind of archive a header describes (values are stable). */
typedef enum kestrune_dat_kind {
    KESTRUNE_DAT_KIND_PORTAL = 0,      /**< The archive magic, 1024-byte blocks, dataset 1. */
    KESTRUNE_DAT_KIND_CELL = 1,        /**< The archive magic, 256-byte blocks, dataset 2. */
    KESTRUNE_DAT_KIND_OTHER = 2,       /**< The archive magic, any other block size or dataset. */
    KESTRUNE_DAT_KIND_UNRECOGNISED = 3 /**< A header whose magic is not an archive's. */
} kestrune_dat_kind;

/** Flags of kestrune_dat_read() and kestrune_dat_read_into(). */
enum {
    /** A compressed file must expand to exactly its declared size, else
        #KESTRUNE_DAT_ERROR_DECOMPRESSION_FAILED. */
    KESTRUNE_DAT_READ_CHECKED = 1u
};

/** Flags of kestrune_dat_open_with(). */
enum {
    /** Open a file whose first bytes are not an archive's (too short for a
        header, another magic) and read it as one all the same. */
    KESTRUNE_DAT_OPEN_ANY_FILE = 1u
};

/** Flags of kestrune_dat_editor_put(). */
enum {
    KESTRUNE_DAT_PUT_COMPRESS = 1u /**< Store the file compressed. */
};

/** An open archive (kestrune_dat_open()). */
typedef struct kestrune_dat_archive kestrune_dat_archive;
/** An archive open for changing (kestrune_dat_editor_open()). */
typedef struct kestrune_dat_editor kestrune_dat_editor;
/** A failure: its status and the text to show (kestrune_dat_error_message()). */
typedef struct kestrune_dat_error kestrune_dat_error;

/** The archive header, every field as stored. */
typedef struct kestrune_dat_header {
    uint32_t magic;             /**< 0x5442 in an archive. */
    uint32_t block_size;        /**< Bytes per block, the 4-byte link included. */
    uint32_t file_size;         /**< The archive's length as the writer recorded it. */
    uint32_t dataset;           /**< 1 in a portal archive, 2 in a cell archive. */
    uint32_t subset;            /**< As stored. */
    uint32_t free_head;         /**< The free-block list's head. */
    uint32_t free_tail;         /**< The free-block list's tail. */
    uint32_t free_count;        /**< The free-block list's length. */
    uint32_t root_offset;       /**< The root directory node's first block. */
    uint32_t new_lru;           /**< As stored. */
    uint32_t old_lru;           /**< As stored. */
    uint32_t use_lru;           /**< As stored. */
    uint32_t master_map_id;     /**< As stored. */
    uint32_t engine_version;    /**< As stored. */
    uint32_t game_version;      /**< As stored. */
    uint8_t version_string[16]; /**< Raw bytes, as stored. */
    uint32_t version_minor;     /**< As stored. */
} kestrune_dat_header;

/** A directory entry: one file's identifier and where its bytes are. */
typedef struct kestrune_dat_entry {
    uint32_t id;        /**< The file's identifier. */
    uint32_t bit_flags; /**< Bit 0: stored compressed. */
    uint32_t offset;    /**< The first block of the file's chain. */
    uint32_t size;      /**< Stored bytes. */
    uint32_t timestamp; /**< As stored. */
    uint32_t version;   /**< As stored. */
} kestrune_dat_entry;

/** @name Errors */
/**@{*/
/** The error's status; #KESTRUNE_DAT_ERROR_INVALID_ARGUMENT for NULL. */
KESTRUNE_DAT_C_API int kestrune_dat_error_status(const kestrune_dat_error* error);
/** The text to show the user, UTF-8, owned by @p error; "" for NULL. */
KESTRUNE_DAT_C_API const char* kestrune_dat_error_message(const kestrune_dat_error* error);
/** Releases an error object; NULL is allowed. */
KESTRUNE_DAT_C_API void kestrune_dat_error_free(kestrune_dat_error* error);
/** The status's name, for example "NotFound" (a static string); "" for an unknown value. */
KESTRUNE_DAT_C_API const char* kestrune_dat_status_name(int status);
/**@}*/

/** The version of the library linked in, "MAJOR.MINOR.PATCH" (a static
    string); it can differ from #KESTRUNE_DAT_VERSION_STRING when a program
    runs against another build of the shared library. */
KESTRUNE_DAT_C_API const char* kestrune_dat_version(void);

/** Releases memory the library allocated for the caller (file contents,
    texts); NULL is allowed. */
KESTRUNE_DAT_C_API void kestrune_dat_free(void* memory);

/** @name Opening */
/**@{*/
/** Opens the archive at @p path (a NUL-terminated file name) and reads its
    directory into *@p archive. Not thread-safe with respect to @p archive.
    Before reading the directory it checks the file's length and magic: a
    file that is not an archive (a folder, too short for a header, another
    magic) fails with #KESTRUNE_DAT_ERROR_INVALID_MAGIC and the message
    "PATH is not an archive: " followed by what was found. Same as
    kestrune_dat_open_with() with flags 0. */
KESTRUNE_DAT_C_API int kestrune_dat_open(const char* path, kestrune_dat_archive** archive, kestrune_dat_error** error);
/** kestrune_dat_open() with @p flags: 0 or #KESTRUNE_DAT_OPEN_ANY_FILE, which
    skips the check of the length and magic. */
KESTRUNE_DAT_C_API int kestrune_dat_open_with(const char* path, unsigned flags, kestrune_dat_archive** archive,
                                              kestrune_dat_error** error);
/** Opens the archive held in @p size bytes at @p data, copied: the caller's
    buffer may be freed once this returns. @p data may be NULL when @p size is 0.
    The bytes are read as an archive whatever their magic. */
KESTRUNE_DAT_C_API int kestrune_dat_open_memory(const void* data, size_t size, kestrune_dat_archive** archive,
                                                kestrune_dat_error** error);
/** Closes the archive; NULL is allowed. No other thread may be using it. */
KESTRUNE_DAT_C_API void kestrune_dat_close(kestrune_dat_archive* archive);
/**@}*/

/** @name Reading (any number of threads on one handle) */
/**@{*/
/** Copies the header into the @p size bytes at @p header (normally
    `sizeof *header`, at least #KESTRUNE_DAT_HEADER_SIZE_V1). */
KESTRUNE_DAT_C_API int kestrune_dat_get_header(const kestrune_dat_archive* archive, kestrune_dat_header* header,
                                               size_t size, kestrune_dat_error** error);
/** The kind of archive the header describes (kestrune_dat_kind); -1 for NULL. */
KESTRUNE_DAT_C_API int kestrune_dat_archive_kind(const kestrune_dat_archive* archive);
/** The archive's length in bytes when opened; 0 for NULL. */
KESTRUNE_DAT_C_API uint64_t kestrune_dat_file_length(const kestrune_dat_archive* archive);
/** How many files the directory lists; 0 for NULL. */
KESTRUNE_DAT_C_API size_t kestrune_dat_count(const kestrune_dat_archive* archive);
/** The entry at @p index (0 to count - 1) in ascending identifier order; its
    fields go to the @p size bytes at @p entry (normally `sizeof *entry`, at
    least #KESTRUNE_DAT_ENTRY_SIZE_V1).
    #KESTRUNE_DAT_ERROR_INVALID_ARGUMENT for an index out of range. */
KESTRUNE_DAT_C_API int kestrune_dat_entry_at(const kestrune_dat_archive* archive, size_t index,
                                             kestrune_dat_entry* entry, size_t size, kestrune_dat_error** error);
/** The entry of identifier @p id, as kestrune_dat_entry_at(); #KESTRUNE_DAT_ERROR_NOT_FOUND without one. */
KESTRUNE_DAT_C_API int kestrune_dat_find(const kestrune_dat_archive* archive, uint32_t id, kestrune_dat_entry* entry,
                                         size_t size, kestrune_dat_error** error);
/** The file @p id's bytes (expanded when stored compressed) in memory the
    library allocates: *@p data (release it with kestrune_dat_free(); NULL for
    an empty file) and *@p size. @p flags: 0 or #KESTRUNE_DAT_READ_CHECKED. */
KESTRUNE_DAT_C_API int kestrune_dat_read(const kestrune_dat_archive* archive, uint32_t id, unsigned flags,
                                         uint8_t** data, size_t* size, kestrune_dat_error** error);
/** The file @p id's bytes into the caller's @p capacity bytes at @p buffer
    (NULL allowed with capacity 0). *@p needed always receives the file's size
    when it could be read; when it exceeds @p capacity nothing is written and
    the result is #KESTRUNE_DAT_ERROR_BUFFER_TOO_SMALL. */
KESTRUNE_DAT_C_API int kestrune_dat_read_into(const kestrune_dat_archive* archive, uint32_t id, unsigned flags,
                                              void* buffer, size_t capacity, size_t* needed,
                                              kestrune_dat_error** error);
/**@}*/

/** @name File types and records (any thread) */
/**@{*/
/** The file type of identifier @p id in an archive of kind @p kind
    (kestrune_dat_kind): its stable value into *@p type.
    #KESTRUNE_DAT_ERROR_INVALID_ARGUMENT for an unknown kind. */
KESTRUNE_DAT_C_API int kestrune_dat_file_type(uint32_t id, int kind, uint16_t* type);
/** A file type's name, for example "LanguageString" (a static string); NULL
    for a value that is no type. */
KESTRUNE_DAT_C_API const char* kestrune_dat_file_type_name(uint16_t type);
/** Reads the language-string record at the start of @p size bytes at @p data:
    its identifier into *@p id and its text, UTF-8 and NUL-terminated, into
    *@p text (release it with kestrune_dat_free()), its length without the NUL
    into *@p text_size (may be NULL). */
KESTRUNE_DAT_C_API int kestrune_dat_language_string_parse(const void* data, size_t size, uint32_t* id, char** text,
                                                          size_t* text_size, kestrune_dat_error** error);
/**@}*/

/** @name Editing (one thread at a time per editor)
    Changes are staged in memory and become durable all at once on commit;
    closing an editor without committing leaves the archive as it was. An
    archive handle opened before a commit keeps reading the old contents:
    open it again to see the new ones. */
/**@{*/
/** Opens the archive at @p path for changing; fails with
    #KESTRUNE_DAT_ERROR_OTHER while another editor holds it. */
KESTRUNE_DAT_C_API int kestrune_dat_editor_open(const char* path, kestrune_dat_editor** editor,
                                                kestrune_dat_error** error);
/** Stages @p size bytes at @p data (NULL allowed when size is 0) as the file
    @p id, new or replacing. @p flags: 0 or #KESTRUNE_DAT_PUT_COMPRESS. */
KESTRUNE_DAT_C_API int kestrune_dat_editor_put(kestrune_dat_editor* editor, uint32_t id, const void* data, size_t size,
                                               unsigned flags, kestrune_dat_error** error);
/** Stages the removal of the file @p id; *@p existed (may be NULL) says
    whether there was such a file. */
KESTRUNE_DAT_C_API int kestrune_dat_editor_remove(kestrune_dat_editor* editor, uint32_t id, int* existed,
                                                  kestrune_dat_error** error);
/** Makes every staged change durable at once: the archive is then either
    wholly the old one or wholly the new one, whatever fails. */
KESTRUNE_DAT_C_API int kestrune_dat_editor_commit(kestrune_dat_editor* editor, kestrune_dat_error** error);
/** Drops uncommitted changes and releases the archive; NULL is allowed. */
KESTRUNE_DAT_C_API void kestrune_dat_editor_close(kestrune_dat_editor* editor);
/**@}*/

#ifdef __cplusplus
}
#endif

#endif
