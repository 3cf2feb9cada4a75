/*
 * Fills a Palette with eight foreground sequences and a reset sequence read from the terminal
 * description. The terminfo lookups work on one global current terminal, so the code takes a lock,
 * loads the description, reads it and puts the earlier terminal back before returning.
 */
#include "colour.hpp"

#include <mutex>
#include <string>

#include <curses.h>
#include <term.h>

namespace check_runner::detail {
namespace {

std::string capability(const char* name) {
    char* value = tigetstr(name);
    // tigetstr gives null for an absent capability and -1 for a name that is not a string
    // capability; both become empty.
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
    return value;
}

}  // namespace

Palette terminal_palette(std::string_view term) {
    Palette palette;
    if (term.empty()) return palette;
    // terminfo keeps the loaded description in a global.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    TERMINAL* saved = cur_term;
    int status = 0;
    const std::string name(term);
    if (setupterm(name.c_str(), 1, &status) != OK) {
        set_curterm(saved);
        return palette;
    }
    TERMINAL* loaded = cur_term;
    const std::string setaf = capability("setaf");
    std::string reset = capability("sgr0");
    if (reset.empty()) reset = capability("op");
    if (!setaf.empty() && !reset.empty()) {
        for (int colour = 0; colour < 8; ++colour) {
            const char* seq = tiparm(setaf.c_str(), colour);
            if (seq) palette.foreground[colour] = seq;
        }
        palette.reset = reset;
        palette.enabled = true;
    }
    // Restored before the delete, so cur_term never points at freed memory.
    set_curterm(saved);
    del_curterm(loaded);
    return palette;
}

}  // namespace check_runner::detail
