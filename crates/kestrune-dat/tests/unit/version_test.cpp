// The version the headers state is the one the library was built with.
#include <kestrune_dat/version.hpp>

#include <gtest/gtest.h>

#include <string>

TEST(Version, HeadersAndLibraryAgree) {
    EXPECT_EQ(kestrune_dat::version(), KESTRUNE_DAT_VERSION_STRING);
    EXPECT_EQ(std::string(KESTRUNE_DAT_VERSION_STRING), std::to_string(KESTRUNE_DAT_VERSION_MAJOR) + "." +
                                                            std::to_string(KESTRUNE_DAT_VERSION_MINOR) + "." +
                                                            std::to_string(KESTRUNE_DAT_VERSION_PATCH));
}
