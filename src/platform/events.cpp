#include "events.h"

#include <QMouseEvent>
#include <QThread>

namespace platform {

namespace detail {

namespace {
// The event-loop level of the innermost outermost guarded handler running on
// this thread, or -1.
thread_local int t_guardLevel = -1;
} // namespace

GuardScope::GuardScope() : m_previousLevel(t_guardLevel) {
    const int level = QThread::currentThread()->loopLevel();
    m_outermost = level != t_guardLevel;
    t_guardLevel = level;
}

GuardScope::~GuardScope() {
    t_guardLevel = m_previousLevel;
}

} // namespace detail

namespace {
class FocusedWheelFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Wheel && !static_cast<QWidget*>(watched)->hasFocus()) {
            event->ignore();
            return true;
        }
        return false;
    }
};
} // namespace

void wheelOnlyWhenFocused(QComboBox* combo) {
    // No focus from the wheel either: Qt focuses a WheelFocus widget before
    // the filter sees the event, and the next notch would then go through.
    combo->setFocusPolicy(Qt::StrongFocus);
    combo->installEventFilter(new FocusedWheelFilter(combo));
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is dragged off the label and released outside is no click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
    }
    QLabel::mouseReleaseEvent(event);
}

} // namespace platform
