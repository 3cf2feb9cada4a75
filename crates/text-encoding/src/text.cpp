/*
 * Views the text as unsigned bytes and hands them to the UTF-8 decoder, which does all the
 * replacing.
 */
#include <text_encoding/decode.hpp>
#include <text_encoding/text.hpp>

#include <cstdint>
#include <span>

namespace text_encoding {

std::string utf8_lossy(std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return decode_without_bom(bytes, Encoding::Utf8);
}

}  // namespace text_encoding
