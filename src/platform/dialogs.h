// Message boxes, through one service so that tests can capture them.
#pragma once

#include <QString>
#include <vector>

class QWidget;

namespace platform {

enum class BoxIcon { None, Error };

class DialogService {
public:
    virtual ~DialogService() = default;
    // Modal box with one OK button; returns when it is closed.
    virtual void messageBox(const QString& text, const QString& caption, BoxIcon icon) = 0;
};

// Null restores the real (QMessageBox) service. Not owned.
void setDialogService(DialogService* service);
DialogService& dialogService();

// The application title: the caption of the plain and exception boxes.
void setApplicationTitle(const QString& title);
QString applicationTitle();

// Plain message: the application title as caption, no icon.
void showMessage(const QString& text);
// Error box with its own caption and the error icon.
void showError(const QString& text, const QString& caption);
// The box for an exception that escaped a handler: the message with a full
// stop appended when its last character sorts after '.', caption the title.
void showException(const QString& message);
QString exceptionBoxText(const QString& message);

// Records the boxes instead of showing them.
class RecordingDialogs : public DialogService {
public:
    struct Box {
        QString text;
        QString caption;
        BoxIcon icon;
    };
    void messageBox(const QString& text, const QString& caption, BoxIcon icon) override {
        boxes.push_back({text, caption, icon});
    }
    std::vector<Box> boxes;
};

} // namespace platform
