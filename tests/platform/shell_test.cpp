/*
 * Checks that openAddress() passes each address, unchanged and in order, to the function installed
 * with setAddressOpener().
 */
#include "platform/shell.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

// At namespace scope because record is a plain function and has no captures through which to reach
// a local list.
QStringList g_opened;
void record(const QString& address) {
    g_opened << address;
}

TEST(Shell, InstalledOpenerGetsTheAddressAsGiven) {
    platform::setAddressOpener(record);
    platform::openAddress(QStringLiteral("http://www.example.com"));
    platform::openAddress(QStringLiteral("mailto:someone@example.com"));
    platform::setAddressOpener(nullptr);
    EXPECT_EQ(g_opened, QStringList({QStringLiteral("http://www.example.com"),
                                     QStringLiteral("mailto:someone@example.com")}));
}

} // namespace
