#!/usr/bin/env python3
"""Writes the two Qt Designer forms, src/app/Unit1.ui and src/about/Unit2.ui.

The forms keep the designed names, absolute pixel geometry and design-time
states of every control; there are no layouts, timers or connections in them
(the window code creates the timers and wires the signals).

Run from anywhere: python3 scripts/gen_forms.py
"""

import pathlib
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parent.parent

CHANNELS = ["第一路", "第二路", "第三路", "第四路", "第五路", "第六路", "第七路", "第八路"]
WEEKDAYS = ["一", "二", "三", "四", "五", "六", "日"]

# No fonts or style sheets here: Designer cannot store a pixel size, and a
# style sheet costs every control below it a few kilobytes of rule caches.
# The window code sets the designed pixel sizes (platform/formfont.h).
LABEL_HEIGHT = 17


# ---------------------------------------------------------------- helpers


def prop(elem, name, kind, value=None):
    """Adds <property name=...><kind>value</kind></property>."""
    p = ET.SubElement(elem, "property", name=name)
    v = ET.SubElement(p, kind)
    if value is not None:
        v.text = str(value)
    return v


def rect(elem, x, y, w, h, name="geometry"):
    r = prop(elem, name, "rect")
    for tag, val in (("x", x), ("y", y), ("width", w), ("height", h)):
        ET.SubElement(r, tag).text = str(val)


def size(elem, name, w, h):
    s = prop(elem, name, "size")
    ET.SubElement(s, "width").text = str(w)
    ET.SubElement(s, "height").text = str(h)


def widget(parent, cls, name, x, y, w, h, text=None, text_prop="text", checked=None,
           enabled=None):
    """One control at its absolute position in its parent."""
    wdg = ET.SubElement(parent, "widget", attrib={"class": cls, "name": name})
    rect(wdg, x, y, w, h)
    if enabled is not None:
        prop(wdg, "enabled", "bool", str(enabled).lower())
    if text is not None:
        prop(wdg, text_prop, "string", text)
    if checked is not None:
        prop(wdg, "checked", "bool", str(checked).lower())
    return wdg


def label(parent, name, x, y, w, text, h=LABEL_HEIGHT, **kw):
    return widget(parent, "QLabel", name, x, y, w, h, text, **kw)


def check_box(parent, name, x, y, w=17, h=17, text=None, checked=False):
    return widget(parent, "QCheckBox", name, x, y, w, h, text, checked=checked)


def radio(parent, name, x, y, w=17, h=17, text=None, checked=False):
    return widget(parent, "QRadioButton", name, x, y, w, h, text, checked=checked)


def edit(parent, name, x, y, w, h, text=""):
    return widget(parent, "QLineEdit", name, x, y, w, h, text or None)


def button(parent, name, x, y, w, h, text, enabled=None):
    return widget(parent, "QPushButton", name, x, y, w, h, text, enabled=enabled)


def group(parent, name, x, y, w, h, title, enabled=True):
    return widget(parent, "QGroupBox", name, x, y, w, h, title, text_prop="title",
                  enabled=None if enabled else False)


def custom_widgets(ui, classes):
    cws = ET.SubElement(ui, "customwidgets")
    for cls, extends, header in classes:
        cw = ET.SubElement(cws, "customwidget")
        ET.SubElement(cw, "class").text = cls
        ET.SubElement(cw, "extends").text = extends
        ET.SubElement(cw, "header").text = header


def white_palette(elem):
    """Base and Button white in every colour group (the read-only combo box
    paints its face with Button, its list with Base)."""
    pal = prop(elem, "palette", "palette")
    for state in ("active", "inactive", "disabled"):
        grp = ET.SubElement(pal, state)
        for role in ("Button", "Base"):
            cr = ET.SubElement(grp, "colorrole", role=role)
            brush = ET.SubElement(cr, "brush", brushstyle="SolidPattern")
            color = ET.SubElement(brush, "color", alpha="255")
            for c in ("red", "green", "blue"):
                ET.SubElement(color, c).text = "255"


def write(ui, path):
    ET.indent(ui, space=" ")
    text = '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(ui, encoding="unicode") + "\n"
    path.write_text(text, encoding="utf-8")
    print("wrote", path.relative_to(ROOT))


# ---------------------------------------------------------------- Unit1


