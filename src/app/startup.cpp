#include "startup.h"

#include "Unit1.h"

#include "about/Unit2.h"
#include "platform/dialogs.h"
#include "platform/formfont.h"
#include "platform/timetext.h"

#include <QApplication>
#include <exception>
#include <memory>

int RunMain(QApplication& application) {
    try {
        platform::setApplicationTitle(QStringLiteral("Vantrelo"));
        // Not the application display name: Qt would append it to every
        // window's title (" — Vantrelo"), and the titles are designed ones.

        // The menus, the status bar and the boxes in the forms' face as well.
        platform::useFormFaceForApplication();
        platform::reloadTimeFormat(); // the user's time settings, read once now

        auto form1 = std::make_unique<TForm1>();
        Form1 = form1.get();
        if (form1->Terminated()) {
            // A start that failed must not report success to a script or a
            // service manager.
            Form1 = nullptr;
            return 1;
        }
        form1->FormCreate(form1.get());
        auto form2 = std::make_unique<TForm2>();
        Form2 = form2.get();
        form1->show();
        application.exec();
        Form2 = nullptr;
        Form1 = nullptr;
    } catch (const std::exception& e) {
        platform::showException(QString::fromUtf8(e.what()));
        // A start that failed must not report success.
        Form2 = nullptr;
        Form1 = nullptr;
        return 1;
    }
    return 0;
}
