// The maker's contact texts, shown in the main window's status bar and in
// the About window. Short enough for the About window's designed 329 px line
// at its designed font.
#pragma once

namespace maker {
inline constexpr const char* kWebAddress = "https://vantrelo.example/";
inline constexpr const char* kMailAddress = "support@vantrelo.example";
inline constexpr const char* kTelephone = "010-5555-0100";
} // namespace maker
