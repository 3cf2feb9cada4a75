/* c_reader: the archive library from C99, through kestrune_dat.h.
 *
 *   c_reader ls ARCHIVE        one line per file, the columns of `kestrune-dat ls --raw`
 *   c_reader cat ARCHIVE ID    the file's bytes on standard output
 *   c_reader strings ARCHIVE   every language string as `0xXXXXXXXX text`
 */
#include <kestrune_dat.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Takes over the error: the message is printed first because freeing may invalidate it, and
   callers must not use the pointer afterwards. The constant 1 lets them write `return
   report(error)` as an exit status. */
static int report(kestrune_dat_error* error) {
    fprintf(stderr, "c_reader: %s\n", kestrune_dat_error_message(error));
    kestrune_dat_error_free(error);
    return 1;
}

static int list(const kestrune_dat_archive* dat) {
    size_t i;
    printf("%-10s  %-16s %10s  %-10s  %10s  %10s\n", "ID", "TYPE", "SIZE", "COMPRESSED", "TIMESTAMP", "VERSION");
    for (i = 0; i < kestrune_dat_count(dat); ++i) {
        kestrune_dat_entry entry;
        kestrune_dat_error* error = NULL;
        uint16_t type = 0;
        /* A failure here ends the listing, but rows already printed stay, and main still closes
           the archive. */
        if (kestrune_dat_entry_at(dat, i, &entry, sizeof entry, &error) != KESTRUNE_DAT_OK) return report(error);
        kestrune_dat_file_type(entry.id, kestrune_dat_archive_kind(dat), &type);
        printf("0x%08" PRIX32 "  %-16s %10" PRIu32 "  %-10s  %10" PRIu32 "  %10" PRIu32 "\n", entry.id,
               kestrune_dat_file_type_name(type), entry.size, (entry.bit_flags & 1u) ? "yes" : "no", entry.timestamp,
               entry.version);
    }
    return 0;
}

/* Returns 0 when the bytes were fetched, 1 when the library fails and 2 when the identifier does
   not parse. */
static int cat(const kestrune_dat_archive* dat, const char* id_text) {
    char* end = NULL;
    unsigned long long id;
    size_t needed = 0;
    unsigned char small[256];
    kestrune_dat_error* error = NULL;
    int status;
    /* strtoull signals overflow through errno but never clears it, so a stale value would reject a
       good identifier. */
    errno = 0;
    /* Base 0 takes the radix from the prefix: "0x10" is 16, "010" is 8 and "10" is ten. */
    id = strtoull(id_text, &end, 0);
    /* In order: overflow, no digits, trailing characters such as "12x", and values over 32 bits.
       The minus sign needs its own test because strtoull negates modulo 2^64, so
       "-18446744073709551615" would come back as 1. */
    if (errno != 0 || end == id_text || *end != '\0' || id > UINT32_MAX || id_text[0] == '-') {
        fprintf(stderr, "c_reader: not a 32-bit identifier: %s\n", id_text);
        return 2;
    }
    /* Small files fit the stack buffer; the size needed says when not. */
    status = kestrune_dat_read_into(dat, (uint32_t)id, 0, small, sizeof small, &needed, &error);
    if (status == KESTRUNE_DAT_OK) {
        fwrite(small, 1, needed, stdout);
    } else if (status == KESTRUNE_DAT_ERROR_BUFFER_TOO_SMALL) {
        uint8_t* data = NULL;
        size_t size = 0;
        /* The first attempt's error is released and cleared before the same variable is handed to
           the second call. */
        kestrune_dat_error_free(error);
        error = NULL;
        if (kestrune_dat_read(dat, (uint32_t)id, 0, &data, &size, &error) != KESTRUNE_DAT_OK) return report(error);
        fwrite(data, 1, size, stdout);
        kestrune_dat_free(data);
    } else {
        return report(error);
    }
    return 0;
}

/* The length of the well-formed UTF-8 sequence of two to four bytes at p
   (at most left), its scalar into *scalar; 0 when the bytes are not one. */
static size_t utf8_sequence(const unsigned char* p, size_t left, uint32_t* scalar) {
    /* need counts continuation bytes only, without the lead byte. */
    size_t need, j;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp;
    /* 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. */
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        need = 1;
        cp = p[0] & 0x1Fu;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        need = 2;
        cp = p[0] & 0x0Fu;
        if (p[0] == 0xE0) lo = 0xA0; /* overlong */
        if (p[0] == 0xED) hi = 0x9F; /* surrogates */
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        need = 3;
        cp = p[0] & 0x07u;
        if (p[0] == 0xF0) lo = 0x90; /* overlong */
        if (p[0] == 0xF4) hi = 0x8F; /* above U+10FFFF */
    } else {
        return 0;
    }
    for (j = 1; j <= need; ++j) {
        /* The length test comes first, so a sequence cut off by the end of the text is rejected
           without reading past it. */
        if (j >= left || p[j] < lo || p[j] > hi) return 0;
        /* Each continuation byte adds six bits: E2 80 AE starts at 0x2, becomes 0x80, then 0x202E. */
        cp = (cp << 6) | (p[j] & 0x3Fu);
        /* The narrowed bounds apply to the first continuation byte only. */
        lo = 0x80;
        hi = 0xBF;
    }
    *scalar = cp;
    return need + 1;
}

