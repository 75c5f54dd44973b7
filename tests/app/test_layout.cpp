// The main window's form: every control the handlers reach by name exists
// once, with its class, parent, place and design-time state.
#include "about/Unit2.h"
#include "app/Unit1.h"
#include "platform/dialogs.h"
#include "ui_Unit1.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Googletest finds this printer by argument-dependent lookup. QString lives in the global
// namespace, so the function has to stay outside the unnamed namespace below; without it a failed
// comparison would list the text as single characters and not as one readable string.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// The application object is made by the test program's main().
QApplication& app() {
    // The cast gives null when there is no application object or when it is not a QApplication, so
    // main() must have made one before a fixture calls this.
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// The CJK face the project installs (scripts/deps.sh) for every text.
const QString kFace = QStringLiteral("WenQuanYi Micro Hei");

const std::array<QString, 8> kChannelNames = {"第一路", "第二路", "第三路", "第四路",
                                              "第五路", "第六路", "第七路", "第八路"};
const std::array<QString, 7> kWeekdays = {"一", "二", "三", "四", "五", "六", "日"};

QString name(const char* base, int number) {
    return QString::fromLatin1(base) + QString::number(number);
}

// The controls of one channel; the numbering of several kinds runs opposite
// to the channels, so every name is written out.
struct Channel {
    // Counts up with the channel, as manualLabel does; the other seven names count down.
    const char* monitorLabel; // GroupBox1
    const char* lamp;
    const char* manualLabel; // GroupBox3
    const char* manualBox;
    const char* pointLabel; // GroupBox2
    const char* offBox;
    const char* onBox;
    const char* radio;
    const char* edit;
};

// Entry n - 1 is channel n. Channel 3 shows the two directions: manualLabel is Label20 (17 + 3),
// while the lamp is Shape6 (9 - 3), manualBox CheckBox30 (33 - 3), pointLabel Label14 (17 - 3) and
// the radio RadioButton11 (14 - 3). Swapping two entries would tie the position and caption checks
// to the wrong channel.
const std::array<Channel, 8> kChannels = {{
    {"Label1", "Shape8", "Label18", "CheckBox32", "Label16", "CheckBox8", "CheckBox16",
     "RadioButton13", "Edit8"},
    {"Label2", "Shape7", "Label19", "CheckBox31", "Label15", "CheckBox7", "CheckBox15",
     "RadioButton12", "Edit7"},
    {"Label3", "Shape6", "Label20", "CheckBox30", "Label14", "CheckBox6", "CheckBox14",
     "RadioButton11", "Edit6"},
    {"Label4", "Shape5", "Label21", "CheckBox29", "Label13", "CheckBox5", "CheckBox13",
     "RadioButton10", "Edit5"},
    {"Label5", "Shape4", "Label22", "CheckBox28", "Label12", "CheckBox4", "CheckBox12",
     "RadioButton9", "Edit4"},
    {"Label6", "Shape3", "Label23", "CheckBox27", "Label11", "CheckBox3", "CheckBox11",
     "RadioButton8", "Edit3"},
    {"Label7", "Shape2", "Label24", "CheckBox26", "Label10", "CheckBox2", "CheckBox10",
     "RadioButton7", "Edit2"},
    {"Label8", "Shape1", "Label25", "CheckBox25", "Label9", "CheckBox1", "CheckBox9",
     "RadioButton6", "Edit1"},
}};

// Tab k: its group box and the first number of each run of names. The seven
// labels are, in name order: "星期选择：", then row 1's label and its "到",
// row 2's, row 3's. The six edits are row 1 start, row 1 end, ... row 3 end.
struct Tab {
    const char* group;
    // Seven labels per tab, so the next tab's value is 7 higher, up to 78 for tab 8, whose last
    // label is Label84.
    int firstLabel;
    int firstWeekday;
    int firstEdit;
    // Held number by number because tab 1 breaks the run: its rows use CheckBox24, 33 and 34, as
    // 25 to 32 are the manual boxes in kChannels. On the other tabs the three follow the weekday
    // boxes, such as 35 to 41 and then 42, 43, 44.
    std::array<int, 3> rowBoxes;
};

const std::array<Tab, 8> kTabs = {{
    {"GroupBox6", 29, 17, 10, {24, 33, 34}},
    {"GroupBox7", 36, 35, 16, {42, 43, 44}},
    {"GroupBox8", 43, 45, 22, {52, 53, 54}},
    {"GroupBox9", 50, 55, 28, {62, 63, 64}},
    {"GroupBox10", 57, 65, 34, {72, 73, 74}},
    {"GroupBox11", 64, 75, 40, {82, 83, 84}},
    {"GroupBox12", 71, 85, 46, {92, 93, 94}},
    {"GroupBox13", 78, 95, 52, {102, 103, 104}},
}};
// The y of each row's check box and labels inside the group box. The row's edits start 8 higher.
const std::array<int, 3> kRowTops = {88, 128, 168};

// One expected object. className is compared as text with the meta-object's own name, so a class
// in a namespace needs its prefix, as platform::Shape does; parent is an object name.
struct Control {
    QString name;
    const char* className;
    QString parent;
};

// Every control the handlers use, with its class and parent.
std::vector<Control> designedControls() {
    // The controls outside the repeated channel and tab runs. TForm1 as a parent is the object
    // name that setupUi gives the window, not the type of the window the fixture makes.
    std::vector<Control> controls = {
        {"Label17", "QLabel", "centralwidget"},
        {"ComboBox1", "QComboBox", "centralwidget"},
        {"Button2", "QPushButton", "centralwidget"},
        {"Button3", "QPushButton", "centralwidget"},
        {"Label28", "QLabel", "centralwidget"},
        {"Button5", "QPushButton", "centralwidget"},
        {"Button6", "QPushButton", "centralwidget"},
        {"PageControl1", "QTabWidget", "centralwidget"},
        {"GroupBox1", "QGroupBox", "centralwidget"},
        {"GroupBox2", "QGroupBox", "centralwidget"},
        {"GroupBox3", "QGroupBox", "centralwidget"},
        {"GroupBox4", "QGroupBox", "centralwidget"},
        {"GroupBox5", "QGroupBox", "centralwidget"},
        {"RadioButton1", "QRadioButton", "GroupBox4"},
        {"RadioButton2", "QRadioButton", "GroupBox4"},
        {"Label26", "QLabel", "GroupBox4"},
        {"Edit9", "QLineEdit", "GroupBox4"},
        {"Label27", "QLabel", "GroupBox4"},
        {"Button1", "QPushButton", "GroupBox4"},
        {"Button4", "QPushButton", "GroupBox4"},
        {"RadioButton3", "QRadioButton", "GroupBox5"},
        {"RadioButton4", "QRadioButton", "GroupBox5"},
        {"RadioButton5", "QRadioButton", "GroupBox5"},
        {"RadioButton14", "QRadioButton", "GroupBox5"},
        {"MainMenu1", "QMenuBar", "TForm1"},
        {"StatusBar1", "QStatusBar", "TForm1"},
    };
    for (const Channel& c : kChannels) {
        controls.push_back({c.monitorLabel, "QLabel", "GroupBox1"});
        controls.push_back({c.lamp, "platform::Shape", "GroupBox1"});
        controls.push_back({c.manualLabel, "QLabel", "GroupBox3"});
        controls.push_back({c.manualBox, "QCheckBox", "GroupBox3"});
        controls.push_back({c.pointLabel, "QLabel", "GroupBox2"});
        controls.push_back({c.offBox, "QCheckBox", "GroupBox2"});
        controls.push_back({c.onBox, "QCheckBox", "GroupBox2"});
        controls.push_back({c.radio, "QRadioButton", "GroupBox2"});
        controls.push_back({c.edit, "QLineEdit", "GroupBox2"});
    }
    // Each tab adds 25 controls: the page, its group box, seven labels, seven weekday boxes, six
    // edits and three row boxes. For tab 2 that means Label36 to Label42, CheckBox35 to CheckBox44
    // and Edit16 to Edit21.
    for (int k = 1; k <= 8; ++k) {
        const Tab& t = kTabs[k - 1];
        controls.push_back({name("TabSheet", k), "QWidget", "PageControl1"});
        controls.push_back({t.group, "QGroupBox", name("TabSheet", k)});
        for (int i = 0; i < 7; ++i) {
            controls.push_back({name("Label", t.firstLabel + i), "QLabel", t.group});
            controls.push_back({name("CheckBox", t.firstWeekday + i), "QCheckBox", t.group});
        }
        for (int i = 0; i < 6; ++i) {
            controls.push_back({name("Edit", t.firstEdit + i), "QLineEdit", t.group});
        }
        for (int box : t.rowBoxes) {
            controls.push_back({name("CheckBox", box), "QCheckBox", t.group});
        }
    }
    return controls;
}

struct MenuEntry {
    const char* action;
    const char* menu;
    const char* text;
    bool checkable;
};

// Entries of one menu must stand in the order in which the menu shows them, because the expected
// order is built by walking this table.
const MenuEntry kMenuEntries[] = {
    {"N2", "N1", "退出", false},
    {"N4", "N3", "手动控制", true},
    {"N5", "N3", "彩灯控制", true},
    {"N6", "N3", "定时控制(时间点)", true},
    {"N20", "N3", "定时控制(时间段)", true},
    {"N8", "N7", "第一路", true},
    {"N9", "N7", "第二路", true},
    {"N10", "N7", "第三路", true},
    {"N11", "N7", "第四路", true},
    {"N12", "N7", "第五路", true},
    {"N13", "N7", "第六路", true},
    {"N14", "N7", "第七路", true},
    {"N15", "N7", "第八路", true},
    {"N17", "N16", "全开", false},
    {"N18", "N16", "全关", false},
    {"N21", "N19", "关于", false},
};

struct Place {
    const char* name;
    QRect rect; // width or height 0: sized to the text, not checked
};

// For the schedule tabs these are samples from the first and the last tab. Edit57 is the end of
// row 3 on tab 8: number 52 + 5, x 224 and y 168 - 8 = 160.
const Place kPlaces[] = {
    {"Label17", {8, 24, 0, 0}},
    {"ComboBox1", {80, 24, 113, 21}},
    {"GroupBox1", {8, 56, 185, 129}},
    {"GroupBox3", {8, 192, 185, 121}},
    {"GroupBox4", {8, 320, 233, 81}},
    {"GroupBox2", {200, 16, 289, 297}},
    {"GroupBox5", {248, 320, 641, 41}},
    {"Button2", {256, 376, 57, 25}},
    {"Button3", {328, 376, 57, 25}},
    {"Label28", {416, 376, 0, 0}},
    {"PageControl1", {496, 21, 393, 260}},
    {"Button5", {496, 288, 75, 25}},
    {"Button6", {584, 288, 105, 25}},
    {"RadioButton1", {8, 24, 0, 0}},
    {"RadioButton2", {8, 48, 0, 0}},
    {"Label26", {80, 24, 0, 0}},
    {"Edit9", {144, 24, 49, 24}},
    {"Label27", {200, 24, 0, 0}},
    {"Button1", {96, 56, 49, 17}},
    {"Button4", {160, 56, 49, 17}},
    {"RadioButton3", {8, 16, 73, 17}},
    {"RadioButton4", {96, 16, 73, 17}},
    {"RadioButton5", {184, 16, 129, 17}},
    {"RadioButton14", {320, 16, 129, 17}},
    {"GroupBox6", {8, 7, 369, 202}},
    {"GroupBox13", {8, 7, 369, 202}},
    {"Label29", {16, 40, 0, 0}},
    {"CheckBox17", {80, 40, 33, 17}},
    {"CheckBox101", {272, 40, 33, 17}},
    {"CheckBox24", {24, 88, 17, 17}},
    {"Label30", {48, 88, 0, 0}},
    {"Edit10", {144, 80, 57, 21}},
    {"Label31", {208, 88, 0, 0}},
    {"Edit11", {224, 80, 57, 21}},
    {"CheckBox104", {24, 168, 17, 17}},
    {"Label83", {48, 168, 0, 0}},
    {"Edit57", {224, 160, 57, 21}},
};

// What the user reads on a control.
QString caption(const QObject* o) {
    if (auto* label = qobject_cast<const QLabel*>(o)) {
        return label->text();
    }
    if (auto* button = qobject_cast<const QAbstractButton*>(o)) {
        return button->text();
    }
    if (auto* group = qobject_cast<const QGroupBox*>(o)) {
        return group->title();
    }
    if (auto* edit = qobject_cast<const QLineEdit*>(o)) {
        return edit->text();
    }
    if (auto* action = qobject_cast<const QAction*>(o)) {
        return action->text();
    }
    // Containers and other classes have no caption. The empty result is what makes the fitting
    // test pass over them.
    return {};
}

// Builds the bare form on a plain QMainWindow, without TForm1, so no window code has changed the
// state that setupUi leaves. Googletest makes a new fixture for each test, so a change in one test
// does not reach the next.
class Form1Layout : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        window = std::make_unique<QMainWindow>();
        ui.setupUi(window.get());
    }

    // Searches the whole tree below the window but not the window itself, and gives null for an
    // unknown name. With a repeated name it would return just one of them; the first test checks
    // that the designed names are unique.
    QObject* object(const QString& objectName) const {
        return window->findChild<QObject*>(objectName);
    }
    // A missing control or a wrong class is recorded as a failure and returned as null. An ASSERT
    // macro cannot stand here because it needs a function that returns void, so a test that has to
    // stop on null makes its own check.
    template <typename T> T* get(const QString& objectName) const {
        auto* o = qobject_cast<T*>(object(objectName));
        EXPECT_NE(o, nullptr) << objectName.toStdString();
        return o;
    }

    std::unique_ptr<QMainWindow> window;
    Ui::TForm1 ui;
};

