// DatEntryMap: the flat table of a directory's entries by identifier.
#include <kestrune_dat/database.hpp>

#include <kestrune/hex_id.hpp>

#include "read/huge_pages.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace kestrune_dat {

// Keeps entries in one vector, items_, and finds them through slots_, an open-addressed table from
// identifier to position in that vector. Inserting appends to items_ and points a slot at the new
// position; growing rebuilds the slots from items_. The slot count must be a power of two and
// shift_ must match it, so both are set together. Code that moves items must also correct the
// positions in their slots, as adopt() and reverse() do.
const DatFileEntry& DatEntryMap::at(std::uint32_t id) const {
    const DatFileEntry* e = get(id);
    if (e == nullptr) throw std::out_of_range("DatEntryMap::at: no entry for " + kestrune::hex_id(id));
    return *e;
}

// Gives the slot holding id or, failing that, the free slot where it belongs. At least one slot
// must be free or the search for a missing id would not end, so callers make room first.
std::size_t DatEntryMap::probe(std::uint32_t id) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_of(id);
    while (slots_[i].pos != kFree && slots_[i].key != id) i = (i + 1) & mask;
    return i;
}

void DatEntryMap::rehash(std::size_t slots) {
    slots_ = detail::filled_huge(slots, Slot{});
    // 16 slots give a shift of 60, which leaves 4 bits of a 64-bit value: an index from 0 to 15.
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    for (std::size_t k = 0; k < items_.size(); ++k) {
        slots_[probe(items_[k].first)] = Slot{items_[k].first, static_cast<std::uint32_t>(k)};
    }
}

void DatEntryMap::reserve(std::size_t n) {
    // At most half the slots in use keeps probes short, hits and misses alike.
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(2 * n, 16));
    // The table only grows here: n = 9 asks for 18, rounded up to 32 slots.
    if (want > slots_.size()) rehash(want);
    if (n > items_.capacity()) detail::reserve_huge(items_, n - items_.size());
}

std::pair<DatEntryMap::const_iterator, bool> DatEntryMap::try_emplace(std::uint32_t id, const DatFileEntry& entry) {
    // kFree marks an empty slot, so it is never a position.
    if (items_.size() >= kFree) throw std::length_error("DatEntryMap: too many entries");
    // Room is made before probing, because a rehash would invalidate the slot reference. With 8
    // items in 16 slots, the ninth reserves for 16 and the table goes to 32. This happens even if
    // id turns out to be present.
    if (2 * (items_.size() + 1) > slots_.size()) reserve(std::max<std::size_t>(items_.size() + 1, 2 * items_.size()));
    Slot& slot = slots_[probe(id)];
    if (slot.pos != kFree) return {items_.begin() + slot.pos, false};
    slot = Slot{id, static_cast<std::uint32_t>(items_.size())};
    items_.emplace_back(id, entry);
    return {items_.end() - 1, true};
}

std::pair<DatEntryMap::const_iterator, bool> DatEntryMap::insert_or_assign(std::uint32_t id,
                                                                           const DatFileEntry& entry) {
    auto [it, fresh] = try_emplace(id, entry);
    // A replaced entry keeps its position in the order.
    if (!fresh) items_[static_cast<std::size_t>(it - items_.begin())].second = entry;
    return {it, fresh};
}

void DatEntryMap::clear() noexcept {
    items_ = {};
    slots_ = {};
    shift_ = 64;
}

// Order does not count: identifiers are distinct within a map, so equal sizes and a match for each
// entry of a are enough.
bool operator==(const DatEntryMap& a, const DatEntryMap& b) noexcept {
    if (a.size() != b.size()) return false;
    for (const auto& [id, entry] : a) {
        const DatFileEntry* other = b.get(id);
        if (other == nullptr || !(*other == entry)) return false;
    }
    return true;
}

void DatEntryMap::adopt(std::vector<value_type>&& items) {
    clear();
    if (items.size() >= kFree) throw std::length_error("DatEntryMap: too many entries");
    items_ = std::move(items);
    const std::size_t n = items_.size();
    slots_ = detail::filled_huge(std::bit_ceil(std::max<std::size_t>(2 * n, 16)), Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    // A repeated identifier's slot moves on to its later position.
    bool repeats = false;
    for (std::size_t k = 0; k < n; ++k) {
        Slot& slot = slots_[probe(items_[k].first)];
        repeats |= slot.pos != kFree;
        slot = Slot{items_[k].first, static_cast<std::uint32_t>(k)};
    }
    if (!repeats) return;
    // The earlier copies are dropped, the survivors keeping their order.
    std::size_t kept = 0;
    // Only the copy its slot points at survives. Identifiers 7, 9, 7 leave slots at 2 and 1, so
    // the first 7 is skipped, 9 moves to 0 and the last 7 to 1. A rewritten position cannot
    // mislead a later step, as no later item has that identifier.
    for (std::size_t k = 0; k < n; ++k) {
        Slot& slot = slots_[probe(items_[k].first)];
        if (slot.pos != k) continue;
        slot.pos = static_cast<std::uint32_t>(kept);
        if (kept != k) items_[kept] = items_[k];
        ++kept;
    }
    items_.resize(kept);
}

void DatEntryMap::reverse() noexcept {
    std::reverse(items_.begin(), items_.end());
    // Slots stay where they are and only positions are mirrored: of 3 items, 0 becomes 2. On an
    // empty map this value wraps, but no occupied slot uses it.
    const auto last = static_cast<std::uint32_t>(items_.size() - 1);
    for (Slot& slot : slots_) {
        if (slot.pos != kFree) slot.pos = last - slot.pos;
    }
}

}  // namespace kestrune_dat
