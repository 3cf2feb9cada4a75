// A map from 32-bit keys to 32-bit values for indexes built while reading an
// archive: open addressing in two flat arrays, so memory follows the keys
// actually inserted (eight bytes a slot, at most half the slots in use) and
// every operation is one short probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrune_dat::detail {

class FlatU32Map {
public:
    // The value stored under key, or nullptr.
    const std::uint32_t* find(std::uint32_t key) const noexcept {
        if (key == kEmpty) return has_empty_key_ ? &empty_key_value_ : nullptr;
        if (keys_.empty()) return nullptr;
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask()) {
            if (keys_[i] == key) return &values_[i];
            if (keys_[i] == kEmpty) return nullptr;
        }
    }

    // Stores value under key unless key is there already; either way returns
    // the stored value and whether it was inserted now.
    std::pair<std::uint32_t*, bool> try_emplace(std::uint32_t key, std::uint32_t value) {
        if (key == kEmpty) {
            const bool inserted = !has_empty_key_;
            if (inserted) {
                has_empty_key_ = true;
                empty_key_value_ = value;
                ++size_;
            }
            return {&empty_key_value_, inserted};
        }
        if (2 * (size_ + 1) > keys_.size()) grow();
        std::size_t i = slot_of(key);
        for (; keys_[i] != kEmpty; i = (i + 1) & mask()) {
            if (keys_[i] == key) return {&values_[i], false};
        }
        keys_[i] = key;
        values_[i] = value;
        ++size_;
        return {&values_[i], true};
    }

    std::size_t size() const noexcept { return size_; }

private:
    // Marks a free slot; a real key of this value is kept aside.
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    std::size_t mask() const noexcept { return keys_.size() - 1; }
    std::size_t slot_of(std::uint32_t key) const noexcept {
        // Fibonacci hashing: consecutive offsets spread over the table.
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }

    void grow() {
        std::vector<std::uint32_t> keys = std::move(keys_), values = std::move(values_);
        bits_ = keys.empty() ? 4 : bits_ + 1;
        keys_.assign(std::size_t{1} << bits_, kEmpty);
        values_.resize(keys_.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] == kEmpty) continue;
            std::size_t i = slot_of(keys[k]);
            while (keys_[i] != kEmpty) i = (i + 1) & mask();
            keys_[i] = keys[k];
            values_[i] = values[k];
        }
    }

    std::vector<std::uint32_t> keys_;
    std::vector<std::uint32_t> values_;
    unsigned bits_ = 0;
    std::size_t size_ = 0;
    bool has_empty_key_ = false;
    std::uint32_t empty_key_value_ = 0;
};

}  // namespace kestrune_dat::detail