// A tab page lives in the tab widget's internal stack; its designed parent
// is the tab widget.
QString designParent(const QObject* o) {
    const QObject* parent = o->parent();
    // Both casts are needed: a stacked widget that is not inside a tab widget remains the reported
    // parent. For TabSheet1 the walk goes from the page to the stack and then to PageControl1.
    if (qobject_cast<const QStackedWidget*>(parent) &&
        qobject_cast<const QTabWidget*>(parent->parent())) {
        parent = parent->parent();
    }
    return parent ? parent->objectName() : QString();
}

TEST_F(Form1Layout, EveryControlOnceWithItsClassAndParent) {
    for (const Control& c : designedControls()) {
        SCOPED_TRACE(c.name.toStdString());
        // Searching for all matches tells apart a missing name (0) and a duplicate (2 or more),
        // which findChild would hide.
        const auto found = window->findChildren<QObject*>(c.name);
        ASSERT_EQ(found.size(), 1);
        // Compares the exact class; a qobject_cast would also accept a derived one.
        EXPECT_STREQ(found[0]->metaObject()->className(), c.className);
        EXPECT_EQ(designParent(found[0]), c.parent);
    }
}

TEST_F(Form1Layout, MenuEntriesAreWindowActionsInTheirMenus) {
    const std::array<std::pair<QMenu*, const char*>, 5> topMenus = {{
        {ui.N1, "系统"},
        {ui.N3, "控制方式选择"},
        {ui.N7, "手动控制"},
        {ui.N16, "复位控制"},
        {ui.N19, "说明"},
    }};
    const auto bar = ui.MainMenu1->actions();
    ASSERT_EQ(bar.size(), qsizetype(topMenus.size()));
    for (std::size_t i = 0; i < topMenus.size(); ++i) {
        EXPECT_EQ(bar[qsizetype(i)], topMenus[i].first->menuAction());
        EXPECT_EQ(topMenus[i].first->title(), QString::fromUtf8(topMenus[i].second));
    }

    std::map<QString, QStringList> expectedOrder;
    for (const MenuEntry& e : kMenuEntries) {
        SCOPED_TRACE(e.action);
        expectedOrder[e.menu].append(e.action);
        auto* action = get<QAction>(e.action);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->parent(), window.get());
        EXPECT_EQ(action->text(), QString::fromUtf8(e.text));
        EXPECT_EQ(action->isCheckable(), e.checkable);
        EXPECT_FALSE(action->isChecked());
        EXPECT_TRUE(action->isEnabled());
    }
    for (const auto& [menuName, actions] : expectedOrder) {
        QStringList shown;
        // Lists every entry the menu holds, so an extra action, a separator without a name or a
        // changed order makes the lists differ.
        for (const QAction* a : get<QMenu>(menuName)->actions()) {
            shown.append(a->objectName());
        }
        EXPECT_EQ(shown, actions) << menuName.toStdString();
    }
}

