/*
 * Checks how Qt signals reach form handlers through the wiring functions: which clicks and setter
 * calls run a handler, and what happens when it throws. A guard around the dispatch catches the
 * exception, shows it once through the installed dialog service and keeps it out of Qt's event
 * delivery. When handlers start one another from code, the exception unwinds all of them up to the
 * outermost, whereas a handler run from a message box's own loop counts as a separate dispatch.
 * Tests that install a dialog service from their own stack remove it before they end.
 */
#include "platform/convert.h"
#include "platform/events.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace platform;

// Stands in for a form: records which control called which handler.
class Form : public QObject {
public:
    void handler(QObject* sender) {
        senders.push_back(sender);
        // Only menu entries add to markSeen, so its length is independent of that of senders.
        if (auto* action = qobject_cast<QAction*>(sender)) {
            markSeen.push_back(action->isChecked());
        }
    }
    std::vector<QObject*> senders;
    std::vector<bool> markSeen;
};

// The controls sit on a shown window, sized to fit, so that a click at
// their centre hits them as a user's would.
class EventRules : public testing::Test {
protected:
    void SetUp() override {
        m_window.resize(300, 200);
        m_window.show();
    }
    // Creates the control as a child of the window, which owns it and deletes it with the fixture,
    // so tests keep a plain pointer. W needs a constructor that takes a text and a parent. The
    // window is already visible by now, and a child added to a visible window stays hidden until
    // its own show().
    template <typename W> W* add(const QString& text, int y) {
        auto* w = new W(text, &m_window);
        w->move(10, y);
        w->adjustSize();
        w->show();
        return w;
    }
    QWidget m_window;
    Form m_form;
};

// The handler follows the change of state, not the click as such: setting true twice gives one
// call, and the click that turns the box off gives the second.
TEST_F(EventRules, CheckBoxRunsOnEveryChangeAndOnlyOnAChange) {
    auto* box = add<QCheckBox>(QStringLiteral("box"), 10);
    onCheckBoxClick(box, &m_form, &Form::handler);

    box->setChecked(true);
    EXPECT_EQ(m_form.senders.size(), 1u) << "from code, on a change";
    box->setChecked(true);
    EXPECT_EQ(m_form.senders.size(), 1u) << "from code, state kept";
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(m_form.senders.size(), 2u) << "user click";
    EXPECT_FALSE(box->isChecked());
    box->setChecked(false);
    EXPECT_EQ(m_form.senders.size(), 2u);
    box->setEnabled(false);
    box->setEnabled(true);
    EXPECT_EQ(m_form.senders.size(), 2u) << "enabled state runs nothing";
    ASSERT_EQ(m_form.senders.back(), box);
}

TEST_F(EventRules, RadioRunsOnlyWhenItBecomesChecked) {
    // Both radios share a parent, which makes them exclusive by default in Qt: checking one
    // unchecks the other.
    auto* first = add<QRadioButton>(QStringLiteral("first"), 10);
    auto* second = add<QRadioButton>(QStringLiteral("second"), 40);
    first->setChecked(true); // design-time value, before wiring
    onRadioClick(first, &m_form, &Form::handler);
    onRadioClick(second, &m_form, &Form::handler);

    first->setChecked(true);
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_TRUE(m_form.senders.empty()) << "the checked radio, from code and by a click";

    // Two states change here, first going off and second coming on, but only the radio that comes
    // on reaches the handler.
    second->setChecked(true);
    ASSERT_EQ(m_form.senders.size(), 1u) << "one call: the unchecked radio runs nothing";
    EXPECT_EQ(m_form.senders[0], second);

    QTest::mouseClick(first, Qt::LeftButton);
    ASSERT_EQ(m_form.senders.size(), 2u);
    EXPECT_EQ(m_form.senders[1], first);
    EXPECT_FALSE(second->isChecked());

    first->setChecked(false); // ignored in an exclusive group
    EXPECT_EQ(m_form.senders.size(), 2u);
}

