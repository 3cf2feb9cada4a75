// A one-line progress bar on a terminal; silent anywhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrune_dat_tool {

class Progress {
public:
    // Draws nothing unless enabled (standard error is a terminal).
    Progress(std::ostream& err, bool enabled, unsigned columns, std::uint64_t total, std::string label);

    // Redraws when enough time has passed since the last drawing.
    void update(std::uint64_t done);
    // Writes a line above the bar (or just the line when disabled).
    void note(std::string_view line);
    // Takes the bar off the line, for output on a terminal's standard
    // output; the next update draws it again.
    void clear();
    // Draws the final state and ends the bar's line.
    void finish(std::uint64_t done);

private:
    void draw(std::uint64_t done);

    std::ostream& err_;
    bool enabled_;
    unsigned columns_;
    std::uint64_t total_;
    std::string label_;
    std::uint64_t last_done_ = 0;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace kestrune_dat_tool