TEST_F(Form1Layout, ClientAreaIsFixedAt896By407) {
    // Equal minimum and maximum fix the size of the central widget alone; the menu bar and status
    // bar take their height outside these 407 pixels.
    EXPECT_EQ(ui.centralwidget->minimumSize(), QSize(896, 407));
    EXPECT_EQ(ui.centralwidget->maximumSize(), QSize(896, 407));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Vantrelo  Ver:1.1"));
}

TEST_F(Form1Layout, ControlsSitAtTheirDesignedPlaces) {
    for (const Place& p : kPlaces) {
        SCOPED_TRACE(p.name);
        auto* w = get<QWidget>(p.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->pos(), p.rect.topLeft());
        // A zero width leaves the size to the text and the font, so just the position is compared:
        // Label17 must be at (8, 24) whatever its width.
        if (p.rect.width() > 0) {
            EXPECT_EQ(w->size(), p.rect.size());
        }
    }
}

// Names run against the channels, so each channel's controls are tied to it
// by their caption and their place in its row.
TEST_F(Form1Layout, ChannelRowsLineUpWithTheirCaptions) {
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE("channel " + std::to_string(n));
        const Channel& c = kChannels[n - 1];
        const QString channel = kChannelNames[n - 1];
        // The monitor and manual groups have two columns of four rows. Channel 6 gives column 5 /
        // 4 = 1 and top 24 + 24 * 1 = 48, which puts its lamp at (152, 48) and its manual box at
        // (88, 48).
        const int column = (n - 1) / 4;
        const int top = 24 + 24 * ((n - 1) % 4);

        EXPECT_EQ(get<QLabel>(c.monitorLabel)->text(), channel);
        EXPECT_EQ(get<QWidget>(c.monitorLabel)->pos(), QPoint(16 + 88 * column, top));
        EXPECT_EQ(get<QWidget>(c.lamp)->geometry(), QRect(64 + 88 * column, top, 17, 17));

        EXPECT_EQ(get<QLabel>(c.manualLabel)->text(), channel);
        EXPECT_EQ(get<QWidget>(c.manualLabel)->pos(), QPoint(32 + 80 * column, top));
        EXPECT_EQ(get<QWidget>(c.manualBox)->geometry(), QRect(8 + 80 * column, top, 17, 17));
        EXPECT_EQ(get<QCheckBox>(c.manualBox)->text(), QString());

        // The time point group has one column of eight rows. Channel 3 is at y 96, and its edit,
        // 24 high against 17 for the boxes, starts at 88.
        const int row = 32 * n;
        EXPECT_EQ(get<QLabel>(c.pointLabel)->text(), channel + ":");
        EXPECT_EQ(get<QWidget>(c.pointLabel)->pos(), QPoint(128, row));
        EXPECT_EQ(get<QWidget>(c.offBox)->geometry(), QRect(8, row, 33, 17));
        EXPECT_EQ(get<QCheckBox>(c.offBox)->text(), QStringLiteral("关"));
        EXPECT_EQ(get<QWidget>(c.onBox)->geometry(), QRect(56, row, 33, 17));
        EXPECT_EQ(get<QCheckBox>(c.onBox)->text(), QStringLiteral("开"));
        EXPECT_EQ(get<QWidget>(c.radio)->geometry(), QRect(104, row, 17, 17));
        EXPECT_EQ(get<QWidget>(c.edit)->geometry(), QRect(184, row - 8, 89, 24));

        // Page index n - 1 must be TabSheet n with channel n's name, which ties kTabs to the
        // channels.
        EXPECT_EQ(ui.PageControl1->widget(n - 1)->objectName(), name("TabSheet", n));
        EXPECT_EQ(ui.PageControl1->tabText(n - 1), channel);
    }
}