TEST_F(EventRules, MenuClickRunsHandlerAndKeepsTheCheckMark) {
    QAction action(QStringLiteral("entry"));
    action.setCheckable(true);
    onMenuClick(&action, &m_form, &Form::handler);

    // The sequence both changes the mark and repeats it. Qt toggles a checkable action on
    // trigger() before it emits the signal, so with the mark at false the action is briefly true;
    // the wiring has to put false back before the handler looks at it.
    for (bool mark : {false, true, true, false}) {
        const size_t before = m_form.senders.size();
        action.setChecked(mark);
        EXPECT_EQ(m_form.senders.size(), before) << "setting the mark runs nothing";
        action.trigger();
        // Fatal, because markSeen.back() below needs the handler to have run at least once.
        ASSERT_EQ(m_form.senders.size(), before + 1) << "mark " << mark;
        EXPECT_EQ(m_form.markSeen.back(), mark) << "the handler sees the mark as it was";
        EXPECT_EQ(action.isChecked(), mark);
    }

    QAction plain(QStringLiteral("plain"));
    onMenuClick(&plain, &m_form, &Form::handler);
    plain.trigger();
    EXPECT_EQ(m_form.senders.back(), &plain);
    EXPECT_FALSE(plain.isChecked());
}

TEST_F(EventRules, DisabledButtonRunsOnlyWhenCodeCallsTheHandler) {
    auto* button = add<QPushButton>(QStringLiteral("button"), 10);
    onButtonClick(button, &m_form, &Form::handler);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(m_form.senders.size(), 1u) << "user click on the enabled button";

    button->setEnabled(false);
    QTest::mouseClick(button, Qt::LeftButton);
    button->click(); // Qt ignores this on a disabled button
    EXPECT_EQ(m_form.senders.size(), 1u);
    // Which is why a click performed from code calls the handler itself.
    m_form.handler(button);
    EXPECT_EQ(m_form.senders.size(), 2u);
}

TEST_F(EventRules, LabelReportsLeftClicksReleasedOnIt) {
    auto* label = add<ClickLabel>(QStringLiteral("label text"), 10);
    onLabelClick(label, &m_form, &Form::handler);
    QTest::mouseClick(label, Qt::LeftButton);
    ASSERT_EQ(m_form.senders.size(), 1u);
    EXPECT_EQ(m_form.senders[0], label);

    QTest::mouseClick(label, Qt::RightButton);
    QTest::mousePress(label, Qt::LeftButton);
    // The position is relative to the label, so (-5, -5) lies above and to the left of it: the
    // press began on the label but ends outside.
    QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(-5, -5));
    EXPECT_EQ(m_form.senders.size(), 1u) << "right button, or released outside";
}

