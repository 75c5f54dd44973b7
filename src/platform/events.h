// Wiring of form events to handlers, with the event rules the handlers rely on
// and the guard that keeps an exception out of Qt's event loop.
#pragma once

#include "dialogs.h"
#include "timer.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>
#include <exception>

namespace platform {

namespace detail {
// Marks one guarded handler running. Outermost when no other guarded handler
// runs at the same event-loop level: the dispatch from the loop itself (a
// modal box's loop starts a new level), not a handler started by code.
class GuardScope {
public:
    GuardScope();
    ~GuardScope();
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;
    bool outermost() const { return m_outermost; }

private:
    int m_previousLevel;
    bool m_outermost;
};
} // namespace detail

// Runs f as a handler. At the outermost dispatch an exception that escapes it
// (a failed conversion) is shown in the exception box and goes no further.
// In a handler started from code by another one (a check box set inside a
// click) the exception travels on, so the rest of every handler it leaves is
// skipped and the box is shown once, at the outermost.
template <typename F> void guarded(F&& f) {
    detail::GuardScope scope;
    if (!scope.outermost()) {
        // Only the setter's signal emission lies between here and the outer
        // handler, a plain call chain; Qt's event loop is never crossed.
        f();
        return;
    }
    try {
        f();
    } catch (const std::exception& e) {
        showException(QString::fromUtf8(e.what()));
    } catch (...) {
        showException(QStringLiteral("Unknown error"));
    }
}

template <typename Form> using Handler = void (Form::*)(QObject* sender);

// Check box: the handler runs whenever the checked state changes, by the user
// or from code, inside the setter; never when the state stays.
template <typename Form>
void onCheckBoxClick(QAbstractButton* box, Form* form, Handler<Form> handler) {
    QObject::connect(box, &QAbstractButton::toggled, form,
                     [form, handler, box](bool) { guarded([&] { (form->*handler)(box); }); });
}

// Radio button: the handler runs only when it becomes checked. A click on
// the checked radio emits clicked but not toggled, so clicked is not used.
template <typename Form>
void onRadioClick(QAbstractButton* radio, Form* form, Handler<Form> handler) {
    QObject::connect(radio, &QAbstractButton::toggled, form, [form, handler, radio](bool checked) {
        if (checked) {
            guarded([&] { (form->*handler)(radio); });
        }
    });
}

// Push button: a click by the user. A click from code calls the handler.
template <typename Form>
void onButtonClick(QAbstractButton* button, Form* form, Handler<Form> handler) {
    QObject::connect(button, &QAbstractButton::clicked, form,
                     [form, handler, button](bool) { guarded([&] { (form->*handler)(button); }); });
}

// Menu entry: a click runs the handler and never moves the check mark by
// itself. Qt toggles a checkable action before triggered, so the previous
// mark is restored first, without signals.
template <typename Form> void onMenuClick(QAction* action, Form* form, Handler<Form> handler) {
    QObject::connect(action, &QAction::triggered, form, [form, handler, action](bool checked) {
        if (action->isCheckable()) {
            QSignalBlocker block(action);
            action->setChecked(!checked);
        }
        guarded([&] { (form->*handler)(action); });
    });
}

template <typename Form> void onTimer(Timer* timer, Form* form, Handler<Form> handler) {
    QObject::connect(timer, &Timer::timer, form,
                     [form, handler, timer] { guarded([&] { (form->*handler)(timer); }); });
}

// Drop-down list: the user's choice of an entry, by mouse or keys. A
// selection made from code raises no change event.
template <typename Form> void onComboChange(QComboBox* combo, Form* form, Handler<Form> handler) {
    QObject::connect(combo, &QComboBox::activated, form,
                     [form, handler, combo](int) { guarded([&] { (form->*handler)(combo); }); });
}

// Drop-down list: only the focused control takes the mouse wheel, as on the
// designed toolkit. Qt gives a wheel notch to the widget under the pointer,
// so scrolling over the window would silently choose another entry.
void wheelOnlyWhenFocused(QComboBox* combo);

// A label that reports a click of the left mouse button.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

template <typename Form> void onLabelClick(ClickLabel* label, Form* form, Handler<Form> handler) {
    QObject::connect(label, &ClickLabel::clicked, form,
                     [form, handler, label] { guarded([&] { (form->*handler)(label); }); });
}

} // namespace platform