/* Archive text must not drive the terminal, nor reorder what it shows: as
   the tool escapes it, controls (C1 ones too) and bidirectional marks as
   \u{1b}, line breaks and tabs as \n \r \t, bytes that are not UTF-8 as \xFF. */
static void put_escaped(const char* text, size_t length) {
    size_t k = 0;
    while (k < length) {
        /* Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
           pass the ASCII test below. */
        const unsigned char c = (unsigned char)text[k];
        uint32_t cp = 0;
        size_t n;
        if (c < 0x80) {
            /* Doubling the backslash keeps a literal \n in the text distinct from an escaped line
               break. */
            if (c == '\\')
                fputs("\\\\", stdout);
            else if (c == '\n')
                fputs("\\n", stdout);
            else if (c == '\r')
                fputs("\\r", stdout);
            else if (c == '\t')
                fputs("\\t", stdout);
            else if (c == '\0')
                fputs("\\0", stdout);
            else if (c < 0x20 || c == 0x7F)
                printf("\\u{%x}", c);
            else
                putchar(c);
            ++k;
            continue;
        }
        n = utf8_sequence((const unsigned char*)text + k, length - k, &cp);
        if (n == 0) {
            printf("\\x%02X", c);
            /* Only one byte is skipped, so decoding resumes at the next: E2 41 prints as \xE2A. */
            ++k;
            continue;
        }
        if (cp <= 0x9F /* C1 */ || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
            (cp >= 0x2066 && cp <= 0x2069))
            printf("\\u{%" PRIx32 "}", cp);
        else
            fwrite(text + k, 1, n, stdout);
        k += n;
    }
}

/* A string that cannot be read or parsed is reported and skipped, and the final status is then 1;
   only a failed directory lookup stops the loop. */
static int strings(const kestrune_dat_archive* dat) {
    size_t i;
    int failed = 0;
    for (i = 0; i < kestrune_dat_count(dat); ++i) {
        kestrune_dat_entry entry;
        kestrune_dat_error* error = NULL;
        uint16_t type = 0;
        uint8_t* data = NULL;
        size_t size = 0, length = 0;
        uint32_t record_id = 0;
        char* text = NULL;
        if (kestrune_dat_entry_at(dat, i, &entry, sizeof entry, &error) != KESTRUNE_DAT_OK) return report(error);
        kestrune_dat_file_type(entry.id, kestrune_dat_archive_kind(dat), &type);
        /* Filtering before the read avoids fetching files of other types. */
        if (strcmp(kestrune_dat_file_type_name(type), "LanguageString") != 0) continue;
        if (kestrune_dat_read(dat, entry.id, 0, &data, &size, &error) != KESTRUNE_DAT_OK) {
            failed = report(error);
            continue;
        }
        if (kestrune_dat_language_string_parse(data, size, &record_id, &text, &length, &error) != KESTRUNE_DAT_OK) {
            /* No newline here: report completes the line on the same stream. */
            fprintf(stderr, "c_reader: 0x%08" PRIX32 ": ", entry.id);
            failed = report(error);
            /* The file's bytes are still held when parsing fails, so this path must release them
               too. */
            kestrune_dat_free(data);
            continue;
        }
        printf("0x%08" PRIX32 " ", entry.id);
        put_escaped(text, length);
        putchar('\n');
        kestrune_dat_free(text);
        kestrune_dat_free(data);
    }
    return failed;
}

int main(int argc, char** argv) {
    kestrune_dat_archive* dat = NULL;
    kestrune_dat_error* error = NULL;
    int status;
    /* cat needs exactly four arguments and other commands three: "ls A x" gives 0 != 1 and "cat A"
       gives 1 != 0, both refused. Testing argc < 3 first protects argv[1]; the last test catches
       five or more, where both sides can be 0. */
    if (argc < 3 || (strcmp(argv[1], "cat") == 0) != (argc == 4) || argc > 4) {
        fprintf(stderr, "usage: c_reader ls|strings ARCHIVE\n       c_reader cat ARCHIVE ID\n");
        return 2;
    }
    if (kestrune_dat_open(argv[2], &dat, &error) != KESTRUNE_DAT_OK) return report(error);
    if (strcmp(argv[1], "ls") == 0) {
        status = list(dat);
    } else if (strcmp(argv[1], "strings") == 0) {
        status = strings(dat);
    } else if (strcmp(argv[1], "cat") == 0) {
        status = cat(dat, argv[3]);
    } else {
        fprintf(stderr, "c_reader: unknown command '%s'\n", argv[1]);
        status = 2;
    }
    kestrune_dat_close(dat);
    /* Buffered output may fail only when flushed, for example on a full disk, so this failure
       overrides the command's status. */
    if (fflush(stdout) != 0) {
        perror("c_reader: standard output");
        return 1;
    }
    return status;
}