TEST_F(EventRules, ComboBoxTakesTheWheelOnlyWithFocus) {
    auto* combo = new QComboBox(&m_window);
    combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    combo->setGeometry(10, 10, 100, 22);
    combo->show();
    auto* edit = add<QLineEdit>(QStringLiteral("other"), 60);
    wheelOnlyWhenFocused(combo);
    // The middle entry leaves room on both sides, so an unwanted wheel step in either direction
    // would show as a changed index.
    combo->setCurrentIndex(1);
    m_window.activateWindow();
    // A widget has keyboard focus only while its window is active, so the focus checks below
    // depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
    edit->setFocus();

    // One notch down over the combo box.
    const auto notch = [combo] {
        // Qt counts the wheel in eighths of a degree: 120 of them are the 15 degrees of one notch.
        // The negative sign moves towards the end of the list, here from index 1 to 2.
        const QPointF at(20, 10);
        QWheelEvent wheel(at, combo->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(combo, &wheel);
    };
    notch();
    notch();
    EXPECT_EQ(combo->currentIndex(), 1) << "under the pointer, without focus";
    EXPECT_TRUE(edit->hasFocus()) << "the wheel gives no focus";

    combo->setFocus();
    ASSERT_TRUE(combo->hasFocus());
    notch();
    EXPECT_EQ(combo->currentIndex(), 2) << "focused";
}

// A form whose handler fails half way, as a bad number in an edit would.
class ThrowingForm : public QObject {
public:
    // The two counters sit on either side of the throw, so a handler that was cut short raises
    // entered and leaves finished as it was.
    void handler(QObject*) {
        ++entered;
        throwIt();
        ++finished;
    }
    std::function<void()> throwIt;
    int entered = 0;
    int finished = 0;
};

TEST_F(EventRules, GuardShowsOneExceptionBoxAndSkipsTheRest) {
    struct Case {
        std::function<void()> throwIt;
        QString box;
    };
    // The box shows the exception's message under the full stop rule: a closing '!' sorts before
    // '.' and gets no stop. The int 42 carries no message at all, so a fixed text stands in for
    // it.
    const std::vector<Case> cases = {
        {[] { throw EConvertError("'abc' is not a valid integer value"); },
         QStringLiteral("'abc' is not a valid integer value.")},
        {[] { throw std::runtime_error("无效的时间"); }, QStringLiteral("无效的时间.")},
        {[] { throw EConvertError("bad value!"); }, QStringLiteral("bad value!")},
        {[] { throw 42; }, QStringLiteral("Unknown error.")},
    };
    RecordingDialogs dialogs;
    setDialogService(&dialogs);
    auto* button = add<QPushButton>(QStringLiteral("button"), 10);
    auto* box = add<QCheckBox>(QStringLiteral("box"), 40);
    ThrowingForm form;
    onButtonClick(button, &form, &ThrowingForm::handler);
    onCheckBoxClick(box, &form, &ThrowingForm::handler);

    for (const Case& c : cases) {
        // The handler calls whatever throwIt holds at that moment, so each case changes the
        // failure without wiring the button again. The boxes are cleared so that index 0 belongs
        // to this case.
        form.throwIt = c.throwIt;
        dialogs.boxes.clear();
        // Through Qt's event delivery: the exception must not get there.
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(dialogs.boxes.size(), 1u) << c.box.toStdString();
        EXPECT_EQ(dialogs.boxes[0].text, c.box);
        EXPECT_EQ(dialogs.boxes[0].caption, QStringLiteral("Vantrelo"));
        EXPECT_EQ(dialogs.boxes[0].icon, BoxIcon::Error);
    }
    // One entry for each of the four cases, and none got past its throw.
    EXPECT_EQ(form.entered, 4);
    EXPECT_EQ(form.finished, 0);

    // Inside a setter called from code as well; the state change stands.
    dialogs.boxes.clear();
    form.throwIt = cases[0].throwIt;
    box->setChecked(true);
    EXPECT_TRUE(box->isChecked());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(form.finished, 0);
    setDialogService(nullptr);
}

// Every kind of connection goes through the guard: the exception stops at
// the dispatch, is shown once and skips the rest of its handler.
TEST_F(EventRules, EveryConnectionKindIsGuarded) {
    RecordingDialogs dialogs;
    setDialogService(&dialogs);
    ThrowingForm form;
    form.throwIt = [] { throw EConvertError("'x' is not a valid time"); };

    auto* button = add<QPushButton>(QStringLiteral("button"), 10);
    auto* box = add<QCheckBox>(QStringLiteral("box"), 40);
    // Starts unchecked, so the click below turns it on; a click on a radio that is already checked
    // would run nothing.
    auto* radio = add<QRadioButton>(QStringLiteral("radio"), 70);
    auto* label = add<ClickLabel>(QStringLiteral("label"), 100);
    auto* combo = new QComboBox(&m_window);
    // Filling an empty combo box selects index 0, which leaves a second entry for the Down key to
    // move to.
    combo->addItems({QStringLiteral("0x278"), QStringLiteral("0x378")});
    combo->move(10, 130);
    combo->show();
    QAction menuEntry(QStringLiteral("entry"), &m_window);
    // The test emits this timer's signal by hand, so it need not wait for the interval to pass.
    Timer timer(nullptr, 1000, false);
    onButtonClick(button, &form, &ThrowingForm::handler);
    onCheckBoxClick(box, &form, &ThrowingForm::handler);
    onRadioClick(radio, &form, &ThrowingForm::handler);
    onLabelClick(label, &form, &ThrowingForm::handler);
    onComboChange(combo, &form, &ThrowingForm::handler);
    onMenuClick(&menuEntry, &form, &ThrowingForm::handler);
    onTimer(&timer, &form, &ThrowingForm::handler);

    const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
        {"button", [&] { QTest::mouseClick(button, Qt::LeftButton); }},
        {"check box", [&] { QTest::mouseClick(box, Qt::LeftButton); }},
        {"radio", [&] { QTest::mouseClick(radio, Qt::LeftButton); }},
        {"label", [&] { QTest::mouseClick(label, Qt::LeftButton); }},
        {"selector",
         [&] {
             combo->setFocus();
             QTest::keyClick(combo, Qt::Key_Down); // the user's choice by key
         }},
        {"menu", [&] { menuEntry.trigger(); }},
        {"timer", [&] { emit timer.timer(); }},
    };
    for (const auto& [kind, fire] : kinds) {
        SCOPED_TRACE(kind);
        dialogs.boxes.clear();
        // Taken before each fire(), so that every kind must run the handler exactly once, whatever
        // the kinds before it did.
        const int entered = form.entered;
        fire();
        EXPECT_EQ(form.entered, entered + 1) << "the handler did not run";
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("'x' is not a valid time."));
        EXPECT_EQ(dialogs.boxes[0].icon, BoxIcon::Error);
    }
    EXPECT_EQ(form.finished, 0);
    setDialogService(nullptr);
}