TEST_F(Form1Layout, SchedulePagesHoldTheirRowsInOrder) {
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE("tab " + std::to_string(k));
        const Tab& t = kTabs[k - 1];
        EXPECT_EQ(get<QGroupBox>(t.group)->title(), QStringLiteral("周期时间定时(时间段)"));
        EXPECT_EQ(get<QLabel>(name("Label", t.firstLabel))->text(), QStringLiteral("星期选择："));
        EXPECT_EQ(get<QWidget>(name("Label", t.firstLabel))->pos(), QPoint(16, 40));
        for (int d = 0; d < 7; ++d) {
            auto* box = get<QCheckBox>(name("CheckBox", t.firstWeekday + d));
            EXPECT_EQ(box->text(), kWeekdays[d]);
            EXPECT_EQ(box->geometry(), QRect(80 + 32 * d, 40, 33, 17));
        }
        for (int r = 0; r < 3; ++r) {
            const int top = kRowTops[r];
            auto* box = get<QCheckBox>(name("CheckBox", t.rowBoxes[r]));
            EXPECT_EQ(box->geometry(), QRect(24, top, 17, 17));
            EXPECT_EQ(box->text(), QString());
            // Labels alternate between the row caption and 到. On tab 2, row 3 (r = 2) uses Label41
            // and Label42, from 36 + 1 + 4 and 36 + 2 + 4.
            auto* rowLabel = get<QLabel>(name("Label", t.firstLabel + 1 + 2 * r));
            EXPECT_EQ(rowLabel->text(), QString("\"开\"时间段选择%1:").arg(r + 1));
            EXPECT_EQ(rowLabel->pos(), QPoint(48, top));
            auto* to = get<QLabel>(name("Label", t.firstLabel + 2 + 2 * r));
            EXPECT_EQ(to->text(), QStringLiteral("到"));
            EXPECT_EQ(to->pos(), QPoint(208, top));
            // Edits run in start and end pairs: for the same row of tab 2, 16 + 4 gives Edit20 as
            // start and Edit21 as end.
            const int start = t.firstEdit + 2 * r;
            EXPECT_EQ(get<QWidget>(name("Edit", start))->geometry(), QRect(144, top - 8, 57, 21));
            EXPECT_EQ(get<QWidget>(name("Edit", start + 1))->geometry(),
                      QRect(224, top - 8, 57, 21));
        }
    }
}

