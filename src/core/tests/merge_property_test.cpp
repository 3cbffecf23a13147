// Random groups and layouts from a seeded generator: the merge is
// deterministic, always ends with a valid layout, and merging a group with
// itself changes nothing.

#include "core/group.hpp"
#include "core/layout.hpp"
#include "core/tests/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

using namespace corvane;
using namespace corvane::core;
using namespace corvane::core::group;

namespace {

class RandomGroups {
public:
    RandomGroups() {
        for (std::uint8_t seed = 1; seed <= 30; ++seed) pool_.push_back(fixtures::member(seed));
    }

    const GroupMember& self() const { return pool_[0]; }

    std::vector<DisplayInfo> displays() {
        std::vector<DisplayInfo> out(static_cast<std::size_t>(between(0, 4)));
        for (auto& d : out) {
            d = fixtures::display(between(-2, 3), between(-2, 2), chance(0.3));
            if (chance(0.1)) d.width = 0;
        }
        return out;
    }

    GroupState group(bool with_self) {
        GroupState g;
        g.id = "group";
        g.name = pick<std::string>({"Desk", "Studio", "a\"b", "Zeta"});
        g.revision = chance(0.05) ? kMaxRevision : static_cast<std::uint64_t>(between(0, 4));
        std::vector<GroupMember> members(pool_.begin() + 1, pool_.end());
        std::shuffle(members.begin(), members.end(), rng_);
        members.resize(static_cast<std::size_t>(chance(0.1) ? between(20, 29) : between(0, 6)));
        if (with_self) members.insert(members.begin() + between(0, static_cast<int>(members.size())), self());
        for (auto& m : members) {
            m.name = pick<std::string>({"One", "Two"});
            m.paused = chance(0.2);
            m.online = chance(0.5);
        }
        g.members = members;
        if (chance(0.5)) {
            g.layout = default_layout_with_topology(members, DisplayTopology{self().id, displays()});
        } else {
            for (const auto& m : members)
                if (chance(0.8)) g.layout.push_back(node(m.id));
            if (chance(0.2)) g.layout.push_back(node("stranger"));
        }
        int tombstones = chance(0.1) ? 300 : between(0, 3);
        for (int i = 0; i < tombstones; ++i) {
            std::string key = chance(0.3) ? pool_[static_cast<std::size_t>(between(0, 29))].public_key
                                          : "gone" + std::to_string(between(0, 400));
            g.removed.push_back({key, static_cast<std::uint64_t>(between(1, 50))});
        }
        if (chance(0.7))
            g.internet = GroupInternetPolicy{chance(0.5), chance(0.5), static_cast<std::uint64_t>(between(1, 4)),
                                             pick<std::string>({"a", "b"})};
        return g;
    }

    // A copy of the group with a few of the changes another member makes.
    GroupState changed(GroupState g) {
        if (chance(0.5)) g.revision = std::min(g.revision + static_cast<std::uint64_t>(between(0, 2)), kMaxRevision);
        if (chance(0.3)) g.name = "Renamed";
        if (chance(0.3) && !g.members.empty()) g.members.pop_back();
        if (chance(0.3)) g.members.push_back(pool_[static_cast<std::size_t>(between(1, 29))]);
        if (chance(0.3)) g.removed.push_back({"gone" + std::to_string(between(0, 400)), 1});
        if (chance(0.3) && !g.layout.empty()) g.layout[0] = node(g.layout[0].device_id);
        if (chance(0.3)) g.internet = GroupInternetPolicy{true, chance(0.5), 2, "c"};
        return g;
    }

private:
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <typename T>
    T pick(std::initializer_list<T> values) {
        return *(values.begin() + between(0, static_cast<int>(values.size()) - 1));
    }

    LayoutNode node(std::string id) {
        auto ds = displays();
        if (!ds.empty() && chance(0.7)) return fixtures::node_with(std::move(id), between(-1, 4), between(0, 4), ds);
        double x = chance(0.1) ? -0.0 : chance(0.1) ? 2.5 : between(0, 5);
        return LayoutNode{std::move(id), x, static_cast<double>(between(0, 4)), 1, 1, ds};
    }

    std::mt19937_64 rng_{0x5eed'c0de'2024ULL};
    std::vector<GroupMember> pool_;
};

void expect_sound(const GroupState& merged, const GroupMember& self) {
    ASSERT_TRUE(validate_layout(merged.layout));
    std::unordered_set<std::string> ids;
    for (const auto& m : merged.members) EXPECT_TRUE(ids.insert(m.id).second) << "duplicate member";
    EXPECT_TRUE(ids.contains(self.id));
    for (const auto& n : merged.layout) EXPECT_TRUE(ids.contains(n.device_id)) << n.device_id;
    EXPECT_LE(merged.revision, kMaxRevision);
    EXPECT_LE(merged.removed.size(), kMaxKeptTombstones);
}

}  // namespace

TEST(MergeProperties, DeterministicSoundAndIdempotent) {
    RandomGroups gen;
    const GroupMember& self = gen.self();
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        GroupState local = gen.group(true);
        GroupState received = round % 2 ? gen.changed(local) : gen.group(round % 3 != 0);
        auto displays = gen.displays();

        auto first = merge_group_states(&local, received, self, displays);
        auto second = merge_group_states(&local, received, self, displays);
        EXPECT_EQ(first.group, second.group);
        EXPECT_EQ(first.send_back, second.send_back);
        expect_sound(first.group, self);
        EXPECT_GE(first.group.revision, std::max(local.revision, received.revision));

        GroupState joined = merge_group_states(nullptr, gen.group(true), self, displays).group;
        ASSERT_TRUE(validate_layout(joined.layout));
        auto again = merge_group_states(&joined, joined, self, displays);
        EXPECT_EQ(again.group, joined);
        EXPECT_FALSE(again.send_back);
        auto settled = merge_group_states(&first.group, first.group, self, displays);
        EXPECT_EQ(settled.group, first.group);
        EXPECT_FALSE(settled.send_back);
    }
}
