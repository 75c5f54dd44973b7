// Manual control through the real controls, read back from the trace.
#include "fixture.h"

namespace {

using Bytes = std::vector<unsigned>;

// Drives the manual boxes and both forms of all on and all off, and reads the resulting bytes
// through latched(). Bit channel - 1 of a byte is that channel's relay. The tests lean on
// prepare() to set boxes and relays independently.
class ManualControl : public StartedWindow {
protected:
    // Checks exactly the boxes of the given channels, then puts byte on the relays.
    void prepare(std::initializer_list<int> checkedChannels, int byte) {
        // Changing a box can itself write to the relays, so the boxes are set first and the byte
        // last. The two may disagree on purpose, as in the case with all boxes checked and 0x5A on
        // the relays.
        for (int channel = 1; channel <= 8; ++channel) {
            manualBox(channel)->setChecked(std::find(checkedChannels.begin(), checkedChannels.end(),
                                                     channel) != checkedChannels.end());
        }
        latch(byte);
    }
    void allOn(bool fromMenu) {
        if (fromMenu) {
            action("N17")->trigger();
        } else {
            get<QPushButton>("Button2")->click();
        }
    }
    void allOff(bool fromMenu) {
        if (fromMenu) {
            action("N18")->trigger();
        } else {
            get<QPushButton>("Button3")->click();
        }
    }
};

struct AllCase {
    const char* name;
    std::initializer_list<int> checked;
    int byte;
    bool on;
    Bytes expected;
};

TEST_F(ManualControl, AllOnAndAllOffLatchEachChangedBoxThenTheWholeByte) {
    // Boxes change from channel 8 down to 1, and each change latches its bit on top of the present
    // byte. From 0x03 that is 0x83, 0xC3, 0xE3, 0xF3, 0xFB, then 0xFF for each of channels 3, 2
    // and 1, and a ninth latch for the whole byte. A box already in the wanted state adds no
    // latch.
    const AllCase cases[] = {
        {"on from 0x00", {}, 0x00, true, {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF, 0xFF}},
        {"on from 0x03", {}, 0x03, true, {0x83, 0xC3, 0xE3, 0xF3, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"on, channels 1 and 2 checked",
         {1, 2},
         0x00,
         true,
         {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFF}},
        {"on, all checked", {1, 2, 3, 4, 5, 6, 7, 8}, 0x5A, true, {0xFF}},
        {"off from 0x00, all checked",
         {1, 2, 3, 4, 5, 6, 7, 8},
         0x00,
         false,
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"off from 0xFF, all checked",
         {1, 2, 3, 4, 5, 6, 7, 8},
         0xFF,
         false,
         {0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00, 0x00}},
        {"off, none checked", {}, 0xA5, false, {0x00}},
    };
    for (bool fromMenu : {false, true}) {
        for (const AllCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fromMenu ? " (menu)" : " (button)"));
            prepare(c.checked, c.byte);
            c.on ? allOn(fromMenu) : allOff(fromMenu);
            EXPECT_EQ(latched(), c.expected);
            for (int channel = 1; channel <= 8; ++channel) {
                EXPECT_EQ(manualBox(channel)->isChecked(), c.on) << "channel " << channel;
            }
            // Each latch is the data byte and the strobe.
            EXPECT_EQ(trace.writes().size(), c.expected.size() * 4);
        }
    }
}

TEST_F(ManualControl, SecondAllOnIsOneWrite) {
    prepare({}, 0x00);
    allOn(false);
    // Drops the writes of the first call. The boxes are then all checked, so the second call is
    // left with the whole byte.
    trace.reset();
    allOn(false);
    EXPECT_EQ(latched(), Bytes{0xFF});
}

struct BoxCase {
    const char* name;
    int channel;
    bool checkedBefore;
    int byte;
    Bytes expected;
};

TEST_F(ManualControl, BoxSwitchesItsOwnChannelOnly) {
    // Several cases start with box and relay out of step: the click still writes once, and the
    // byte does not change. Channel 5 is bit 4, so unchecking it turns 0xFF into 0xEF.
    const BoxCase cases[] = {
        {"check channel 3 from 0x00", 3, false, 0x00, {0x04}},
        {"uncheck channel 3 from 0x04", 3, true, 0x04, {0x00}},
        {"check channel 1 already on", 1, false, 0x01, {0x01}},
        {"uncheck channel 1 already off", 1, true, 0x00, {0x00}},
        {"check channel 8 already on", 8, false, 0x80, {0x80}},
        {"uncheck channel 8 already off", 8, true, 0x00, {0x00}},
        {"check channel 8 from 0x00", 8, false, 0x00, {0x80}},
        {"uncheck channel 5 keeps the others", 5, true, 0xFF, {0xEF}},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        prepare({}, 0x00);
        if (c.checkedBefore) {
            prepare({c.channel}, c.byte);
        } else {
            latch(c.byte);
        }
        manualBox(c.channel)->click(); // as the user's click
        EXPECT_EQ(manualBox(c.channel)->isChecked(), !c.checkedBefore);
        EXPECT_EQ(latched(), c.expected);
    }
}