TEST_F(Form1Layout, CaptionsAreTheDesignedTexts) {
    const std::pair<const char*, const char*> captions[] = {
        {"Label17", "LPT端口号："},
        {"GroupBox1", "状态监视器"},
        {"GroupBox2", "定时控制(时间点)"},
        {"GroupBox3", "手动控制"},
        {"GroupBox4", "彩灯控制"},
        {"GroupBox5", "控制方式选择"},
        {"Button2", "全开"},
        {"Button3", "全关"},
        {"Label28", ""},
        {"Button5", "设定"},
        {"Button6", "停止定时控制"},
        {"RadioButton1", "流水灯"},
        {"RadioButton2", "闪烁灯"},
        {"Label26", "延时设置："},
        {"Label27", "毫秒"},
        {"Button1", "开始"},
        {"Button4", "停止"},
        {"RadioButton3", "手动控制"},
        {"RadioButton4", "彩灯控制"},
        {"RadioButton5", "定时控制(时间点)"},
        {"RadioButton14", "定时控制(时间段)"},
    };
    for (const auto& [objectName, text] : captions) {
        SCOPED_TRACE(objectName);
        auto* o = object(objectName);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(caption(o), QString::fromUtf8(text));
    }
    QStringList items;
    for (int i = 0; i < ui.ComboBox1->count(); ++i) {
        items.append(ui.ComboBox1->itemText(i));
    }
    EXPECT_EQ(items, QStringList({"0x278", "0x378", "0x3bc"}));
    EXPECT_FALSE(ui.ComboBox1->isEditable());
}

