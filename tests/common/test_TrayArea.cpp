/*
 * Drives TrayArea against a fake shell that records each call's operation and record, checking
 * which add, modify and delete calls follow changes to icon, tooltip and visibility. The fixture
 * attaches the area to window 42. Record flags act as bits whose values the tests pin: 1 is on
 * every add, 2 goes with an icon and 4 with a tip, so 5 is an add with a tip and no icon and 7 has
 * both. Codes sent through the shell come back as the area's mouse callbacks.
 */
#include "common/TrayArea.h"
#include "fakes/FakeTrayShell.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace kestrova;

namespace {

constexpr int ADD = clsTrayShell::NIM_ADD;
constexpr int MODIFY = clsTrayShell::NIM_MODIFY;
constexpr int DELETE = clsTrayShell::NIM_DELETE;

TrayIconPtr MakeIcon() {
    return std::make_shared<const TrayIcon>();
}

class TrayAreaTest : public ::testing::Test {
protected:
    FakeTrayShell shell;
    TrayArea tray{shell, 42};
};

TEST_F(TrayAreaTest, ShowingTwiceAddsOnceHidingTwiceDeletesOnce) {
    auto icon = MakeIcon();
    tray.SetIcon(icon);
    tray.SetToolTip("KestrovaServer 1.0.29");
    // Drops the calls made while setting icon and tip, because SetToolTip reaches the shell even
    // while hidden; only the show calls are counted.
    shell.Calls.clear();

    tray.SetVisible(true);
    tray.SetVisible(true);
    ASSERT_EQ(shell.Calls.size(), 1u);
    const auto add = shell.Calls[0];
    EXPECT_EQ(add.Operation, ADD);
    EXPECT_EQ(add.Record.Size, 88u);
    EXPECT_EQ(add.Record.Window, 42u);
    // The identifier is only required to lie in 1..65535, and the delete must carry the same
    // value.
    EXPECT_GE(add.Record.Identifier, 1u);
    EXPECT_LE(add.Record.Identifier, 65535u);
    EXPECT_EQ(add.Record.Flags, 7u);
    EXPECT_EQ(add.Record.Message, 512u);
    EXPECT_EQ(add.Record.Icon, icon);
    EXPECT_EQ(FakeTrayShell::TipText(add.Record), "KestrovaServer 1.0.29");
    EXPECT_TRUE(tray.Visible());

    tray.SetVisible(false);
    tray.SetVisible(false);
    ASSERT_EQ(shell.Calls.size(), 2u);
    EXPECT_EQ(shell.Calls[1].Operation, DELETE);
    EXPECT_EQ(shell.Calls[1].Record.Identifier, add.Record.Identifier);
    EXPECT_FALSE(tray.Visible());
}

TEST_F(TrayAreaTest, AddCarriesOnlyWhatIsSet) {
    tray.SetVisible(true);
    ASSERT_EQ(shell.Count(ADD), 1);
    // With neither icon nor tip set, the add carries flag 1 alone and a null icon.
    EXPECT_EQ(shell.Calls.back().Record.Flags, 1u);
    EXPECT_EQ(shell.Calls.back().Record.Icon, nullptr);
}

TEST_F(TrayAreaTest, IconChangesUpdateAShownIconAndNoneRemovesIt) {
    tray.SetIcon(MakeIcon());
    EXPECT_TRUE(shell.Calls.empty()) << "a hidden icon is not touched";

    tray.SetVisible(true);
    auto id = shell.Calls.back().Record.Identifier;
    auto second = MakeIcon();
    tray.SetIcon(second);
    ASSERT_EQ(shell.Calls.back().Operation, MODIFY);
    EXPECT_EQ(shell.Calls.back().Record.Flags, 2u);
    EXPECT_EQ(shell.Calls.back().Record.Icon, second);
    EXPECT_EQ(shell.Calls.back().Record.Identifier, id);

    // Clearing the icon of a shown area deletes it and turns Visible false, so the next show is a
    // fresh add.
    tray.SetIcon(nullptr);
    EXPECT_EQ(shell.Calls.back().Operation, DELETE);
    EXPECT_EQ(shell.Count(DELETE), 1);
    EXPECT_FALSE(tray.Visible());
    EXPECT_EQ(tray.Icon(), nullptr);

    // Shown again without a picture: no icon flag.
    tray.SetVisible(true);
    EXPECT_EQ(shell.Calls.back().Operation, ADD);
    EXPECT_EQ(shell.Calls.back().Record.Flags, 1u);
}

TEST_F(TrayAreaTest, ToolTipIsTrimmedAndSentEvenWhileHidden) {
    tray.SetToolTip("   Kestrova chat  ");
    EXPECT_EQ(tray.ToolTip(), "Kestrova chat");
    ASSERT_EQ(shell.Calls.size(), 1u);
    EXPECT_EQ(shell.Calls[0].Operation, MODIFY);
    EXPECT_EQ(shell.Calls[0].Record.Flags, 4u);
    EXPECT_EQ(FakeTrayShell::TipText(shell.Calls[0].Record), "Kestrova chat");

    tray.SetVisible(true);
    EXPECT_EQ(shell.Calls.back().Operation, ADD);
    EXPECT_EQ(shell.Calls.back().Record.Flags, 5u);
    EXPECT_EQ(FakeTrayShell::TipText(shell.Calls.back().Record), "Kestrova chat");

    // Only blanks is the empty tip: the next add carries none.
    tray.SetToolTip("    ");
    EXPECT_EQ(tray.ToolTip(), "");
    tray.SetVisible(false);
    tray.SetVisible(true);
    // Hiding and showing again gives a fresh add with flag 1 only, because the blank tip was
    // trimmed to empty and is left out.
    EXPECT_EQ(shell.Calls.back().Record.Flags, 1u);
}

TEST_F(TrayAreaTest, TipFieldLayout) {
    struct Case {
        std::size_t length;
        bool hasNul;
    };
    // Texts under 64 characters get a NUL right after them and blanks up to the end of the field,
    // so 63 letters leave tip[63] NUL; at 64 and 200 only the first 64 characters are checked and
    // no terminator is expected.
    for (Case c : {Case{0, true}, Case{1, true}, Case{63, true}, Case{64, false}, Case{200, false}}) {
        SCOPED_TRACE(c.length);
        std::string text;
        for (std::size_t i = 0; i < c.length; ++i)
            text += static_cast<char>('a' + i % 26);
        tray.SetToolTip(text);
        EXPECT_EQ(tray.ToolTip(), text) << "the property keeps the whole text";

        const auto& tip = shell.Calls.back().Record.Tip;
        std::size_t kept = std::min<std::size_t>(c.length, 64);
        EXPECT_EQ(std::string(tip.data(), kept), text.substr(0, kept));
        if (c.hasNul) {
            EXPECT_EQ(tip[kept], '\0');
            for (std::size_t i = kept + 1; i < tip.size(); ++i)
                EXPECT_EQ(tip[i], ' ') << "byte " << i;
        }
    }
}

TEST_F(TrayAreaTest, MouseCodesRaiseEvents) {
    std::vector<std::string> events;
    tray.MouseMove = [&] { events.push_back("Move"); };
    tray.MouseDown = [&](int16_t b) { events.push_back("Down" + std::to_string(b)); };
    tray.MouseUp = [&](int16_t b) { events.push_back("Up" + std::to_string(b)); };
    tray.DblClick = [&] { events.push_back("Dbl"); };

    struct Case {
        const char* name;
        std::initializer_list<int> codes;
        std::vector<std::string> expected;
    };
    // In the double-click cases the third code raises Dbl without a Down; each Down and Up gets
    // button 1 or 2 by its code pair, and codes outside 512..518, negatives included, raise
    // nothing.
    const Case cases[] = {
        {"left click", {513, 514}, {"Down1", "Up1"}},
        {"right click", {516, 517}, {"Down2", "Up2"}},
        {"left double click", {513, 514, 515, 514}, {"Down1", "Up1", "Dbl", "Up1"}},
        {"right double click", {516, 517, 518, 517}, {"Down2", "Up2", "Dbl", "Up2"}},
        {"move", {512}, {"Move"}},
        {"others", {0, 511, 519, 520, 1024, -513}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        shell.Send(c.codes);
        EXPECT_EQ(events, c.expected);
    }
}

TEST(TrayAreaLife, DesignModeStoresVisibleWithoutShowing) {
    FakeTrayShell shell;
    {
        // In design mode Visible is stored but neither add nor modify reaches the shell; leaving
        // the scope still makes one delete call.
        TrayArea tray(shell, 0, true);
        tray.SetIcon(MakeIcon());
        tray.SetVisible(true);
        EXPECT_TRUE(tray.Visible());
        EXPECT_EQ(shell.Count(ADD), 0);
        EXPECT_EQ(shell.Count(MODIFY), 0);
    }
    EXPECT_EQ(shell.Count(DELETE), 1);
}

TEST(TrayAreaLife, DestructionDeletesTheIconAndDetaches) {
    FakeTrayShell shell;
    uint32_t id = 0;
    {
        TrayArea tray(shell);
        tray.SetVisible(true);
        id = shell.Calls.back().Record.Identifier;
        // While the area lives the shell holds its handler, and destruction must clear it.
        EXPECT_TRUE(shell.Handler);
    }
    EXPECT_EQ(shell.Calls.back().Operation, DELETE);
    EXPECT_EQ(shell.Calls.back().Record.Identifier, id);
    EXPECT_EQ(shell.Count(DELETE), 1);
    EXPECT_FALSE(shell.Handler) << "no notification may reach a destroyed control";
}

TEST(TrayAreaLife, PropertyChangesAreReported) {
    FakeTrayShell shell;
    TrayArea tray(shell);
    std::vector<std::string> changed;
    tray.PropertyChanged = [&](const std::string& name) { changed.push_back(name); };
    tray.SetToolTip("x");
    tray.SetIcon(MakeIcon());
    tray.SetVisible(true);
    tray.SetVisible(true);
    // The second SetVisible(true) changes nothing and so is not reported.
    EXPECT_EQ(changed, (std::vector<std::string>{"ToolTip", "Icon", "Visible"}));
}

} // namespace
