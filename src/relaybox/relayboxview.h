// What the virtual relay box window shows, computed from a snapshot of the
// shared file so that it can be checked without a file or a timer.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>

#include "winio/simfile.h"

class QLabel;

namespace relaybox {

inline constexpr int kChannelCount = 8;

// Texts and lamp states of one snapshot.
struct BoxTexts {
    bool known = false; // the lamps show the box; grey when not
    uint8_t lamps = 0;  // bit n-1 lit = channel n on
    QString lampState;  // says so when the lamps are not known
    QString port;
    QString data;
    QString control;
    QString latchCount;
    QString lastLatch;
    QString status;

    bool operator==(const BoxTexts&) const = default;
};

// problem: why the box file is not shown, for the status line.
BoxTexts describe(const winio::sim::Snapshot& snapshot, const QString& problem = {});

// Local wall-clock time of day with milliseconds, "14:03:12.345".
QString latchTimeText(uint64_t realtimeNs);

// "第一路" … "第八路" for channel 1 … 8.
QString channelName(int channel);

// A round relay lamp: red when the relay is energised, green when not, grey
// while nobody knows (green would read as off).
class RelayLamp : public QWidget {
    Q_OBJECT
public:
    explicit RelayLamp(QWidget* parent = nullptr);

    bool isKnown() const { return m_known; }
    bool isOn() const { return m_known && m_on; }
    QColor color() const;
    // Asks for a repaint only when the state changes.
    void setOn(bool on) { setState(true, on); }
    void setUnknown() { setState(false, false); }
    // How often the state changed, so tests can see which lamps were redrawn.
    unsigned changes() const { return m_changes; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setState(bool known, bool on);

    bool m_known = false;
    bool m_on = false;
    unsigned m_changes = 0;
};

// The eight lamps with their channel names, the registers, the latch count
// and the status line.
class RelayBoxView : public QWidget {
    Q_OBJECT
public:
    explicit RelayBoxView(QWidget* parent = nullptr);

    void showSnapshot(const winio::sim::Snapshot& snapshot, const QString& problem = {});
    // Replaces the status line until the next snapshot that changes anything.
    void showNotice(const QString& notice);
    // Whose box this is when it is not ours to switch; empty when it is.
    void showAccess(const QString& access);

    const BoxTexts& texts() const { return m_texts; }
    // channel 1 … 8
    const RelayLamp* lamp(int channel) const { return m_lamps.at(channel - 1); }

private:
    void apply(const BoxTexts& texts);

    std::array<RelayLamp*, kChannelCount> m_lamps{};
    QLabel* m_port = nullptr;
    QLabel* m_data = nullptr;
    QLabel* m_control = nullptr;
    QLabel* m_latchCount = nullptr;
    QLabel* m_lastLatch = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_lampState = nullptr;
    QLabel* m_access = nullptr;
    BoxTexts m_texts;
};

} // namespace relaybox
