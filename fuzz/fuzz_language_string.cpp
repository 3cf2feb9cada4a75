// The language-string reader on arbitrary bytes, in both byte orders and over
// two kinds of reader: the result matches the record layout decoded here by
// hand, a failure leaves the reader where the record began, and an
// over-long length never allocates beyond the input.
#include "fuzz_support.hpp"

#include <binread/read.hpp>
#include <binread/reader.hpp>
#include <kestrune/little_endian.hpp>
#include <kestrune_dat/language_string.hpp>
#include <text_encoding/decode.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace {

using binread::Endian;
using text_encoding::Encoding;

// A reader that is not an in-memory slice and hands out at most a few bytes
// per call, so that the framework's own continuation paths are used.
class TrickleReader final : public binread::Reader {
public:
    TrickleReader(std::span<const std::uint8_t> bytes, std::size_t step) : bytes_(bytes), step_(step) {}

    kestrune::expected<std::size_t, binread::IoError> read_some(std::span<std::uint8_t> buf) override {
        if (pos_ >= bytes_.size()) return std::size_t{0};
        const std::size_t n = std::min({buf.size(), step_, static_cast<std::size_t>(bytes_.size() - pos_)});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }
    kestrune::expected<std::uint64_t, binread::IoError> seek(std::uint64_t position) override {
        pos_ = position;
        return pos_;
    }
    kestrune::expected<std::uint64_t, binread::IoError> stream_position() override { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t step_;
    std::uint64_t pos_ = 0;
};

struct Expected {
    std::uint32_t id;
    std::size_t consumed;
    std::span<const std::uint8_t> text_data;
};

// The layout by hand: id, packed length, text data; nothing when it runs short.
std::optional<Expected> expected_record(std::span<const std::uint8_t> in) {
    if (in.size() < 5) return std::nullopt;
    const std::uint32_t id = kestrune::load_le32(in.data());
    const std::uint8_t b0 = in[4];
    std::size_t header;
    std::uint64_t length;
    if (b0 < 0x80) {
        header = 5;
        length = b0;
    } else if (b0 < 0xC0) {
        if (in.size() < 6) return std::nullopt;
        header = 6;
        length = std::uint64_t{b0 & 0x3Fu} * 256 + in[5];
    } else {
        if (in.size() < 8) return std::nullopt;
        header = 8;
        length =
            std::uint64_t{b0 & 0x3Fu} * (1u << 24) + std::uint64_t{in[5]} * 65536 + in[6] + std::uint64_t{in[7]} * 256;
    }
    if (in.size() - header < length) return std::nullopt;
    return Expected{id, header + static_cast<std::size_t>(length),
                    in.subspan(header, static_cast<std::size_t>(length))};
}

std::string expected_text(std::span<const std::uint8_t> d) {
    if (d.size() >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF)
        return text_encoding::decode_without_bom(d.subspan(3), Encoding::Utf8);
    if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xFE)
        return text_encoding::decode_without_bom(d.subspan(2), Encoding::Utf16Le);
    if (d.size() >= 2 && d[0] == 0xFE && d[1] == 0xFF)
        return text_encoding::decode_without_bom(d.subspan(2), Encoding::Utf16Be);
    return text_encoding::decode_without_bom(d, Encoding::Windows1252);
}

void check_reader(binread::Reader& r, std::span<const std::uint8_t> in, const std::uint8_t* data, std::size_t size) {
    const std::string what = fuzz::hex(data, size);

    // Big-endian: the guard, at the record's start, with nothing consumed.
    {
        auto be = binread::read_be<kestrune_dat::LanguageString>(r);
        FUZZ_CHECK(!be, "big-endian read succeeded for %s", what.c_str());
        FUZZ_CHECK(be.error().display() == "LanguageString is little-endian only at 0x0", "guard text: %s",
                   be.error().display().c_str());
        FUZZ_CHECK(!be.error().diagnostic().empty());
        FUZZ_CHECK(*r.stream_position() == 0);
    }

    auto got = binread::read_le<kestrune_dat::LanguageString>(r);
    const auto want = expected_record(in);
    if (!want) {
        FUZZ_CHECK(!got, "read succeeded on a short record %s", what.c_str());
        FUZZ_CHECK(got.error().display() == "failed to fill whole buffer", "error text: %s",
                   got.error().display().c_str());
        FUZZ_CHECK(!got.error().diagnostic().empty());
        FUZZ_CHECK(*r.stream_position() == 0, "position not restored for %s", what.c_str());
        return;
    }
    FUZZ_CHECK(got.has_value(), "read failed for %s: %s", what.c_str(), got.error().display().c_str());
    FUZZ_CHECK(got->id == want->id);
    FUZZ_CHECK(*r.stream_position() == want->consumed, "consumed %llu, want %zu for %s",
               static_cast<unsigned long long>(*r.stream_position()), want->consumed, what.c_str());
    FUZZ_CHECK(fuzz::utf8_well_formed(got->text));
    FUZZ_CHECK(got->text == expected_text(want->text_data), "text differs for %s", what.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    binread::SliceReader slice(in);
    check_reader(slice, in, data, size);
    TrickleReader trickle(in, 1 + (size % 7));
    check_reader(trickle, in, data, size);
    return 0;
}
