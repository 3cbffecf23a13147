// Plain characters stop before a page that takes no text, unless the page
// may have just moved its focus; every other key, and every release of a
// key whose press went, reaches it.

#include "shell/typed_keys.hpp"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;
using Key = TypedKeys::Key;

constexpr unsigned kE = 26, kTab = 23, kShift = 50;
const MonoTime kStart{std::chrono::hours(1)};

TEST(TypedKeys, APlainCharacterReachesOnlyAPageThatTakesTextOrMayHaveJustMovedItsFocus) {
    struct Row {
        const char* name;
        bool said;   // the page said whether it takes text
        bool takes;  // what it said
        Key key;
        bool pressed_just;  // the pointer was pressed 10 ms before
        bool passes;
    };
    const Row rows[] = {
        {"a page that said nothing", false, false, Key::Character, false, true},
        {"a page that takes text", true, true, Key::Character, false, true},
        {"a page that takes none", true, false, Key::Character, false, false},
        {"not a plain character", true, false, Key::Other, false, true},
        {"a modifier", true, false, Key::Modifier, false, true},
        {"right after a press of the pointer", true, false, Key::Character, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TypedKeys keys;
        if (r.said) keys.page_takes_text(r.takes);
        if (r.pressed_just) keys.pointer_pressed(kStart - 10ms);
        EXPECT_EQ(keys.pass_press(kStart, kE, r.key), r.passes);
        EXPECT_EQ(keys.pass_release(kE), r.passes) << "the release goes where its press went";
        EXPECT_FALSE(keys.pass_release(kE)) << "a second release";
    }
}

// A key the page got (Tab) may move its focus into a text field: the
// characters typed right after go too, until the page has had time to say.
// Neither they nor a modifier can move it, and the wait is not restarted.
TEST(TypedKeys, CharactersRightAfterAKeyThePageGotGoTooUntilItSettles) {
    TypedKeys keys;
    keys.page_takes_text(false);
    EXPECT_TRUE(keys.pass_press(kStart, kTab, Key::Other));
    EXPECT_TRUE(keys.pass_release(kTab));
    keys.page_takes_text(false);  // its answer: still no text field
    EXPECT_TRUE(keys.pass_press(kStart + TypedKeys::kSettle / 2, kShift, Key::Modifier));
    EXPECT_TRUE(keys.pass_press(kStart + TypedKeys::kSettle - 1ms, kE, Key::Character));
    EXPECT_TRUE(keys.pass_release(kE));
    EXPECT_FALSE(keys.pass_press(kStart + TypedKeys::kSettle, kE, Key::Character));
    EXPECT_FALSE(keys.pass_release(kE));
    EXPECT_TRUE(keys.pass_release(kShift));
}

// A page that has not answered since a press that may have moved its focus
// (a busy web process) gets every key however long it takes; its answer
// ends that, once the settling time has passed too.
TEST(TypedKeys, APageSlowToAnswerAfterAPressLosesNoKey) {
    for (bool pointer : {true, false}) {
        SCOPED_TRACE(pointer ? "a press of the pointer" : "a key the page got");
        TypedKeys keys;
        keys.page_takes_text(false);
        if (pointer) keys.pointer_pressed(kStart);
        else EXPECT_TRUE(keys.pass_press(kStart, kTab, Key::Other));
        const MonoTime late = kStart + 10 * TypedKeys::kSettle;
        EXPECT_TRUE(keys.pass_press(late, kE, Key::Character)) << "before the page answered";
        EXPECT_TRUE(keys.pass_release(kE));
        keys.page_takes_text(false);
        EXPECT_FALSE(keys.pass_press(late + 1ms, kE, Key::Character)) << "after its answer";
    }
}

// A key held while the focus leaves a text field repeats into a page that
// takes none: the repeats stop, and the release still ends the press it got.
TEST(TypedKeys, TheReleaseOfAKeyWhosePressWentGoesThoughItsRepeatsStopped) {
    TypedKeys keys;
    keys.page_takes_text(true);
    EXPECT_TRUE(keys.pass_press(kStart, kE, Key::Character));
    keys.page_takes_text(false);
    EXPECT_FALSE(keys.pass_press(kStart + 2 * TypedKeys::kSettle, kE, Key::Character));
    EXPECT_TRUE(keys.pass_release(kE));
}

}  // namespace
}  // namespace corvane::shell
