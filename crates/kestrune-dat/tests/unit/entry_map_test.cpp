// The flat identifier table behind DatDatabase::entries(), against the
// standard map on random keys.
#include <kestrune_dat/database.hpp>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace kestrune_dat {
namespace {

// The version field tells two writes to the same id apart: callers pass the step number, so a
// stale or wrongly replaced entry compares unequal.
DatFileEntry entry(std::uint32_t id, std::uint32_t version) { return DatFileEntry{0, id, 0, 0, 0, version}; }

// Every lookup agrees with the reference, and iteration visits each key once.
void expect_same(const DatEntryMap& map, const std::unordered_map<std::uint32_t, DatFileEntry>& ref,
                 const std::vector<std::uint32_t>& probes) {
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // statement.
    ASSERT_EQ(map.size(), ref.size());
    EXPECT_EQ(map.empty(), ref.empty());
    std::unordered_set<std::uint32_t> seen;
    for (const auto& [id, e] : map) {
        EXPECT_TRUE(seen.insert(id).second) << id;
        const auto it = ref.find(id);
        ASSERT_NE(it, ref.end()) << id;
        EXPECT_EQ(e, it->second);
    }
    // With no repeated key and each one found in the reference, equal counts mean iteration missed
    // nothing.
    EXPECT_EQ(seen.size(), ref.size());
    for (std::uint32_t id : probes) {
        const auto it = ref.find(id);
        const bool held = it != ref.end();
        ASSERT_EQ(map.contains(id), held) << id;
        EXPECT_EQ(map.count(id), held ? 1u : 0u);
        EXPECT_EQ(map.find(id) != map.end(), held);
        if (held) {
            EXPECT_EQ(map.find(id)->first, id);
            EXPECT_EQ(*map.get(id), it->second);
            EXPECT_EQ(map.at(id), it->second);
        } else {
            EXPECT_EQ(map.get(id), nullptr);
            EXPECT_THROW((void)map.at(id), std::out_of_range);
        }
    }
}

TEST(EntryMap, AgreesWithTheStandardMapOnRandomKeys) {
    // The fixed seed repeats the same key sequence on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(1234);
    // Key ranges from dense (many repeats) to the whole 32-bit space.
    for (const std::uint32_t range : {16u, 1000u, 100000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(range);
        for (const bool reserved : {false, true}) {
            DatEntryMap map;
            std::unordered_map<std::uint32_t, DatFileEntry> ref;
            // In the widest range the distinct keys far exceed 3000, so the reserved table also
            // has to grow past its reservation.
            if (reserved) map.reserve(3000);
            // Both bounds are inclusive: a range of 16 yields 17 keys, which 5000 steps hit again
            // and again.
            std::uniform_int_distribution<std::uint32_t> key(0, range);
            std::vector<std::uint32_t> probes = {0u, 0xFFFFFFFFu, 0xFFFFFFFEu, 1u};
            for (std::uint32_t k = 0; k < 5000; ++k) {
                std::uint32_t id = key(rng);
                // Forces the highest and lowest ids in regularly, since wide ranges would hardly
                // ever draw them. At k = 0 both conditions hold and the later line wins, giving id
                // 0.
                if (k % 97 == 0) id = 0xFFFFFFFFu;
                if (k % 89 == 0) id = 0;
                const DatFileEntry e = entry(id, k);
                if (k % 3 == 0) {
                    // On a key already present the old entry must stay, so the returned iterator
                    // is compared with the reference and not with e.
                    const auto [it, fresh] = map.try_emplace(id, e);
                    const auto [rit, rfresh] = ref.try_emplace(id, e);
                    EXPECT_EQ(fresh, rfresh);
                    EXPECT_EQ(it->second, rit->second);
                } else {
                    const auto [it, fresh] = map.insert_or_assign(id, e);
                    EXPECT_EQ(fresh, ref.insert_or_assign(id, e).second);
                    EXPECT_EQ(it->second, e);
                }
                probes.push_back(id);
                probes.push_back(key(rng));  // mostly absent in the wide ranges
            }
            expect_same(map, ref, probes);

            DatEntryMap copy = map;
            EXPECT_EQ(copy, map);
            // Writing to the copy must leave the source map alone; shared storage would keep the
            // two equal and fail the last check.
            copy.insert_or_assign(0x12345678u, entry(0x12345678u, 1));
            copy.insert_or_assign(0x12345678u, entry(0x12345678u, 2));
            EXPECT_FALSE(copy == map);
        }
    }
}

TEST(EntryMap, EmptyAndClearedTablesFindNothing) {
    DatEntryMap map;
    expect_same(map, {}, {0u, 7u, 0xFFFFFFFFu});
    EXPECT_EQ(map.begin(), map.end());
    // Stores both extreme ids as real keys, so the lookups after clear() would expose a leftover
    // of either one.
    map.insert_or_assign(0xFFFFFFFFu, entry(0xFFFFFFFFu, 1));
    map.insert_or_assign(0, entry(0, 1));
    EXPECT_EQ(map.size(), 2u);
    map.clear();
    expect_same(map, {}, {0u, 0xFFFFFFFFu});
    EXPECT_EQ(map, DatEntryMap{});
}

}  // namespace
}  // namespace kestrune_dat
