// The C interface from C++: the header compiles as C++, bad arguments come
// back as statuses, and results and messages equal the library's own.
#include <kestrune_dat.h>

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/error.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/version.hpp>
#include <kestrune_dat/writer.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets a unique_ptr hand the error back to the library that allocated it, where the default
// deleter would call delete on it. A null pointer is fine, since unique_ptr skips its deleter
// then.
struct ErrorFree {
    void operator()(kestrune_dat_error* e) const { kestrune_dat_error_free(e); }
};
using ErrorPtr = std::unique_ptr<kestrune_dat_error, ErrorFree>;
// The same arrangement for archives: an open that failed and left the handle null can be wrapped
// as it is, and nothing is closed.
struct ArchiveClose {
    void operator()(kestrune_dat_archive* a) const { kestrune_dat_close(a); }
};
using ArchivePtr = std::unique_ptr<kestrune_dat_archive, ArchiveClose>;

// Copies the characters as raw bytes with no conversion of encoding, so a test can put a byte
// order mark or any UTF-8 sequence into the record exactly as written.
std::vector<std::uint8_t> text_record(std::uint32_t id, const std::string& text) {
    return kestrune_dat::encode_language_string(id, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Builds the archive that the tests share. The identifiers are deliberately out of order, so that
// a listing in ascending order proves sorting. The check on the result is an EXPECT because ASSERT
// macros can't be used in a function that returns a value; if building fails, the caller gets an
// empty vector and its own checks fail next.
std::vector<std::uint8_t> sample_archive() {
    std::vector<kestrune_dat::WriterFile> files(3);
    files[0].id = 0x31000002;
    // The literal is split after the byte order mark because c, a and f are hexadecimal digits:
    // joined to \xBF they would be taken as part of that escape. The text is 3 bytes of mark and 5
    // bytes of content.
    files[0].bytes = text_record(0x31000002,
                                 "\xEF\xBB\xBF"
                                 "caf\xC3\xA9");
    files[1].id = 0x06000001;
    files[1].bytes = std::vector<std::uint8_t>(5000, 0x5A);
    files[1].compress = true;
    files[2].id = 0x01000007;
    // The smallest identifier and the smallest file: it is entry 0 in every sorted listing, and
    // its 3 bytes are the figure that the size checks below rely on.
    files[2].bytes = {1, 2, 3};
    auto bytes = kestrune_dat::build_archive(files, {});
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// May return a null owner after a recorded failure. The callers keep the bytes in a local declared
// before the archive, so the bytes are destroyed after the handle is closed.
ArchivePtr open_sample(const std::vector<std::uint8_t>& bytes) {
    kestrune_dat_archive* archive = nullptr;
    EXPECT_EQ(kestrune_dat_open_memory(bytes.data(), bytes.size(), &archive, nullptr), KESTRUNE_DAT_OK);
    return ArchivePtr(archive);
}

TEST(CApi, ListsReadsAndParsesLikeTheLibrary) {
    const auto bytes = sample_archive();
    auto archive = open_sample(bytes);
    ASSERT_NE(archive, nullptr);
    // The same bytes opened through the C++ interface supply the expected values, so the
    // comparisons below hold the two interfaces to each other and not to constants.
    auto db = kestrune_dat::DatDatabase::open_memory(bytes);
    ASSERT_TRUE(db.has_value());

    kestrune_dat_header header;
    ASSERT_EQ(kestrune_dat_get_header(archive.get(), &header, sizeof header, nullptr), KESTRUNE_DAT_OK);
    EXPECT_EQ(header.magic, db->header().magic);
    EXPECT_EQ(header.root_offset, db->header().root_offset);
    EXPECT_EQ(header.file_size, db->header().file_size);
    EXPECT_EQ(kestrune_dat_archive_kind(archive.get()), KESTRUNE_DAT_KIND_PORTAL);
    EXPECT_EQ(kestrune_dat_file_length(archive.get()), bytes.size());

    // Ascending order, whatever the order of writing.
    ASSERT_EQ(kestrune_dat_count(archive.get()), 3u);
    const auto ids = db->sorted_ids();
    // Index i in C must name the same file as position i of the sorted identifiers: 0x01000007,
    // then 0x06000001, then 0x31000002.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        kestrune_dat_entry entry;
        ASSERT_EQ(kestrune_dat_entry_at(archive.get(), i, &entry, sizeof entry, nullptr), KESTRUNE_DAT_OK);
        EXPECT_EQ(entry.id, ids[i]);
        EXPECT_EQ(entry.size, db->find(ids[i])->size);
        EXPECT_EQ(entry.bit_flags, db->find(ids[i])->bit_flags);
    }

    // Allocated and caller's buffers give the library's bytes; a short
    // buffer is left alone and told the size.
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // This form allocates the buffer, so the caller owns it and gives it back with
    // kestrune_dat_free. The file was stored with compression requested, and the read must still
    // yield the 5000 original bytes.
    ASSERT_EQ(kestrune_dat_read(archive.get(), 0x06000001, KESTRUNE_DAT_READ_CHECKED, &data, &size, nullptr),
              KESTRUNE_DAT_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), std::vector<std::uint8_t>(5000, 0x5A));
    kestrune_dat_free(data);
    // 0xEE doesn't occur in the file, whose bytes are all 0x5A, so even a partial copy into the
    // short buffer would show in the comparison below.
    std::vector<std::uint8_t> small(3, 0xEE);
    std::size_t needed = 0;
    kestrune_dat_error* raw = nullptr;
    EXPECT_EQ(kestrune_dat_read_into(archive.get(), 0x06000001, 0, small.data(), small.size(), &needed, &raw),
              KESTRUNE_DAT_ERROR_BUFFER_TOO_SMALL);
    // The returned status and the one held in the error object are separate results, so both are
    // checked.
    ErrorPtr too_small(raw);
    EXPECT_EQ(kestrune_dat_error_status(too_small.get()), KESTRUNE_DAT_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 5000u);
    EXPECT_EQ(small, std::vector<std::uint8_t>(3, 0xEE));
    // An exact fit is enough: 3 bytes of file into 3 bytes of buffer succeeds, with no spare byte
    // asked for.
    ASSERT_EQ(kestrune_dat_read_into(archive.get(), 0x01000007, 0, small.data(), small.size(), &needed, nullptr),
              KESTRUNE_DAT_OK);
    EXPECT_EQ(small, (std::vector<std::uint8_t>{1, 2, 3}));

    ASSERT_EQ(kestrune_dat_read(archive.get(), 0x31000002, 0, &data, &size, nullptr), KESTRUNE_DAT_OK);
    std::uint32_t record_id = 0;
    char* text = nullptr;
    std::size_t text_size = 0;
    ASSERT_EQ(kestrune_dat_language_string_parse(data, size, &record_id, &text, &text_size, nullptr), KESTRUNE_DAT_OK);
    EXPECT_EQ(record_id, 0x31000002u);
    // The record was written with 8 bytes of text, and 5 come back, because the parser drops the
    // leading byte order mark. EXPECT_STREQ needs the text to end in a zero byte, which the size
    // of 5 doesn't count.
    EXPECT_STREQ(text, "caf\xC3\xA9");
    EXPECT_EQ(text_size, 5u);
    kestrune_dat_free(text);
    kestrune_dat_free(data);

    std::uint16_t type = 0;
    ASSERT_EQ(kestrune_dat_file_type(0x31000002, KESTRUNE_DAT_KIND_PORTAL, &type), KESTRUNE_DAT_OK);
    EXPECT_STREQ(kestrune_dat_file_type_name(type), "LanguageString");
    // A type number without a name gives a null pointer, not an empty string, so a C caller has to
    // test the result before printing it.
    EXPECT_EQ(kestrune_dat_file_type_name(0x7777), nullptr);
}

TEST(CApi, FailuresCarryTheLibraryStatusAndMessage) {
    const auto bytes = sample_archive();
    auto archive = open_sample(bytes);
    kestrune_dat_entry entry;
    kestrune_dat_error* raw = nullptr;

    EXPECT_EQ(kestrune_dat_find(archive.get(), 0x0BADF00D, &entry, sizeof entry, &raw), KESTRUNE_DAT_ERROR_NOT_FOUND);
    // Each error gets its own owner before raw is passed to the next call, which overwrites the
    // pointer and would otherwise leak the earlier error.
    ErrorPtr missing(raw);
    // The identifier is printed as eight upper-case hexadecimal digits, with the leading zero
    // kept.
    EXPECT_STREQ(kestrune_dat_error_message(missing.get()), "File ID 0x0BADF00D not found in provider");
    EXPECT_STREQ(kestrune_dat_status_name(kestrune_dat_error_status(missing.get())), "NotFound");

    test_support::TempDir dir;
    const auto path = (dir / "absent.dat").string();
    kestrune_dat_archive* none = nullptr;
    EXPECT_EQ(kestrune_dat_open(path.c_str(), &none, &raw), KESTRUNE_DAT_ERROR_PATH);
    ErrorPtr absent(raw);
    // The expected text comes from making the same open fail through the C++ interface, so a
    // change of wording there needs no change here.
    EXPECT_EQ(kestrune_dat_error_message(absent.get()), kestrune_dat::DatDatabase::open(path).error().message());
    EXPECT_EQ(none, nullptr);

    // The magic lies beyond the first 100 bytes, so the read runs out before the zeros could be
    // judged a wrong magic. That is why the status is a read error.
    const std::vector<std::uint8_t> short_header(100, 0);
    EXPECT_EQ(kestrune_dat_open_memory(short_header.data(), short_header.size(), &none, &raw),
              KESTRUNE_DAT_ERROR_BIN_READ);
    ErrorPtr truncated(raw);
    EXPECT_EQ(kestrune_dat_error_message(truncated.get()),
              kestrune_dat::DatDatabase::open_memory(short_header).error().message());
}

TEST(CApi, NullPointersAndBadSizesAreInvalidArguments) {
    const auto bytes = sample_archive();
    auto archive = open_sample(bytes);
    const kestrune_dat_archive* a = archive.get();
    kestrune_dat_archive* out = nullptr;
    kestrune_dat_entry entry;
    kestrune_dat_header header;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t id = 0;
    char* text = nullptr;
    // Also serves as a two-byte buffer for read_into below. The file has 3 bytes, so a call that
    // got past the argument checks would report a short buffer and not an invalid argument.
    std::uint16_t type = 0;
    // Braced initialisers run in the order written, so the index in a failure message counts down
    // this list from 0: call 6 is the entry_at with index 3, one past the last of the three
    // entries. The error argument is null throughout, which is allowed and isn't what gets
    // refused.
    const int calls[] = {
        kestrune_dat_open(nullptr, &out, nullptr),
        kestrune_dat_open("x", nullptr, nullptr),
        kestrune_dat_open_memory(nullptr, 10, &out, nullptr),
        kestrune_dat_get_header(nullptr, &header, sizeof header, nullptr),
        kestrune_dat_get_header(a, nullptr, sizeof header, nullptr),
        kestrune_dat_get_header(a, &header, 0, nullptr),
        kestrune_dat_entry_at(a, 3, &entry, sizeof entry, nullptr),
        kestrune_dat_entry_at(a, 0, nullptr, sizeof entry, nullptr),
        kestrune_dat_find(nullptr, 1, &entry, sizeof entry, nullptr),
        kestrune_dat_find(a, 0x01000007, nullptr, sizeof entry, nullptr),
        kestrune_dat_read(nullptr, 0x01000007, 0, &data, &size, nullptr),
        kestrune_dat_read(a, 0x01000007, 0, nullptr, &size, nullptr),
        kestrune_dat_read(a, 0x01000007, 0, &data, nullptr, nullptr),
        kestrune_dat_read_into(a, 0x01000007, 0, nullptr, 8, &size, nullptr),
        kestrune_dat_read_into(a, 0x01000007, 0, &type, sizeof type, nullptr, nullptr),
        // A flag of a newer header is refused, not read past.
        kestrune_dat_read(a, 0x01000007, 2, &data, &size, nullptr),
        kestrune_dat_read_into(a, 0x01000007, 0x80000000u, &type, sizeof type, &size, nullptr),
        kestrune_dat_file_type(1, 4, &type),
        kestrune_dat_file_type(1, -1, &type),
        kestrune_dat_file_type(1, 0, nullptr),
        kestrune_dat_language_string_parse(nullptr, 4, &id, &text, nullptr, nullptr),
        kestrune_dat_language_string_parse("abcd", 4, nullptr, &text, nullptr, nullptr),
        kestrune_dat_editor_put(nullptr, 1, "a", 1, 0, nullptr),
        kestrune_dat_editor_remove(nullptr, 1, nullptr, nullptr),
        kestrune_dat_editor_commit(nullptr, nullptr),
        kestrune_dat_editor_open(nullptr, nullptr, nullptr),
    };
    for (std::size_t i = 0; i < std::size(calls); ++i)
        EXPECT_EQ(calls[i], KESTRUNE_DAT_ERROR_INVALID_ARGUMENT) << "call " << i;
    // The refused opens that were given a place for a handle must have left it null.
    EXPECT_EQ(out, nullptr);
    // These functions have no status to return, so a null handle gives a neutral value instead:
    // zero entries, a kind of -1, which kestrune_dat_file_type refuses above, and an empty message
    // that can be printed without a test.
    EXPECT_EQ(kestrune_dat_count(nullptr), 0u);
    EXPECT_EQ(kestrune_dat_archive_kind(nullptr), -1);
    EXPECT_STREQ(kestrune_dat_error_message(nullptr), "");

    // A record cut short is the library's error, not a read past the bytes.
    kestrune_dat_error* raw = nullptr;
    // The length is passed as 5 because the bytes contain zeros, at which strlen would stop. The
    // first four are the identifier 0x31000001 in little-endian order, and the data ends one byte
    // later.
    EXPECT_EQ(kestrune_dat_language_string_parse("\x01\x00\x00\x31\x7F", 5, &id, &text, nullptr, &raw),
              KESTRUNE_DAT_ERROR_BIN_READ);
    kestrune_dat_error_free(raw);

    // The structure-size rule: below the first version's size is refused and
    // nothing is written; a newer caller's larger structure gets the fields
    // the library knows and zeros after them.
    std::uint32_t words[10];
    // Ten words make 40 bytes, against 24 for the entry structure, so there is room to watch what
    // happens behind the fields. The pattern marks each word the library hasn't touched.
    std::fill(std::begin(words), std::end(words), 0xDEADBEEF);
    auto* as_entry = reinterpret_cast<kestrune_dat_entry*>(words);
    auto* as_header = reinterpret_cast<kestrune_dat_header*>(words);
    // A size of 8 would hold whole leading fields and is refused all the same: the library doesn't
    // fill a part of the first version's structure.
    for (const std::size_t size : {std::size_t{1}, std::size_t{8}, std::size_t{KESTRUNE_DAT_ENTRY_SIZE_V1 - 1}}) {
        EXPECT_EQ(kestrune_dat_entry_at(a, 0, as_entry, size, nullptr), KESTRUNE_DAT_ERROR_INVALID_ARGUMENT) << size;
        EXPECT_EQ(kestrune_dat_find(a, 0x01000007, as_entry, size, nullptr), KESTRUNE_DAT_ERROR_INVALID_ARGUMENT)
            << size;
        EXPECT_EQ(words[0], 0xDEADBEEFu);
    }
    EXPECT_EQ(kestrune_dat_get_header(a, as_header, KESTRUNE_DAT_HEADER_SIZE_V1 - 4, nullptr),
              KESTRUNE_DAT_ERROR_INVALID_ARGUMENT);
    // Claims all 40 bytes. Entry 0 is the file with the smallest identifier, so its identifier and
    // its size of 3 land in words 0 and 3, and words 6 to 9 must be cleared.
    ASSERT_EQ(kestrune_dat_entry_at(a, 0, as_entry, sizeof words, nullptr), KESTRUNE_DAT_OK);
    EXPECT_EQ(words[0], 0x01000007u);
    EXPECT_EQ(words[3], 3u);  // size
    for (std::size_t i = sizeof(kestrune_dat_entry) / 4; i < std::size(words); ++i) EXPECT_EQ(words[i], 0u) << i;
    // Refilled because the call above left zeros in the tail, which would satisfy the next check
    // whatever find does.
    std::fill(std::begin(words), std::end(words), 0xDEADBEEF);
    // Claims 24 + 4 = 28 bytes, which is words 0 to 6. Word 6 is therefore cleared, and word 7
    // must keep its pattern.
    ASSERT_EQ(kestrune_dat_find(a, 0x01000007, as_entry, sizeof(kestrune_dat_entry) + 4, nullptr), KESTRUNE_DAT_OK);
    EXPECT_EQ(words[6], 0u);
    EXPECT_EQ(words[7], 0xDEADBEEFu);  // past the caller's size
    // Eight bytes more than the header needs, filled with a non-zero value so that clearing them
    // is visible.
    std::vector<std::uint8_t> big_header(sizeof(kestrune_dat_header) + 8, 0xEE);
    ASSERT_EQ(kestrune_dat_get_header(a, reinterpret_cast<kestrune_dat_header*>(big_header.data()), big_header.size(),
                                      nullptr),
              KESTRUNE_DAT_OK);
    EXPECT_EQ(big_header[0], 0x42);  // magic 0x5442, little-endian
    EXPECT_EQ(std::vector<std::uint8_t>(big_header.end() - 8, big_header.end()), std::vector<std::uint8_t>(8, 0));
}

TEST(CApi, VersionIsTheLibrarys) {
    // Compares the macro the test was compiled with against the string the linked library returns,
    // so a header and a library of different versions fail here.
    EXPECT_STREQ(kestrune_dat_version(), KESTRUNE_DAT_VERSION_STRING);
    EXPECT_EQ(kestrune_dat_version(), kestrune_dat::version());
    // The three numeric macros are defined apart from the string, so they are joined with dots to
    // show that they agree with it.
    EXPECT_EQ(std::to_string(KESTRUNE_DAT_VERSION_MAJOR) + "." + std::to_string(KESTRUNE_DAT_VERSION_MINOR) + "." +
                  std::to_string(KESTRUNE_DAT_VERSION_PATCH),
              KESTRUNE_DAT_VERSION_STRING);
}

TEST(CApi, OpenRefusesWhatIsNotAnArchiveUnlessAsked) {
    test_support::TempDir dir;
    const auto good = dir.write("good.dat", sample_archive()).string();
    // Long enough to hold a header, so the refusal must come from the magic. The next file is
    // refused for its length instead.
    const auto zeros = dir.write("zeros.bin", std::vector<std::uint8_t>(4096, 0)).string();
    const auto tiny = dir.write("tiny.bin", std::vector<std::uint8_t>(100, 0x41)).string();
    const auto folder = dir.path().string();
    // The paths are references to the strings above, which outlive the table. The flag lifts the
    // check of the magic but not the need for a readable header: the zeros open with it, while the
    // short file and the folder still fail.
    const struct {
        const std::string& path;
        const char* found;  // after "PATH is not an archive: "; nullptr: opens
        int any_status;     // with KESTRUNE_DAT_OPEN_ANY_FILE
    } cases[] = {
        {good, nullptr, KESTRUNE_DAT_OK},
        {zeros, "header magic 0x00000000, expected 0x00005442", KESTRUNE_DAT_OK},
        {tiny, "too short for a header (100 bytes)", KESTRUNE_DAT_ERROR_BIN_READ},
        {folder, "a directory", KESTRUNE_DAT_ERROR_BIN_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        kestrune_dat_archive* archive = nullptr;
        kestrune_dat_error* raw = nullptr;
        const int status = kestrune_dat_open(c.path.c_str(), &archive, &raw);
        // Both results get owners before anything is checked, so they are released whichever
        // branch follows.
        ArchivePtr opened(archive);
        ErrorPtr error(raw);
        if (c.found == nullptr) {
            EXPECT_EQ(status, KESTRUNE_DAT_OK);
        } else {
            EXPECT_EQ(status, KESTRUNE_DAT_ERROR_INVALID_MAGIC);
            EXPECT_EQ(kestrune_dat_error_message(error.get()), c.path + " is not an archive: " + c.found);
            EXPECT_EQ(archive, nullptr);
        }
        kestrune_dat_archive* any = nullptr;
        // The same path again, this time accepting any file. The handle must be set exactly when
        // the status is OK.
        const int any_status = kestrune_dat_open_with(c.path.c_str(), KESTRUNE_DAT_OPEN_ANY_FILE, &any, nullptr);
        ArchivePtr any_opened(any);
        EXPECT_EQ(any_status, c.any_status);
        EXPECT_EQ(any != nullptr, c.any_status == KESTRUNE_DAT_OK);
    }
    kestrune_dat_archive* none = nullptr;
    // An undefined flag bit is refused even though the file itself is a good archive.
    EXPECT_EQ(kestrune_dat_open_with(good.c_str(), 2, &none, nullptr), KESTRUNE_DAT_ERROR_INVALID_ARGUMENT);
}

// Every failure reaches C as one plain line: no line break, no terminal
// escape, no drawn banner, no source location of the build.
TEST(CApi, EveryMessageIsOnePlainLine) {
    test_support::TempDir dir;
    const auto tiny = dir.write("tiny.bin", std::vector<std::uint8_t>(100, 0)).string();
    const auto zeros = dir.write("zeros.bin", std::vector<std::uint8_t>(4096, 0)).string();
    const auto odd = dir.write("odd\nname\x1b[1m.dat", std::vector<std::uint8_t>(10, 0)).string();
    const auto bytes = sample_archive();
    auto archive = open_sample(bytes);
    const struct {
        const char* what;
        // Each case is a callable so that the loop can supply the error pointer. The lambdas
        // capture the files and the archive by reference, and these stay alive until the end of
        // the test.
        std::function<int(kestrune_dat_error**)> call;
        const char* contains;
    } cases[] = {
        {"a file shorter than the header, opened anyway",
         [&](kestrune_dat_error** e) {
             // The handle needs no owner, because this call and the other opens in the table are
             // expected to fail.
             kestrune_dat_archive* a = nullptr;
             return kestrune_dat_open_with(tiny.c_str(), KESTRUNE_DAT_OPEN_ANY_FILE, &a, e);
         },
         "Binary read error: failed to fill whole buffer; while parsing field 'magic' in DatHeader"},
        {"a folder, opened anyway",
         [&](kestrune_dat_error** e) {
             // With the flag set, the folder gets past the check that names it a directory and
             // fails at the first read, so the system's own error text appears.
             kestrune_dat_archive* a = nullptr;
             return kestrune_dat_open_with(dir.path().c_str(), KESTRUNE_DAT_OPEN_ANY_FILE, &a, e);
         },
         "Binary read error: Is a directory (os error 21); while parsing field 'magic' in DatHeader"},
        {"a folder",
         [&](kestrune_dat_error** e) {
             kestrune_dat_archive* a = nullptr;
             return kestrune_dat_open(dir.path().c_str(), &a, e);
         },
         " is not an archive: a directory"},
        {"another magic",
         [&](kestrune_dat_error** e) {
             kestrune_dat_archive* a = nullptr;
             return kestrune_dat_open(zeros.c_str(), &a, e);
         },
         "header magic 0x00000000"},
        {"control characters in the path",
         [&](kestrune_dat_error** e) {
             kestrune_dat_archive* a = nullptr;
             return kestrune_dat_open(odd.c_str(), &a, e);
         },
         "odd\\nname\\u{1b}[1m.dat is not an archive"},
        {"a header cut short in memory",
         [&](kestrune_dat_error** e) {
             kestrune_dat_archive* a = nullptr;
             // The vector is whole; the length argument alone cuts the header off at 330 bytes.
             // The expected text asks only that some field is named, not which one.
             return kestrune_dat_open_memory(bytes.data(), 330, &a, e);
         },
         "; while parsing field "},
        {"a missing identifier",
         [&](kestrune_dat_error** e) {
             kestrune_dat_entry entry;
             return kestrune_dat_find(archive.get(), 0x31000010, &entry, sizeof entry, e);
         },
         "File ID 0x31000010 not found in provider"},
        {"a record cut short",
         [&](kestrune_dat_error** e) {
             std::uint32_t id = 0;
             char* text = nullptr;
             return kestrune_dat_language_string_parse("\x01\x00\x00\x31\x7F", 5, &id, &text, nullptr, e);
         },
         "Binary read error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kestrune_dat_error* raw = nullptr;
        EXPECT_NE(c.call(&raw), KESTRUNE_DAT_OK);
        ErrorPtr error(raw);
        // Copied into a string so that the searches below can use find, and so that the text
        // doesn't depend on the error object.
        const std::string message = kestrune_dat_error_message(error.get());
        EXPECT_NE(message.find(c.contains), std::string::npos) << message;
        // Looks for the raw control characters. Their escaped, printable forms are allowed and are
        // expected in the case with the odd path.
        EXPECT_EQ(message.find_first_of("\n\r\x1b"), std::string::npos) << message;
        EXPECT_EQ(message.find("\u2501"), std::string::npos) << message;  // the banner's bar
        EXPECT_EQ(message.find("Backtrace"), std::string::npos) << message;
        EXPECT_EQ(message.find(".cpp:"), std::string::npos) << message;
        // The root of the source tree on the machine that built the library must not appear in a
        // message.
        EXPECT_EQ(message.find(KESTRUNE_REPO_ROOT), std::string::npos) << message;
    }
}

TEST(CApi, EditorCommitsOrLeavesTheArchiveAlone) {
    test_support::TempDir dir;
    const auto path = dir.write("edit.dat", sample_archive()).string();

    kestrune_dat_editor* editor = nullptr;
    ASSERT_EQ(kestrune_dat_editor_open(path.c_str(), &editor, nullptr), KESTRUNE_DAT_OK);
    // A second editor is refused with the library's text.
    kestrune_dat_editor* second = nullptr;
    kestrune_dat_error* raw = nullptr;
    // The first editor is still open in this same process, so the refusal applies within one
    // process too, although the text speaks of another.
    EXPECT_EQ(kestrune_dat_editor_open(path.c_str(), &second, &raw), KESTRUNE_DAT_ERROR_OTHER);
    EXPECT_STREQ(kestrune_dat_error_message(raw), "Other error: archive is being changed by another process");
    kestrune_dat_error_free(raw);

    const std::string hello = "hello";
    // Starts at a value the library doesn't report, so the 1 and the 0 below must have been
    // written by the calls.
    int existed = -1;
    ASSERT_EQ(
        kestrune_dat_editor_put(editor, 0x02000001, hello.data(), hello.size(), KESTRUNE_DAT_PUT_COMPRESS, nullptr),
        KESTRUNE_DAT_OK);
    // A known flag joined with an undefined bit is refused as a whole. The identifier is looked up
    // after the commit to show that nothing was staged.
    EXPECT_EQ(kestrune_dat_editor_put(editor, 0x02000003, "x", 1, KESTRUNE_DAT_PUT_COMPRESS | 2u, nullptr),
              KESTRUNE_DAT_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(kestrune_dat_editor_remove(editor, 0x01000007, &existed, nullptr), KESTRUNE_DAT_OK);
    EXPECT_EQ(existed, 1);
    // Removing an identifier that isn't there succeeds, and only the reported 0 tells it from a
    // real removal.
    ASSERT_EQ(kestrune_dat_editor_remove(editor, 0x01000008, &existed, nullptr), KESTRUNE_DAT_OK);
    EXPECT_EQ(existed, 0);
    // A commit doesn't end the editor: the handle still accepts changes and must still be closed.
    ASSERT_EQ(kestrune_dat_editor_commit(editor, nullptr), KESTRUNE_DAT_OK);
    // Staged after the commit and dropped by close.
    ASSERT_EQ(kestrune_dat_editor_put(editor, 0x02000002, "x", 1, 0, nullptr), KESTRUNE_DAT_OK);
    kestrune_dat_editor_close(editor);

    kestrune_dat_archive* archive = nullptr;
    ASSERT_EQ(kestrune_dat_open(path.c_str(), &archive, nullptr), KESTRUNE_DAT_OK);
    // Takes ownership, while the raw pointer stays in use for the calls below. The close happens
    // at the end of the test.
    ArchivePtr reopened(archive);
    // Three files to begin with, one added and one removed: 3 + 1 - 1 = 3. An untouched archive
    // would give the same count, so the reads and lookups below are what prove the commit.
    EXPECT_EQ(kestrune_dat_count(archive), 3u);
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(kestrune_dat_read(archive, 0x02000001, KESTRUNE_DAT_READ_CHECKED, &data, &size, nullptr),
              KESTRUNE_DAT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), hello);
    kestrune_dat_free(data);
    kestrune_dat_entry entry;
    // Three different reasons for being absent: removed and committed, staged but dropped by the
    // close, and refused for its flags.
    EXPECT_EQ(kestrune_dat_find(archive, 0x01000007, &entry, sizeof entry, nullptr), KESTRUNE_DAT_ERROR_NOT_FOUND);
    EXPECT_EQ(kestrune_dat_find(archive, 0x02000002, &entry, sizeof entry, nullptr), KESTRUNE_DAT_ERROR_NOT_FOUND);
    EXPECT_EQ(kestrune_dat_find(archive, 0x02000003, &entry, sizeof entry, nullptr), KESTRUNE_DAT_ERROR_NOT_FOUND);
}

}  // namespace
