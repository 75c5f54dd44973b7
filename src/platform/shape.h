// A filled shape with a brush colour (the status lamps are circles).
#pragma once

#include <QColor>
#include <QWidget>

namespace platform {

class Shape : public QWidget {
    Q_OBJECT
public:
    explicit Shape(QWidget* parent = nullptr);

    QColor brushColor() const { return m_brush; }
    // Repaints only when the colour changes.
    void setBrushColor(const QColor& color);
    // How often the colour changed; tests use it to see repaints asked for.
    unsigned colorChanges() const { return m_changes; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_brush{255, 0, 0};
    unsigned m_changes = 0;
};

} // namespace platform
