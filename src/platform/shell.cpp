#include "shell.h"

#include <QDesktopServices>
#include <QUrl>

namespace platform {

namespace {
AddressOpener g_opener = nullptr;
} // namespace

void openAddress(const QString& address) {
    if (g_opener != nullptr) {
        g_opener(address);
        return;
    }
    // Whether a handler was found is not looked at.
    QDesktopServices::openUrl(QUrl(address));
}

void setAddressOpener(AddressOpener opener) {
    g_opener = opener;
}

} // namespace platform
