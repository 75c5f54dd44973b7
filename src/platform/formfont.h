// The forms' fonts at their designed pixel heights. The designed faces do
// not exist on Linux; the CJK face installed with the program (see
// scripts/deps.sh) stands in for all of them, Latin included, so every text
// is measured and drawn in one known face.
#pragma once

#include <QFont>

class QGroupBox;
class QTabWidget;
class QWidget;

namespace platform {

inline constexpr const char* kFormFace = "WenQuanYi Micro Hei";

// The form face, pixels high (a designed font height of -pixels).
QFont formFont(int pixels, bool bold = false);

// Makes the form face the application's default at its default size: menus,
// status bars and message boxes.
void useFormFaceForApplication();

// A group box whose caption has its own height: the controls inside keep
// the height they would inherit from the form.
void setGroupCaptionFont(QGroupBox* group, int pixels);

// Tabs padded narrowly enough that a page control's designed width shows all
// of them; the style's own padding would push some behind scroll buttons.
void useCompactTabs(QTabWidget* tabs);

} // namespace platform
