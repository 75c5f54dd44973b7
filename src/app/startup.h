#pragma once

class QApplication;

// The main routine after the application object exists: title, the two
// windows, the message loop. Returns the process exit status.
int RunMain(QApplication& application);