// Handlers that start one another from code, as the timer and mode handlers
// do: a click sets a check box, whose handler sets a radio, whose handler
// converts a bad text.
class NestedForm : public QObject {
public:
    // Inverts the box instead of setting a fixed state, so that each click is a change and starts
    // boxClick. This handler logs before and after its setter; a missing done entry shows that an
    // exception passed through it.
    void buttonClick(QObject*) {
        log.push_back("button");
        box->setChecked(!box->isChecked());
        log.push_back("button done");
    }
    void boxClick(QObject*) {
        log.push_back("box");
        // Starts radioClick only if the radio was unchecked, so the test has to uncheck it before
        // each run.
        radio->setChecked(true);
        log.push_back("box done");
    }
    void radioClick(QObject*) {
        log.push_back("radio");
        // One wiring serves both outcomes: the test flips fail between runs to let the whole chain
        // finish or break at its innermost handler.
        if (fail) {
            throw EConvertError("'x' is not a valid integer value");
        }
        log.push_back("radio done");
    }
    QCheckBox* box = nullptr;
    QRadioButton* radio = nullptr;
    bool fail = true;
    std::vector<std::string> log;
};

TEST_F(EventRules, ExceptionInANestedHandlerSkipsEveryOuterHandlerAndIsShownOnce) {
    RecordingDialogs dialogs;
    setDialogService(&dialogs);
    auto* button = add<QPushButton>(QStringLiteral("button"), 10);
    NestedForm form;
    form.box = add<QCheckBox>(QStringLiteral("box"), 40);
    form.radio = add<QRadioButton>(QStringLiteral("radio"), 70);
    auto* other = add<QRadioButton>(QStringLiteral("other"), 100);
    // This radio has no handler. Checking it serves only to uncheck form.radio, so that setting
    // that one later is a change.
    other->setChecked(true);
    onButtonClick(button, &form, &NestedForm::buttonClick);
    onCheckBoxClick(form.box, &form, &NestedForm::boxClick);
    onRadioClick(form.radio, &form, &NestedForm::radioClick);

    // The click turns the box on, which runs boxClick; that turns the radio on, which runs
    // radioClick, and this throws. The inner dispatches pass the exception outwards, so no done
    // entry is logged and only the button's dispatch shows a box.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(form.log, (std::vector<std::string>{"button", "box", "radio"}));
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("'x' is not a valid integer value."));
    // The setters had done their work before the handlers ran.
    EXPECT_TRUE(form.box->isChecked());
    EXPECT_TRUE(form.radio->isChecked());
    EXPECT_FALSE(other->isChecked());

    // The controls and their wiring work on as before, from code and by the user.
    form.log.clear();
    dialogs.boxes.clear();
    form.fail = false;
    // The first run left form.radio checked; without this step radioClick would not run again.
    other->setChecked(true);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(form.log, (std::vector<std::string>{"button", "box", "radio", "radio done",
                                                  "box done", "button done"}));
    EXPECT_FALSE(form.box->isChecked());
    EXPECT_TRUE(dialogs.boxes.empty());

    // Started straight from code (no outer handler), the box's handler is the
    // outermost and shows the box itself.
    form.log.clear();
    form.fail = true;
    other->setChecked(true);
    // The second run left the box unchecked, so this setter is a change and starts the chain
    // without the button.
    form.box->setChecked(true);
    EXPECT_EQ(form.log, (std::vector<std::string>{"box", "radio"}));
    EXPECT_EQ(dialogs.boxes.size(), 1u);
    setDialogService(nullptr);
}