def channel_rows(central):
    """GroupBox1 (lamps), GroupBox3 (manual boxes), GroupBox2 (time points).

    Channel n (1..8) uses the names below; the numbering runs opposite to the
    channels for the lamps, manual boxes and time-point rows.
    """
    gb1 = group(central, "GroupBox1", 8, 56, 185, 129, "状态监视器")
    for n in range(1, 9):
        col, row = divmod(n - 1, 4)
        top = 24 + 24 * row
        label(gb1, f"Label{n}", 16 + 88 * col, top, 44, CHANNELS[n - 1])
        # Status lamp: a round shape whose brush is red until the first read-back.
        widget(gb1, "platform::Shape", f"Shape{9 - n}", 64 + 88 * col, top, 17, 17)

    gb3 = group(central, "GroupBox3", 8, 192, 185, 121, "手动控制")
    for n in range(1, 9):
        col, row = divmod(n - 1, 4)
        top = 24 + 24 * row
        check_box(gb3, f"CheckBox{33 - n}", 8 + 80 * col, top)
        label(gb3, f"Label{17 + n}", 32 + 80 * col, top, 48, CHANNELS[n - 1])

    gb2 = group(central, "GroupBox2", 200, 16, 289, 297, "定时控制(时间点)", enabled=False)
    for n in range(1, 9):
        top = 32 * n
        m = 9 - n  # the row controls of channel n are numbered 9 - n
        check_box(gb2, f"CheckBox{m}", 8, top, 33, 17, "关")
        check_box(gb2, f"CheckBox{m + 8}", 56, top, 33, 17, "开")
        radio(gb2, f"RadioButton{m + 5}", 104, top)
        label(gb2, f"Label{m + 8}", 128, top, 52, CHANNELS[n - 1] + ":")
        edit(gb2, f"Edit{m}", 184, top - 8, 89, 24, "18:01:55" if m == 1 else "在此输入时间")


def light_effects(central):
    gb4 = group(central, "GroupBox4", 8, 320, 233, 81, "彩灯控制", enabled=False)
    radio(gb4, "RadioButton1", 8, 24, 68, 17, "流水灯")
    radio(gb4, "RadioButton2", 8, 48, 68, 17, "闪烁灯")
    label(gb4, "Label26", 80, 24, 62, "延时设置：")
    edit(gb4, "Edit9", 144, 24, 49, 24, "200")
    label(gb4, "Label27", 200, 24, 28, "毫秒")
    button(gb4, "Button1", 96, 56, 49, 17, "开始")
    button(gb4, "Button4", 160, 56, 49, 17, "停止")


def mode_choice(central):
    gb5 = group(central, "GroupBox5", 248, 320, 641, 41, "控制方式选择")
    radio(gb5, "RadioButton3", 8, 16, 73, 17, "手动控制", checked=True)
    radio(gb5, "RadioButton4", 96, 16, 73, 17, "彩灯控制")
    radio(gb5, "RadioButton5", 184, 16, 129, 17, "定时控制(时间点)")
    radio(gb5, "RadioButton14", 320, 16, 129, 17, "定时控制(时间段)")


def period_pages(central):
    """PageControl1: tab k holds GroupBox(5 + k) with seven labels, seven
    weekday boxes, six edits and three row boxes.

    The seven labels of a tab, in name order: "星期选择：", then for rows
    1, 2, 3 the row label followed by its "到".
    """
    pc = widget(central, "QTabWidget", "PageControl1", 496, 21, 393, 260)
    prop(pc, "currentIndex", "number", 7)
    row_boxes = [(24, 33, 34)] + [(10 * k + 12, 10 * k + 13, 10 * k + 14) for k in range(3, 10)]
    for k in range(1, 9):
        page = ET.SubElement(pc, "widget", attrib={"class": "QWidget", "name": f"TabSheet{k}"})
        title = ET.SubElement(page, "attribute", name="title")
        ET.SubElement(title, "string").text = CHANNELS[k - 1]

        first = k == 1
        gb = group(page, f"GroupBox{5 + k}", 8, 7, 369, 202, "周期时间定时(时间段)", enabled=False)
        lab = 29 + 7 * (k - 1)
        day_box = 17 if first else 35 + 10 * (k - 2)
        ed = 10 + 6 * (k - 1)

        label(gb, f"Label{lab}", 16, 40, 62, "星期选择：")
        for d, day in enumerate(WEEKDAYS):
            check_box(gb, f"CheckBox{day_box + d}", 80 + 32 * d, 40, 33, 17, day, checked=True)
        for r, top in enumerate((88, 128, 168)):
            check_box(gb, f"CheckBox{row_boxes[k - 1][r]}", 24, top,
                      checked=first and r == 0)
            label(gb, f"Label{lab + 1 + 2 * r}", 48, top, 96, f'"开"时间段选择{r + 1}:')
            start, end = ed + 2 * r, ed + 2 * r + 1
            edit(gb, f"Edit{start}", 144, top - 8, 57, 21,
                 {10: "17:00:00"}.get(start, ""))
            label(gb, f"Label{lab + 2 + 2 * r}", 208, top, 14, "到")
            edit(gb, f"Edit{end}", 224, top - 8, 57, 21, {11: "17:00:10"}.get(end, ""))


