#include "protocol/limits.hpp"

#include "protocol/keys.hpp"
#include "protocol/wire/message.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace corvane;
using namespace corvane::protocol;

namespace {

// 48 characters of four bytes each: the longest name the rule lets through.
std::string longest_name() {
    std::string name;
    for (int i = 0; i < 48; ++i) name += "\xF0\x9F\x96\xA5";
    return name;
}

// The largest group a member may send: as many members and tombstones as a
// received group may hold, names at their longest, eight displays each.
GroupPackage largest_group() {
    GroupPackage package;
    package.secret = Bytes(32, 0xee);
    auto& g = package.group;
    g.id = "0b7e3d0c-5a52-4d5b-9a57-7e0f2f3b9c11";
    g.name = longest_name();
    g.revision = kMaxRevision;
    g.internet = GroupInternetPolicy{true, true, ~0ull, std::string(64, 'u')};
    for (int i = 0; i < 256; ++i) {
        auto pair = generate_noise_keypair().value();
        const std::string id = device_id_of_key(pair.public_key);
        g.members.push_back({id, longest_name(), Platform::Unknown, encode_key(pair.public_key), true, true, ~0ull});
        LayoutNode node{id, -1e300, -1e300, 1e300, 1e300, {}};
        for (int d = 0; d < 8; ++d)
            node.displays.push_back({std::string(36, 'd'), longest_name(), -2'000'000'000, -2'000'000'000, 4'000'000'000u,
                                     4'000'000'000u, true});
        g.layout.push_back(std::move(node));
    }
    // Copies of one, not 1,024 moved temporaries: g++ 12 at -O2 warns falsely
    // (-Warray-bounds) on moving each string into the vector.
    g.removed.assign(1024, RemovedMember{std::string(43, 'r'), ~0ull});
    return package;
}

}  // namespace

TEST(MessageLimits, TheLargestGroupAMemberMaySendFitsItsKindsLimit) {
    const auto package = largest_group();
    const DeviceIdentity sender{package.group.members[0].id, longest_name(), Platform::Unknown,
                                package.group.members[0].public_key};
    for (const WireMessage& message :
         {WireMessage(GroupSync{package, sender, 65535, 65535}),
          WireMessage(JoinDecision{std::string(36, 'q'), true, std::nullopt, package, sender, 65535, 65535})}) {
        const Bytes bytes = encode_wire(message).value();
        std::cout << "largest " << codec::VariantInfo<WireMessage>::names[message.index()] << ": " << bytes.size()
                  << " bytes" << std::endl;
        EXPECT_LE(bytes.size(), message_limit(bytes));
        EXPECT_EQ(message_limit(bytes), kGroupMessageLimit);
    }
}

// What the watched computer may send on a view's own channel: its frames,
// at their limit, and nothing long besides.
TEST(MessageLimits, AViewsChannelTakesLongFramesAndNothingElseLong) {
    ClipboardBundle copy;
    copy.text = "x";
    VideoFrame frame;
    frame.jpeg = Bytes(10, 1);
    const struct {
        WireMessage message;
        std::size_t limit;
    } cases[] = {
        {WireMessage(frame), kVideoFrameMessageLimit},
        {WireMessage(Clipboard{copy}), kSmallMessageLimit},
        {WireMessage(VideoStreamStart{"lease", "target"}), kSmallMessageLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(codec::VariantInfo<WireMessage>::names[c.message.index()]);
        EXPECT_EQ(view_stream_limit(encode_wire(c.message).value()), c.limit);
    }
}
