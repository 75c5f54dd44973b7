#pragma once

#include <QString>

namespace platform {

// Opens a web or mail address with the desktop's handler; the result is not
// looked at. Tests install an opener that records the address.
void openAddress(const QString& address);
using AddressOpener = void (*)(const QString& address);
void setAddressOpener(AddressOpener opener); // null restores the desktop's
} // namespace platform