TEST_F(Form1Layout, EditsHoldTheirDesignTimeTexts) {
    // Edits 1 to 8 belong to the time points, 9 is the delay in the light effects group, and 10 to
    // 57 are the start and end times on the schedule tabs.
    for (int n = 1; n <= 57; ++n) {
        SCOPED_TRACE(n);
        // Stays empty for Edit12 to Edit57, which start without text. A null QString compares
        // equal to an empty one.
        QString expected;
        if (n == 1) {
            // Edit1 is channel 8's time, as the edits count down against the channels; it is the
            // one among the eight that starts with a time.
            expected = "18:01:55";
        } else if (n <= 8) {
            expected = "在此输入时间";
        } else if (n == 9) {
            expected = "200";
        } else if (n == 10) {
            expected = "17:00:00";
        } else if (n == 11) {
            expected = "17:00:10";
        }
        EXPECT_EQ(get<QLineEdit>(name("Edit", n))->text(), expected);
    }
}

TEST_F(Form1Layout, DesignStatesMatchManualModeAtStart) {
    for (int g = 1; g <= 13; ++g) {
        SCOPED_TRACE(g);
        // The monitor, the manual boxes and the mode choice are enabled. The time point, light
        // effects and all eight schedule groups start disabled.
        const bool enabled = g == 1 || g == 3 || g == 5;
        EXPECT_EQ(get<QGroupBox>(name("GroupBox", g))->isEnabled(), enabled);
    }
    // These buttons are children of the central widget, so no disabled group covers them and they
    // need their own disabled state.
    EXPECT_FALSE(ui.Button5->isEnabled());
    EXPECT_FALSE(ui.Button6->isEnabled());
    // The tab widget itself is enabled, so the user can turn the tabs while the group on each page
    // is disabled.
    EXPECT_TRUE(ui.PageControl1->isEnabled());
    EXPECT_EQ(ui.PageControl1->currentWidget(), ui.TabSheet8);

    // Only RadioButton3 is checked; the radios share GroupBox5 and GroupBox2,
    // so each group stays exclusive.
    for (const char* radio : {"RadioButton1", "RadioButton2", "RadioButton3", "RadioButton4",
                              "RadioButton5", "RadioButton14"}) {
        SCOPED_TRACE(radio);
        // The conversion to std::string compares the text; == on two char pointers would compare
        // addresses.
        EXPECT_EQ(get<QRadioButton>(radio)->isChecked(), std::string(radio) == "RadioButton3");
        EXPECT_TRUE(get<QRadioButton>(radio)->autoExclusive());
    }
    for (const Channel& c : kChannels) {
        SCOPED_TRACE(c.edit);
        EXPECT_FALSE(get<QCheckBox>(c.manualBox)->isChecked());
        EXPECT_FALSE(get<QCheckBox>(c.offBox)->isChecked());
        EXPECT_FALSE(get<QCheckBox>(c.onBox)->isChecked());
        EXPECT_FALSE(get<QRadioButton>(c.radio)->isChecked());
    }
    for (const Tab& t : kTabs) {
        SCOPED_TRACE(t.group);
        for (int d = 0; d < 7; ++d) {
            EXPECT_TRUE(get<QCheckBox>(name("CheckBox", t.firstWeekday + d))->isChecked());
        }
        for (int box : t.rowBoxes) {
            // Row 1 of tab 1 is the single schedule row that starts checked; it is also the row
            // whose edits hold times.
            EXPECT_EQ(get<QCheckBox>(name("CheckBox", box))->isChecked(), box == 24);
        }
    }
}

