// Where the main window's controls are, read from the form file itself, so
// a change to the form moves the tests' clicks with it.
#pragma once

#include <map>
#include <string>

namespace e2e {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

class Form {
public:
    // The controls of a .ui file, each in the coordinates of the client area
    // below the menu bar.
    explicit Form(const std::string& uiFile);
    // The control's rectangle; the test fails (throws) on an unknown name.
    Rect control(const std::string& name) const;
    // The main window's form.
    static const Form& main();

private:
    std::map<std::string, Rect> m_controls;
};

} // namespace e2e