TEST_F(ManualControl, ChannelMenuFollowsItsCaption) {
    for (int channel = 1; channel <= 8; ++channel) {
        SCOPED_TRACE(channel);
        prepare({}, 0x00);
        QAction* entry = channelEntry(channel);
        // The manual captions are Label18 to Label25, so channel 1 is read from Label18.
        EXPECT_EQ(entry->text().toStdString(),
                  get<QLabel>(("Label" + std::to_string(17 + channel)).c_str())
                      ->text()
                      .toStdString()); // "第n路" beside the box
        entry->trigger();
        EXPECT_TRUE(manualBox(channel)->isChecked());
        EXPECT_TRUE(entry->isChecked());
        EXPECT_EQ(latched(), Bytes{1u << (channel - 1)});

        trace.reset();
        entry->trigger();
        EXPECT_FALSE(manualBox(channel)->isChecked());
        EXPECT_FALSE(entry->isChecked());
        EXPECT_EQ(latched(), Bytes{0x00});
    }
}

TEST_F(ManualControl, MenuMarkFollowsItsBoxWhateverChangesIt) {
    // Marks and boxes are both lists of eight 0 or 1 values, channel 1 first, so they can be
    // compared directly.
    auto marks = [this] {
        Bytes m;
        for (int channel = 1; channel <= 8; ++channel) {
            m.push_back(channelEntry(channel)->isChecked() ? 1 : 0);
        }
        return m;
    };
    auto boxes = [this] {
        Bytes b;
        for (int channel = 1; channel <= 8; ++channel) {
            b.push_back(manualBox(channel)->isChecked() ? 1 : 0);
        }
        return b;
    };
    EXPECT_EQ(marks(), Bytes(8, 0));
    channelEntry(8)->trigger();
    EXPECT_EQ(marks(), boxes());
    manualBox(8)->click(); // a click on the box clears the mark too
    EXPECT_FALSE(channelEntry(8)->isChecked());
    // A change made by code has to move the mark too, not just a click.
    manualBox(3)->setChecked(true);
    EXPECT_EQ(marks(), boxes());
    allOn(false);
    EXPECT_EQ(marks(), Bytes(8, 1));
    allOff(true);
    EXPECT_EQ(marks(), Bytes(8, 0));
    channelEntry(2)->trigger();
    radio("RadioButton4")->click(); // light effects unchecks every box
    EXPECT_EQ(marks(), Bytes(8, 0));
    EXPECT_EQ(boxes(), Bytes(8, 0));
}

TEST_F(ManualControl, AllOnAndAllOffResetTheTimePoints) {
    for (bool on : {true, false}) {
        prepare({1, 2, 3, 4, 5, 6, 7, 8}, 0xFF); // all on changes no manual box
        if (!on) {
            prepare({}, 0x00); // nor does all off
        }
        // CheckBox1 to CheckBox8 are the off boxes and CheckBox9 to CheckBox16 the on boxes of the
        // time points.
        for (int i = 1; i <= 16; ++i) {
            box(("CheckBox" + std::to_string(i)).c_str())->setChecked(true);
        }
        for (int i = 1; i <= 8; ++i) {
            get<QLineEdit>(("Edit" + std::to_string(i)).c_str())->setText("12:00:00");
        }
        on ? allOn(false) : allOff(false);
        for (int i = 1; i <= 16; ++i) {
            EXPECT_FALSE(box(("CheckBox" + std::to_string(i)).c_str())->isChecked()) << i;
        }
        for (int i = 1; i <= 8; ++i) {
            // Edit1 gets the prompt as well, though the form gives it a time at design time.
            EXPECT_EQ(get<QLineEdit>(("Edit" + std::to_string(i)).c_str())->text(), "在此输入时间");
        }
    }
}

TEST_F(ManualControl, MenuAllOnRunsEvenWhenTheButtonsAreDisabled) {
    // A click() on a disabled button does nothing, so the menu action is the way tried here.
    get<QPushButton>("Button2")->setEnabled(false);
    prepare({1, 2, 3, 4, 5, 6, 7, 8}, 0x00);
    action("N17")->trigger();
    EXPECT_EQ(latched(), Bytes{0xFF});
}

TEST_F(ManualControl, BoxesSurviveAnotherModeAndThenSwitchTheirChannel) {
    prepare({}, 0x00);
    manualBox(1)->click();
    manualBox(2)->click();
    EXPECT_EQ(latched(), (Bytes{0x01, 0x03}));
    radio("RadioButton5")->click(); // time point: one write of 0
    radio("RadioButton3")->click(); // back to manual: another 0
    // The mode changes clear the relays but leave the boxes checked, so boxes and relays are now
    // out of step.
    EXPECT_TRUE(manualBox(1)->isChecked());
    EXPECT_TRUE(manualBox(2)->isChecked());
    trace.reset();
    // The new byte is worked out from the relays, not from the boxes: channel 1 is still checked,
    // yet the result is 0x00 and not 0x01.
    manualBox(2)->click(); // unchecking channel 2 whose relay is off
    EXPECT_EQ(latched(), Bytes{0x00});
}

} // namespace
