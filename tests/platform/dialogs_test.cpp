/*
 * Checks the text, caption and icon of the boxes that showMessage, showError and showException
 * produce, first through a recording service and then through the real Qt one. The dialog service
 * and the application title are state that outlives a test, so the first test puts both back. The
 * last test needs a running QApplication, because the real box is modal and holds up its caller
 * until a timer callback presses its button.
 */
#include "platform/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using namespace platform;

TEST(Dialogs, BoxesCarryTheirCaptionsAndIcons) {
    RecordingDialogs rec;
    setDialogService(&rec);
    EXPECT_EQ(&dialogService(), &rec);

    showMessage(QStringLiteral("请选择端口"));
    showError(QStringLiteral("找不到端口驱动"), QStringLiteral("错误信息"));
    showException(QStringLiteral("'x' is not a valid integer value"));
    // The title is looked up when a box is shown: the next two boxes carry Other, while those
    // already recorded keep Vantrelo.
    setApplicationTitle(QStringLiteral("Other"));
    showMessage(QStringLiteral("m"));
    showException(QStringLiteral("e"));
    setApplicationTitle(QStringLiteral("Vantrelo"));
    setDialogService(nullptr);
    EXPECT_NE(&dialogService(), &rec);

    struct Expected {
        const char16_t* text;
        const char16_t* caption;
        BoxIcon icon;
    };
    const Expected expected[] = {
        {u"请选择端口", u"Vantrelo", BoxIcon::None},
        {u"找不到端口驱动", u"错误信息", BoxIcon::Error},
        {u"'x' is not a valid integer value.", u"Vantrelo", BoxIcon::Error},
        {u"m", u"Other", BoxIcon::None},
        {u"e.", u"Other", BoxIcon::Error},
    };
    // Fatal on a mismatch, because the loop below indexes rec.boxes up to the length of the
    // expected list.
    ASSERT_EQ(rec.boxes.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(rec.boxes[i].text, QString::fromUtf16(expected[i].text)) << i;
        EXPECT_EQ(rec.boxes[i].caption, QString::fromUtf16(expected[i].caption)) << i;
        EXPECT_EQ(rec.boxes[i].icon, expected[i].icon) << i;
    }
    EXPECT_EQ(applicationTitle(), QStringLiteral("Vantrelo"));
}

TEST(Dialogs, ExceptionBoxTextEndsWithAFullStopWhenTheLastCharacterSortsAfterIt) {
    // A stop is added only if the last character's code is above that of '.', 0x2E. So '!' (0x21)
    // and ')' (0x29) stay as they are, while '2' (0x32) and 'c' (0x63) get one. An empty text has
    // no last character and stays empty.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"abc", u"abc."},
        {u"abc.", u"abc."},
        {u"x!", u"x!"},
        {u"why?", u"why?."}, // '?' sorts after '.'
        {u"(1)", u"(1)"},
        {u"12", u"12."},
        {u"'abc' is not a valid integer value", u"'abc' is not a valid integer value."},
        {u"数值", u"数值."},
        {u"", u""},
    };
    for (const auto& [message, box] : cases) {
        EXPECT_EQ(exceptionBoxText(QString::fromUtf16(message)), QString::fromUtf16(box))
            << QString::fromUtf16(message).toStdString();
    }
}

// The real service: a modal box with the given caption, icon and one OK
// button. A poller inspects it from inside its own loop and closes it.
TEST(Dialogs, RealServiceShowsAModalBoxWithOneOkButton) {
    struct Seen {
        bool found = false;
        QString text, caption;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int buttons = 0;
        bool ok = false;
    };
    const std::pair<BoxIcon, QMessageBox::Icon> icons[] = {{BoxIcon::None, QMessageBox::NoIcon},
                                                           {BoxIcon::Error, QMessageBox::Critical}};
    for (const auto& [icon, qtIcon] : icons) {
        Seen seen;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // Before the box is up there is no active modal widget; the callback then returns and
            // tries again at the next tick, 10 ms later.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            // Stopped before the click, so that no further tick looks at the box while it closes.
            poll.stop();
            seen.found = true;
            seen.text = box->text();
            seen.caption = box->windowTitle();
            seen.icon = box->icon();
            seen.buttons = static_cast<int>(box->buttons().size());
            seen.ok = box->button(QMessageBox::Ok) != nullptr;
            box->button(QMessageBox::Ok)->click();
        });
        poll.start();
        // Returns only after the callback has clicked OK, so the timer must already be running
        // here.
        dialogService().messageBox(QStringLiteral("文本"), QStringLiteral("标题"), icon);
        poll.stop();
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.text, QStringLiteral("文本"));
        EXPECT_EQ(seen.caption, QStringLiteral("标题"));
        EXPECT_EQ(seen.icon, qtIcon);
        EXPECT_EQ(seen.buttons, 1);
        EXPECT_TRUE(seen.ok);
    }
}

} // namespace
