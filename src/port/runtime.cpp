// The window's port library and port, built during static initialisation.
#include "relay.h"

namespace port {

// Static lifetime, in this order: the library before the port object.
TWinIo PortLibrary(kWinIoLibraryName);
TLptPort LptPort(0x378);

} // namespace port
