#include "model/records.hpp"
#include "model/settings.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::codec;

TEST(Smoke, Compiles) {
    DisplayInfo d = default_display();
    auto bytes = to_msgpack(d).value();
    EXPECT_EQ(bytes.size(), 78u);
    auto back = from_msgpack<DisplayInfo>(bytes).value();
    EXPECT_EQ(back, d);
    EXPECT_EQ(from_json<DisplayInfo>(to_json(d)).value(), d);
    EXPECT_EQ(from_json_value<DisplayInfo>(to_json_value(d)).value(), d);
    GroupState g;
    g.id = "g";
    auto gb = to_msgpack(g).value();
    EXPECT_EQ(from_msgpack<GroupState>(gb).value(), g);
    AppSettings s;
    EXPECT_EQ(from_json<AppSettings>(to_json(s, JsonStyle::Indented)).value(), s);
    JoinRequest j;
    EXPECT_EQ(from_msgpack<JoinRequest>(to_msgpack(j).value()).value(), j);
}
