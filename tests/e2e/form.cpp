/*
 * Reads a Qt form file and works out where its widgets lie in the main window's client area. The
 * constructor goes through the XML once with a stack of open widgets: a child starts from its
 * parent's origin and adds its own position, which is relative to that parent. The results go into
 * a map by name, which the lookup reads and which does not change afterwards. The main window's
 * form is parsed on first use and then shared by all callers.
 */
#include "form.h"

#include <QFile>
#include <QXmlStreamReader>
#include <stdexcept>
#include <vector>

namespace e2e {

namespace {

// The page of a tab control starts below its tab bar, whose height comes
// from the font and style rather than the form: measured at (2, 24) inside
// the page control.
constexpr int kTabPageX = 2;
constexpr int kTabPageY = 24;

// One open widget. Its origin is the parent's until its own geometry has been read, and its own
// from then on, which is what its children inherit.
struct Level {
    std::string name, className;
    int originX = 0, originY = 0; // of this widget, in client coordinates
    bool geometryRead = false;
};

} // namespace

Form::Form(const std::string& uiFile) {
    QFile file(QString::fromStdString(uiFile));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + uiFile);
    }
    QXmlStreamReader xml(&file);
    std::vector<Level> stack; // open <widget> elements
    bool inGeometry = false;
    Rect rect;
    QString field;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const QStringView tag = xml.name();
            if (tag == u"widget") {
                Level level;
                level.name =
                    xml.attributes().value(QStringLiteral("name")).toString().toStdString();
                level.className =
                    xml.attributes().value(QStringLiteral("class")).toString().toStdString();
                if (!stack.empty()) {
                    const Level& parent = stack.back();
                    level.originX = parent.originX;
                    level.originY = parent.originY;
                    if (parent.className == "QTabWidget") {
                        level.originX += kTabPageX;
                        level.originY += kTabPageY;
                    }
                }
                // The main window and its central widget are the client area.
                if (stack.size() < 2) {
                    level.originX = level.originY = 0;
                }
                stack.push_back(level);
                // Entered at once with no size, so a widget without a geometry can still be found,
                // at its inherited origin.
                m_controls[stack.back().name] = {stack.back().originX, stack.back().originY, 0, 0};
            } else if (tag == u"property" &&
                       xml.attributes().value(QStringLiteral("name")) == u"geometry" &&
                       !stack.empty()) {
                inGeometry = true;
                // Clears the previous widget's numbers, so a missing field counts as 0.
                rect = {};
            } else if (inGeometry) {
                field = tag.toString();
            }
        } else if (xml.isCharacters() && inGeometry && !field.isEmpty()) {
            const int v = xml.text().toInt();
            if (field == u"x") {
                rect.x = v;
            } else if (field == u"y") {
                rect.y = v;
            } else if (field == u"width") {
                rect.width = v;
            } else if (field == u"height") {
                rect.height = v;
            }
        } else if (xml.isEndElement()) {
            const QStringView tag = xml.name();
            if (tag == u"widget") {
                stack.pop_back();
            } else if (tag == u"property" && inGeometry) {
                inGeometry = false;
                Level& self = stack.back();
                // The outer two levels keep origin 0 and take only their size from the file.
                // Deeper ones add up: a group at (10, 20) with a child at (5, 6) puts the child at
                // (15, 26).
                if (stack.size() >= 3) { // inside the central widget
                    self.originX += rect.x;
                    self.originY += rect.y;
                }
                m_controls[self.name] = {self.originX, self.originY, rect.width, rect.height};
            } else {
                // Without this, the white space after a closing tag would be read as 0 and
                // overwrite the value just stored.
                field.clear();
            }
        }
    }
    // The loop also ends on malformed XML, so only this check tells a complete form from a broken
    // one.
    if (xml.hasError()) {
        throw std::runtime_error(uiFile + ": " + xml.errorString().toStdString());
    }
}

Rect Form::control(const std::string& name) const {
    const auto it = m_controls.find(name);
    if (it == m_controls.end()) {
        throw std::runtime_error("no control " + name + " in the form");
    }
    return it->second;
}

const Form& Form::main() {
    static const Form form(VANTRELO_UI_FILE);
    return form;
}

} // namespace e2e
