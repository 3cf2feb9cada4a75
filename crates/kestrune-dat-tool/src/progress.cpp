/*
 * Paints one status line and repaints it in place: a carriage return goes back to its start and an
 * escape sequence erases leftovers. The stored last count lets a note restore the bar beneath
 * itself, and the drawn flag tells whether there is a bar to erase.
 */
#include "progress.hpp"

#include <algorithm>

namespace kestrune_dat_tool {

namespace {
// Often enough to look alive, rarely enough to cost nothing.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

Progress::Progress(std::ostream& err, bool enabled, unsigned columns, std::uint64_t total, std::string label)
    : err_(err), enabled_(enabled), columns_(std::max(columns, 20u)), total_(total), label_(std::move(label)) {}

void Progress::update(std::uint64_t done) {
    last_done_ = done;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // With no bar on screen the interval is ignored, so the first update, and the first after
    // clear(), draws at once.
    if (drawn_ && now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    draw(done);
}

void Progress::note(std::string_view line) {
    if (enabled_ && drawn_) err_ << "\r\x1b[K";
    err_ << line << '\n';
    if (enabled_ && drawn_) draw(last_done_);
}

void Progress::clear() {
    if (!enabled_ || !drawn_) return;
    err_ << "\r\x1b[K" << std::flush;
    drawn_ = false;
}

void Progress::finish(std::uint64_t done) {
    last_done_ = done;
    if (!enabled_) return;
    draw(done);
    err_ << '\n' << std::flush;
}

void Progress::draw(std::uint64_t done) {
    drawn_ = true;
    const std::uint64_t shown = std::min(done, total_);
    const unsigned percent = total_ == 0 ? 100u : static_cast<unsigned>(shown * 100 / total_);
    const std::string counts =
        " " + std::to_string(percent) + "% " + std::to_string(shown) + "/" + std::to_string(total_);
    // label [####----] 45% 900/2000, within the terminal's width.
    const std::size_t fixed = label_.size() + 3 + counts.size();
    // One column stays free so the cursor does not wrap to a line the carriage return cannot undo.
    // With 80 columns, a 7-character label and 900 of 2000, fixed is 7 + 3 + 13 = 23; 56 columns
    // remain, capped to 40, of which 18 are filled.
    const std::size_t width = columns_ - 1 > fixed ? std::min<std::size_t>(columns_ - 1 - fixed, 40) : 0;
    std::string line = label_;
    if (width >= 4) {
        const std::size_t filled = total_ == 0 ? width : static_cast<std::size_t>(shown * width / total_);
        line += " [" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
    }
    line += counts;
    if (line.size() > columns_ - 1) line.resize(columns_ - 1);
    err_ << '\r' << line << "\x1b[K" << std::flush;
}

}  // namespace kestrune_dat_tool
