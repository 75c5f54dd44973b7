/*
 * Routes every message box through one replaceable service, falling back to the real one when none
 * is installed. The show functions differ only in the text, caption and icon they pass on. The
 * title is read at each call, so a new title applies from the next box.
 */
#include "dialogs.h"

#include <QApplication>
#include <QMessageBox>

namespace platform {

namespace {

class MessageBoxService : public DialogService {
public:
    void messageBox(const QString& text, const QString& caption, BoxIcon icon) override {
        // The active window becomes the parent, so the box is modal to it; with no active window
        // the parent is null.
        QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                        caption, text, QMessageBox::Ok, QApplication::activeWindow());
        box.exec();
    }
};

MessageBoxService& realService() {
    static MessageBoxService service;
    return service;
}

DialogService* g_service = nullptr;

QString& title() {
    // Built on first use, so the title is ready whichever function asks first.
    static QString value = QStringLiteral("Vantrelo");
    return value;
}

} // namespace

void setDialogService(DialogService* service) {
    g_service = service;
}

DialogService& dialogService() {
    return g_service != nullptr ? *g_service : realService();
}

void setApplicationTitle(const QString& title_) {
    title() = title_;
}

QString applicationTitle() {
    return title();
}

void showMessage(const QString& text) {
    dialogService().messageBox(text, applicationTitle(), BoxIcon::None);
}

void showError(const QString& text, const QString& caption) {
    dialogService().messageBox(text, caption, BoxIcon::Error);
}

void showException(const QString& message) {
    dialogService().messageBox(exceptionBoxText(message), applicationTitle(), BoxIcon::Error);
}

QString exceptionBoxText(const QString& message) {
    // By code unit: letters, digits, "?" and CJK get the full stop; "!", ")"
    // and "." itself, which sort before or at it, do not.
    if (!message.isEmpty() && message.back() > QChar(u'.')) {
        // "Bad value" becomes "Bad value.", while "Stop!" and an empty message come back
        // unchanged.
        return message + QChar(u'.');
    }
    return message;
}

} // namespace platform
