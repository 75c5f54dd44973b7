// Centres of the main window's controls in the client area below the menu bar.
#pragma once

namespace e2e {

struct Point {
    int x, y;
};
inline constexpr Point kManualChannel1{16 + 8, 192 + 24 + 8};    // CheckBox32 in GroupBox3
inline constexpr Point kAllOn{256 + 28, 376 + 12};               // Button2 "全开"
inline constexpr Point kAllOff{328 + 28, 376 + 12};              // Button3 "全关"
inline constexpr Point kEffectsMode{248 + 96 + 8, 320 + 16 + 8}; // RadioButton4
inline constexpr Point kRunningLight{8 + 8 + 8, 320 + 24 + 8};   // RadioButton1
inline constexpr Point kDelay{8 + 144 + 24, 320 + 24 + 12};      // Edit9
inline constexpr Point kStart{8 + 96 + 24, 320 + 56 + 8};        // Button1 "开始"
inline constexpr Point kStop{8 + 160 + 24, 320 + 56 + 8};        // Button4 "停止"

inline constexpr Point kTimePointMode{432 + 8, 336 + 8};      // RadioButton5
inline constexpr Point kTimeEditChannel1{384 + 44, 40 + 12};  // Edit8
inline constexpr Point kOnBoxChannel1{256 + 8, 48 + 8};       // CheckBox16 "开"
inline constexpr Point kTimeEditChannel8{384 + 44, 264 + 12}; // Edit1
inline constexpr Point kOnBoxChannel8{256 + 8, 272 + 8};      // CheckBox9 "开"

inline constexpr Point kWeeklyMode{568 + 8, 336 + 8}; // RadioButton14
// The tab page of PageControl1 starts at (498, 45), below the tab bar; the
// eighth tab ("第八路") is the one shown.
inline constexpr Point kRow1BoxChannel8{498 + 32 + 8, 45 + 95 + 8};      // CheckBox102
inline constexpr Point kRow1StartChannel8{498 + 152 + 28, 45 + 87 + 10}; // Edit52
inline constexpr Point kRow1EndChannel8{498 + 232 + 28, 45 + 87 + 10};   // Edit53
inline constexpr Point kArm{496 + 37, 288 + 12};                         // Button5 "设定"

} // namespace e2e
