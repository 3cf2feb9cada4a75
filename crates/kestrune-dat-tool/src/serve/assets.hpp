// The explorer's page, embedded at build time (cmake/embed-web.cmake writes
// the table from the files in web/).
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune_dat_tool {

struct Asset {
    const unsigned char* data;
    std::size_t size;
    const char* content_type;
};

// The asset of that file name, or nullptr.
const Asset* find_asset(std::string_view name);

}  // namespace kestrune_dat_tool