// The main window as the program builds it: its fonts are set by the window
// code, at the designed pixel heights.
class Form1AsBuilt : public ::testing::Test {
protected:
    // The dialog service is set before the window is built, so it is already in place while the
    // TForm1 constructor runs.
    void SetUp() override {
        platform::setDialogService(&dialogs);
        form = std::make_unique<TForm1>();
    }
    // Reverse order of SetUp: the window goes first, while the service is still set. The service
    // is then cleared because it points to a member of this fixture.
    void TearDown() override {
        form.reset();
        platform::setDialogService(nullptr);
    }
    template <typename T = QWidget> T* get(const char* objectName) const {
        auto* w = form->findChild<T*>(QString::fromLatin1(objectName));
        EXPECT_NE(w, nullptr) << objectName;
        return w;
    }
    platform::RecordingDialogs dialogs;
    std::unique_ptr<TForm1> form;
};

TEST_F(Form1AsBuilt, ControlsGetTheDesignedPixelSizesInTheInstalledFace) {
    EXPECT_TRUE(get("Label28")->font().bold());
    // Samples of the three sizes. RadioButton3 is inside GroupBox5 but has 11 against its 13, so a
    // group's title size must not pass on to its children.
    const std::pair<const char*, int> sizes[] = {
        {"Label28", 16},      {"GroupBox5", 13}, {"GroupBox6", 13},    {"GroupBox13", 13},
        {"RadioButton3", 11}, {"Label18", 11},   {"CheckBox8", 11},    {"Edit1", 11},
        {"Button5", 11},      {"ComboBox1", 11}, {"PageControl1", 11}, {"Label30", 11},
        {"Label17", 11},      {"Label1", 11},    {"Edit9", 11},        {"CheckBox104", 11},
    };
    for (const auto& [name, pixels] : sizes) {
        SCOPED_TRACE(name);
        const QFont font = get(name)->font();
        // The face really used, not only the one asked for.
        EXPECT_EQ(QFontInfo(font).family(), kFace);
        EXPECT_EQ(QFontInfo(font).pixelSize(), pixels);
    }
}

