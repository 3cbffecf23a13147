// The road on two computers whose mDNS daemon is stopped from the start, as
// on a desktop without Avahi: each program opens its window past the
// permission gate, they find each other by LAN beacons alone, one joins the
// other through the pages and the pointer crosses into it. Each program
// tells of the missing daemon once.

#include "lib/tests/e2e/road.hpp"

namespace corvane::lib::testing {
namespace {

class RoadWithoutMdns : public Road {
protected:
    RoadWithoutMdns() {
        without_mdns = {"a", "b"};
        lean = true;
    }
};

TEST_F(RoadWithoutMdns, TwoComputersFindEachOtherByBeaconsJoinAndThePointerCrosses) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    ASSERT_NO_FATAL_FAILURE(lay_out_side_by_side());
    ASSERT_NO_FATAL_FAILURE(open_desks());
    EXPECT_TRUE(into_b()) << "B's pointer never moved";
    for (auto* c : {&a(), &b()}) {
        const std::string log = c->log();
        std::size_t told = 0;
        for (std::size_t at = log.find("found no mDNS service"); at != std::string::npos;
             at = log.find("found no mDNS service", at + 1))
            ++told;
        EXPECT_EQ(told, 1u) << c->host() << " told of the missing mDNS daemon " << told << " times";
    }
}

}  // namespace
}  // namespace corvane::lib::testing
