/*
 * Applies the form face to single fonts, the whole application and group boxes, and narrows the
 * padding of tabs through a proxy style.
 */
#include "formfont.h"

#include <QApplication>
#include <QGroupBox>
#include <QProxyStyle>
#include <QTabBar>
#include <QTabWidget>

namespace platform {

namespace {
class CompactTabStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_TabBarTabHSpace) {
            return 10;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};
} // namespace

QFont formFont(int pixels, bool bold) {
    QFont font(QString::fromLatin1(kFormFace));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

void useFormFaceForApplication() {
    QFont font = QApplication::font();
    // Only the family is replaced in a copy of the current font, which keeps its size.
    font.setFamilies({QString::fromLatin1(kFormFace)});
    QApplication::setFont(font);
}

void setGroupCaptionFont(QGroupBox* group, int pixels) {
    // Read before the group's font changes; read afterwards it would carry the caption's height.
    // Children with a font of their own are skipped, and controls added after this call are not
    // covered.
    const QFont inherited = group->font();
    for (QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->testAttribute(Qt::WA_SetFont)) {
            child->setFont(inherited);
        }
    }
    QFont caption = inherited;
    caption.setPixelSize(pixels);
    group->setFont(caption);
}

void useCompactTabs(QTabWidget* tabs) {
    auto* bar = tabs->findChild<QTabBar*>();
    if (bar == nullptr) {
        return;
    }
    // Each bar gets its own style object, because the bar's end deletes it.
    auto* style = new CompactTabStyle;
    style->setParent(bar); // a style is no widget's child; it goes with the bar
    bar->setStyle(style);
}

} // namespace platform
