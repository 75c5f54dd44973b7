// A started main window, as the main routine leaves it before the message
// loop, with message boxes captured and the port on the virtual relay box.
#pragma once

#include "app/Unit1.h"
#include "platform/dialogs.h"
#include "platform/timer.h"
#include "port/relay.h"

#include "support/trace.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

class StartedWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(port::PortLibrary.IsLoaded()) << "run with WINIO_BACKEND=sim";
        platform::setDialogService(&dialogs);
        form = std::make_unique<TForm1>();
        Form1 = form.get();
        form->FormCreate(form.get());
        trace.reset();
    }
    void TearDown() override {
        Form1 = nullptr;
        form.reset();
        platform::setDialogService(nullptr);
    }

    // A missing control ends the test (callers use what they get).
    template <typename T> T* get(const char* name) const {
        T* w = form->findChild<T*>(QString::fromLatin1(name));
        if (w == nullptr) {
            throw std::runtime_error(std::string("no control ") + name);
        }
        return w;
    }
    QCheckBox* box(const char* name) const { return get<QCheckBox>(name); }
    QAction* action(const char* name) const { return get<QAction>(name); }
    QRadioButton* radio(const char* name) const { return get<QRadioButton>(name); }

    // Manual box of channel n: CheckBox32 is channel 1 ... CheckBox25 channel 8.
    QCheckBox* manualBox(int channel) const {
        return box(("CheckBox" + std::to_string(33 - channel)).c_str());
    }
    // Channel menu entry captioned with channel n: N8 is channel 1 ... N15 channel 8.
    QAction* channelEntry(int channel) const {
        return action(("N" + std::to_string(7 + channel)).c_str());
    }

    // Puts a byte on the relays without going through the window.
    void latch(int value) {
        port::WriteRelayByte(value);
        trace.reset();
    }
    std::vector<unsigned> latched() const { return trace.latched(0x378); }

    platform::RecordingDialogs dialogs;
    std::unique_ptr<TForm1> form;
    testsupport::Trace trace;
};