def main_menu(form):
    menus = [
        ("N1", "系统", [("N2", "退出", False)]),
        ("N3", "控制方式选择",
         [("N4", "手动控制", True), ("N5", "彩灯控制", True), ("N6", "定时控制(时间点)", True),
          ("N20", "定时控制(时间段)", True)]),
        ("N7", "手动控制", [(f"N{8 + i}", CHANNELS[i], True) for i in range(8)]),
        ("N16", "复位控制", [("N17", "全开", False), ("N18", "全关", False)]),
        ("N19", "说明", [("N21", "关于", False)]),
    ]
    bar = ET.SubElement(form, "widget", attrib={"class": "QMenuBar", "name": "MainMenu1"})
    for name, title, items in menus:
        menu = ET.SubElement(bar, "widget", attrib={"class": "QMenu", "name": name})
        prop(menu, "title", "string", title)
        for item, _, _ in items:
            ET.SubElement(menu, "addaction", name=item)
    for name, _, _ in menus:
        ET.SubElement(bar, "addaction", name=name)

    ET.SubElement(form, "widget", attrib={"class": "QStatusBar", "name": "StatusBar1"})

    for _, _, items in menus:
        for item, text, checkable in items:
            act = ET.SubElement(form, "action", name=item)
            if checkable:
                prop(act, "checkable", "bool", "true")
            prop(act, "text", "string", text)


def unit1():
    ui = ET.Element("ui", version="4.0")
    ET.SubElement(ui, "class").text = "TForm1"
    form = ET.SubElement(ui, "widget", attrib={"class": "QMainWindow", "name": "TForm1"})
    # Client area: menu bar + 896 x 407 + status bar 19; the code fixes the sizes.
    rect(form, 0, 0, 896, 448)
    prop(form, "windowTitle", "string", "Vantrelo  Ver:1.1")

    central = ET.SubElement(form, "widget", attrib={"class": "QWidget", "name": "centralwidget"})
    size(central, "minimumSize", 896, 407)
    size(central, "maximumSize", 896, 407)

    label(central, "Label17", 8, 24, 72, "LPT端口号：")
    combo = widget(central, "QComboBox", "ComboBox1", 80, 24, 113, 21)
    white_palette(combo)
    for item in ("0x278", "0x378", "0x3bc"):
        it = ET.SubElement(combo, "item")
        prop(it, "text", "string", item)

    channel_rows(central)
    light_effects(central)
    mode_choice(central)
    button(central, "Button2", 256, 376, 57, 25, "全开")
    button(central, "Button3", 328, 376, 57, 25, "全关")
    # Room for a 12-hour time text with its designator.
    label(central, "Label28", 416, 376, 120, "", h=20)
    period_pages(central)
    button(central, "Button5", 496, 288, 75, 25, "设定", enabled=False)
    button(central, "Button6", 584, 288, 105, 25, "停止定时控制", enabled=False)

    main_menu(form)
    custom_widgets(ui, [("platform::Shape", "QWidget", "platform/shape.h")])
    ET.SubElement(ui, "resources")
    ET.SubElement(ui, "connections")
    write(ui, ROOT / "src/app/Unit1.ui")


# ---------------------------------------------------------------- Unit2


def unit2():
    ui = ET.Element("ui", version="4.0")
    ET.SubElement(ui, "class").text = "TForm2"
    form = ET.SubElement(ui, "widget", attrib={"class": "QWidget", "name": "TForm2"})
    # The designed outer size 369 x 119 includes a Windows frame.
    rect(form, 0, 0, 361, 92)
    prop(form, "windowTitle", "string", "关于")
    label(form, "Label1", 8, 8, 168, "Vantrelo VER:1.1", h=16)
    label(form, "Label2", 8, 32, 265, "控制盒硬件相关资料及购买信息详见网站", h=16)
    # Texts are set by the window code; the clickable lines keep the hand cursor.
    # Label5 sizes to its text in the design (132 there); here it gets the
    # window's width, so that any mail address fits.
    for name, y, w, text in (("Label4", 56, 329, "网站:"), ("Label5", 72, 345, "邮箱:")):
        lab = label(form, name, 8, y, w, text, h=16)
        lab.set("class", "platform::ClickLabel")
        prop(lab, "cursor", "cursorShape", "PointingHandCursor")
    custom_widgets(ui, [("platform::ClickLabel", "QLabel", "platform/events.h")])
    ET.SubElement(ui, "resources")
    ET.SubElement(ui, "connections")
    write(ui, ROOT / "src/about/Unit2.ui")


if __name__ == "__main__":
    unit1()
    unit2()