// A message box runs its own loop, in which a timer's handler is a dispatch of
// its own: its exception is shown there, and the handler that opened the box
// goes on when the box closes.
class LoopingDialogs : public RecordingDialogs {
public:
    // Records the box and, for the first one only, runs a loop with the ticker on until a tick has
    // been handled. The exception box of that tick comes back into this method while the loop
    // runs; the count is then 2, so it is recorded and returns at once instead of opening a loop
    // within the loop.
    void messageBox(const QString& text, const QString& caption, BoxIcon icon) override {
        RecordingDialogs::messageBox(text, caption, icon);
        if (boxes.size() == 1) {
            QEventLoop loop;
            // After the tick's handler, which was wired first.
            QObject::connect(ticker, &Timer::timer, &loop, &QEventLoop::quit);
            ticker->setEnabled(true);
            loop.exec();
            ticker->setEnabled(false);
        }
    }
    // Not owned; it has to be set before the first box is shown, since messageBox switches it on
    // and off.
    Timer* ticker = nullptr;
};

class BoxOpeningForm : public QObject {
public:
    void click(QObject*) {
        log.push_back("click");
        showMessage(QStringLiteral("info"));
        log.push_back("click done");
    }
    // Ends in an exception on every call, so each tick should add one exception box to the
    // recording.
    void tick(QObject*) {
        log.push_back("tick");
        throw EConvertError("'' is not a valid time");
    }
    std::vector<std::string> log;
};

TEST_F(EventRules, ATimerInsideAMessageBoxIsADispatchOfItsOwn) {
    LoopingDialogs dialogs;
    Timer ticker(nullptr, 1, false);
    dialogs.ticker = &ticker;
    setDialogService(&dialogs);
    auto* button = add<QPushButton>(QStringLiteral("button"), 10);
    BoxOpeningForm form;
    onButtonClick(button, &form, &BoxOpeningForm::click);
    // Wired before any box opens, so on a tick this handler runs ahead of the loop's quit, which
    // messageBox connects later.
    onTimer(&ticker, &form, &BoxOpeningForm::tick);

    QTest::mouseClick(button, Qt::LeftButton);
    // The loop inside the info box lets tick run before showMessage returns, hence its place in
    // the middle. The throw ends tick alone; if it counted as nested in click, it would unwind
    // that handler too and click done would be missing.
    EXPECT_EQ(form.log, (std::vector<std::string>{"click", "tick", "click done"}));
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("info"));
    EXPECT_EQ(dialogs.boxes[1].text, QStringLiteral("'' is not a valid time."));
    EXPECT_EQ(dialogs.boxes[1].icon, BoxIcon::Error);
    setDialogService(nullptr);
}

} // namespace
