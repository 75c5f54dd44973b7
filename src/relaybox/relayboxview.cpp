#include "relayboxview.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace relaybox {

namespace {

using winio::sim::kBaseCount;
using winio::sim::kBases;
using winio::sim::Snapshot;

// The controller's status lamps use the same two colours.
const QColor kOnColor(255, 0, 0);
const QColor kOffColor(0, 128, 0);
const QColor kUnknownColor(160, 160, 160);
constexpr int kLampDiameter = 36;

const QString kNone = QStringLiteral("—");

QString hex(unsigned value, int digits) {
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(digits, u'0');
}

int baseIndex(uint16_t base) {
    for (int i = 0; i < kBaseCount; ++i) {
        if (kBases[i] == base)
            return i;
    }
    return -1;
}

QString statusText(const Snapshot& s) {
    if (s.valid && s.writerPid != 0)
        return QStringLiteral("控制程序已连接 (PID %1)").arg(s.writerPid);
    bool written = s.latchCount != 0;
    for (int i = 0; s.valid && i < kBaseCount; ++i)
        written = written || s.written[i];
    if (s.valid && written)
        return QStringLiteral("控制程序已退出，继电器保持最后状态");
    return QStringLiteral("等待控制程序…");
}

} // namespace

QString channelName(int channel) {
    static const char16_t* const kNames[kChannelCount] = {
        u"第一路", u"第二路", u"第三路", u"第四路", u"第五路", u"第六路", u"第七路", u"第八路"};
    return QString::fromUtf16(kNames[channel - 1]);
}

QString latchTimeText(uint64_t realtimeNs) {
    const auto ms = static_cast<qint64>(realtimeNs / 1000000);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(u"HH:mm:ss.zzz");
}

BoxTexts describe(const Snapshot& s, const QString& problem) {
    BoxTexts t;
    t.status =
        problem.isEmpty() ? statusText(s) : QStringLiteral("无法读取继电器盒文件：") + problem;
    if (!s.valid) {
        t.lampState = QStringLiteral("继电器状态未知（灰色）");
        t.port = QStringLiteral("端口 ") + kNone;
        t.data = QStringLiteral("数据寄存器 ") + kNone;
        t.control = QStringLiteral("控制寄存器 ") + kNone;
        t.latchCount = QStringLiteral("锁存次数 ") + kNone;
        t.lastLatch = QStringLiteral("最后锁存 ") + kNone;
        return t;
    }
    t.known = true;
    t.lamps = s.relays;
    t.port = QStringLiteral("端口 ") + hex(s.boxBase, 3);
    const int i = baseIndex(s.boxBase);
    t.data = QStringLiteral("数据寄存器 ") + (i < 0 ? kNone : hex(s.data[i], 2));
    t.control = QStringLiteral("控制寄存器 ") + (i < 0 ? kNone : hex(s.control[i], 2));
    t.latchCount = QStringLiteral("锁存次数 ") + QString::number(s.latchCount);
    t.lastLatch = QStringLiteral("最后锁存 ") + (s.latchCount == 0 || s.lastLatchRealtimeNs == 0
                                                     ? kNone
                                                     : latchTimeText(s.lastLatchRealtimeNs));
    return t;
}

RelayLamp::RelayLamp(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
}

QColor RelayLamp::color() const {
    if (!m_known)
        return kUnknownColor;
    return m_on ? kOnColor : kOffColor;
}

void RelayLamp::setState(bool known, bool on) {
    if (known == m_known && on == m_on)
        return;
    m_known = known;
    m_on = on;
    ++m_changes;
    update();
}

QSize RelayLamp::sizeHint() const {
    return {kLampDiameter + 2, kLampDiameter + 2};
}

void RelayLamp::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(color());
    painter.drawEllipse(QRectF(1, 1, kLampDiameter, kLampDiameter));
}

RelayBoxView::RelayBoxView(QWidget* parent) : QWidget(parent) {
    auto* lamps = new QGridLayout;
    for (int n = 1; n <= kChannelCount; ++n) {
        auto* lamp = new RelayLamp(this);
        lamp->setObjectName(QStringLiteral("Relay%1").arg(n));
        auto* name = new QLabel(channelName(n), this);
        name->setObjectName(QStringLiteral("RelayName%1").arg(n));
        name->setAlignment(Qt::AlignHCenter);
        lamps->addWidget(lamp, 0, n - 1, Qt::AlignHCenter);
        lamps->addWidget(name, 1, n - 1, Qt::AlignHCenter);
        m_lamps[n - 1] = lamp;
    }
    lamps->setHorizontalSpacing(16);
    m_lampState = new QLabel(this);
    m_lampState->setObjectName(QStringLiteral("LampStateLabel"));
    m_lampState->setAlignment(Qt::AlignHCenter);
    lamps->addWidget(m_lampState, 2, 0, 1, kChannelCount);

    auto label = [this](const char* name) {
        auto* l = new QLabel(this);
        l->setObjectName(QLatin1String(name));
        return l;
    };
    m_port = label("PortLabel");
    m_data = label("DataLabel");
    m_control = label("ControlLabel");
    m_latchCount = label("LatchCountLabel");
    m_lastLatch = label("LastLatchLabel");
    m_status = label("StatusLabel");
    m_access = label("AccessLabel");
    m_access->setWordWrap(true);
    m_access->hide();
    // A refusal can be long; it must not widen the window.
    m_status->setWordWrap(true);

    auto* registers = new QGridLayout;
    registers->addWidget(m_port, 0, 0);
    registers->addWidget(m_data, 0, 1);
    registers->addWidget(m_control, 0, 2);
    registers->addWidget(m_latchCount, 1, 0);
    registers->addWidget(m_lastLatch, 1, 1, 1, 2);
    registers->setHorizontalSpacing(24);

    auto* top = new QVBoxLayout(this);
    top->addLayout(lamps);
    top->addSpacing(8);
    top->addLayout(registers);
    top->addSpacing(4);
    top->addWidget(m_status);
    top->addWidget(m_access);

    apply(describe(Snapshot{}));
}

void RelayBoxView::showSnapshot(const Snapshot& snapshot, const QString& problem) {
    BoxTexts texts = describe(snapshot, problem);
    if (texts == m_texts)
        return;
    apply(texts);
}

void RelayBoxView::showNotice(const QString& notice) {
    BoxTexts texts = m_texts;
    texts.status = notice;
    apply(texts);
}

void RelayBoxView::showAccess(const QString& access) {
    if (m_access->text() != access)
        m_access->setText(access);
    m_access->setVisible(!access.isEmpty());
}

void RelayBoxView::apply(const BoxTexts& t) {
    for (int n = 1; n <= kChannelCount; ++n) {
        if (t.known)
            m_lamps[n - 1]->setOn((t.lamps >> (n - 1)) & 1U);
        else
            m_lamps[n - 1]->setUnknown();
    }
    // Only labels whose text changed are laid out and repainted again.
    auto set = [](QLabel* label, const QString& text) {
        if (label->text() != text)
            label->setText(text);
    };
    set(m_port, t.port);
    set(m_data, t.data);
    set(m_control, t.control);
    set(m_latchCount, t.latchCount);
    set(m_lastLatch, t.lastLatch);
    set(m_status, t.status);
    set(m_lampState, t.lampState);
    m_texts = t;
}

} // namespace relaybox