// The captions are measured in the fonts they really get; a control too
// small for its text cuts it off.
TEST_F(Form1AsBuilt, EveryCaptionFitsItsControl) {
    // Showing the window and running the pending events lets Qt apply the style and lay out the
    // tab bar before anything is measured.
    form->show();
    QApplication::processEvents();
    QWidget* central = get("centralwidget");
    // The search is recursive and includes pages that are not in front. The menu bar and status
    // bar are outside the central widget and are not measured.
    for (QWidget* w : central->findChildren<QWidget*>()) {
        const QString text = caption(w);
        if (text.isEmpty() || qobject_cast<QLineEdit*>(w) || qobject_cast<QGroupBox*>(w)) {
            continue;
        }
        SCOPED_TRACE(w->objectName().toStdString());
        int room = w->contentsRect().width();
        // Check boxes and radio buttons draw their text beside the indicator.
        const bool isCheck = qobject_cast<QCheckBox*>(w) != nullptr;
        if (isCheck || qobject_cast<QRadioButton*>(w)) {
            // The style needs the widget's rectangle and state to work out the part left for the
            // text; initFrom copies them.
            QStyleOptionButton option;
            option.initFrom(w);
            option.text = text;
            const auto contents =
                isCheck ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents;
            room = w->style()->subElementRect(contents, &option, w).width();
        }
        EXPECT_GE(room, w->fontMetrics().horizontalAdvance(text));
        EXPECT_GE(w->height(), w->fontMetrics().height());
    }
    // Group titles sit in the frame's top edge, beside its corners.
    for (QGroupBox* g : central->findChildren<QGroupBox*>()) {
        SCOPED_TRACE(g->objectName().toStdString());
        // The 16 pixels are kept free for the corners: in GroupBox6, 369 wide, the title may take
        // up to 353.
        EXPECT_LE(g->fontMetrics().horizontalAdvance(g->title()) + 16, g->width());
    }
    // All eight tabs are in view together, without scroll buttons.
    const QTabBar* tabs = get<QTabWidget>("PageControl1")->tabBar();
    EXPECT_GE(tabs->tabRect(0).left(), 0);
    // QRect's right() is the last pixel inside, left + width - 1, so the limit is tabs->width() -
    // 1.
    EXPECT_LE(tabs->tabRect(7).right(), tabs->width() - 1);
    form->hide();
}

// The About window as the program builds it, maker's texts included. The two
// lines whose size does not follow their text keep their designed size, so
// the texts are chosen to fit them; the two that follow their text get room.
TEST(Form2Layout, EveryLineFitsInTheFontItReallyGets) {
    TForm2 about;
    about.show();
    QApplication::processEvents();
    struct Line {
        const char* name;
        int pixels;
        QSize designed; // empty: the size follows the text
    };
    const Line lines[] = {
        {"Label1", 14, {}},
        {"Label2", 14, {265, 16}},
        {"Label4", 13, {329, 16}},
        {"Label5", 13, {}},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.name);
        auto* label = about.findChild<QLabel*>(QString::fromLatin1(line.name));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(QFontInfo(label->font()).family(), kFace);
        EXPECT_EQ(QFontInfo(label->font()).pixelSize(), line.pixels);
        if (!line.designed.isEmpty()) {
            EXPECT_EQ(label->size(), line.designed);
        }
        EXPECT_GE(label->contentsRect().width(),
                  label->fontMetrics().horizontalAdvance(label->text()))
            << label->text().toStdString();
        EXPECT_GE(label->height(), label->fontMetrics().height());
        // A label that grows with its text could run past the window's edge; its last pixel may be
        // at most at width - 1.
        EXPECT_LE(label->geometry().right(), about.width() - 1);
    }
    // Label4 joins two parts on one line. The markers are checked, not the values after them, and
    // the colons differ: ASCII after the first, full-width after the second.
    const QString line4 = about.findChild<QLabel*>("Label4")->text();
    EXPECT_TRUE(line4.startsWith(QStringLiteral("网站:"))) << line4.toStdString();
    EXPECT_TRUE(line4.contains(QStringLiteral("  电话："))) << line4.toStdString();
}

} // namespace
