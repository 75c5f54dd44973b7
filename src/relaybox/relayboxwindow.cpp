#include "relayboxwindow.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pwd.h>
#include <sys/stat.h>
#include <utility>

#include "relayboxview.h"

namespace relaybox {

namespace {

using winio::sim::kBaseCount;
using winio::sim::Snapshot;

bool sameSnapshot(const Snapshot& a, const Snapshot& b) {
    return a.valid == b.valid && a.writerPid == b.writerPid && a.boxBase == b.boxBase &&
           std::equal(a.data, a.data + kBaseCount, b.data) &&
           std::equal(a.control, a.control + kBaseCount, b.control) &&
           std::equal(a.written, a.written + kBaseCount, b.written) && a.relays == b.relays &&
           a.latchCount == b.latchCount && a.lastLatchRealtimeNs == b.lastLatchRealtimeNs;
}

} // namespace

std::string userText(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

RelayBoxWindow::RelayBoxWindow(std::string path, QWidget* parent)
    : QWidget(parent), m_path(std::move(path)), m_view(new RelayBoxView(this)) {
    setWindowTitle(QStringLiteral("虚拟继电器盒"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
    // Below the box's own face, at the right, so the lamps stay where they were.
    m_powerCut = new QPushButton(QStringLiteral("断电"), this);
    m_powerCut->setObjectName(QStringLiteral("PowerCutButton"));
    m_powerCut->setToolTip(
        QStringLiteral("继电器盒断电片刻：所有继电器断开，数据寄存器读为 0，直到控制程序再次写入"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_powerCut);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(m_powerCut, &QPushButton::clicked, this, &RelayBoxWindow::cutPower);

    m_timer.setInterval(kPollIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &RelayBoxWindow::poll);
    m_timer.start();
    poll();
}

RelayBoxWindow::~RelayBoxWindow() = default;

bool RelayBoxWindow::cutPower() {
    if (isReadOnly()) {
        m_view->showNotice(QStringLiteral("断电失败：这是用户 %1 的继电器盒，只读显示")
                               .arg(QString::fromStdString(userText(m_reader->owner()))));
        return false;
    }
    std::string why;
    if (!winio::sim::cutPower(m_path, &why)) {
        m_view->showNotice(QStringLiteral("断电失败：") + QString::fromStdString(why));
        return false;
    }
    // Shown at once, and in place of an earlier failure's notice.
    m_haveLast = false;
    poll();
    return true;
}

void RelayBoxWindow::reopenIfReplaced() {
    // The same rules as the controller: a squatted fallback folder is
    // refused, whatever file it holds.
    if (std::string why; !winio::sim::preparePathFolder(m_path, &why)) {
        m_reader.reset();
        m_problem = why;
        return;
    }
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) != 0) {
        // Gone: keep the mapping, the box stays as last latched until a
        // controller creates a new file.
        if (!isMapped())
            m_problem.clear();
        return;
    }
    if (m_reader && m_reader->isOpen() && st.st_dev == m_device && st.st_ino == m_inode)
        return;
    auto reader = std::make_unique<winio::sim::Reader>();
    std::string why;
    if (!reader->open(m_path, &why, /*othersToo=*/true)) {
        // The controller may still be writing the header; the next poll
        // retries. Anything else is shown until the file is put right.
        if (!reader->pending())
            m_problem = why;
        return;
    }
    m_problem.clear();
    m_reader = std::move(reader);
    m_device = st.st_dev;
    m_inode = st.st_ino;
}

bool RelayBoxWindow::writerAlive(uint32_t pid) {
    // A controller killed outside an update leaves its PID in the file.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void RelayBoxWindow::poll() {
    reopenIfReplaced();
    Snapshot s; // not valid: no box file yet
    if (m_reader && m_reader->isOpen()) {
        s = m_reader->snapshot();
        if (!m_reader->isOpen()) {
            // It shrank: let go of it, and say why.
            m_problem = m_reader->problem();
            m_reader.reset();
        } else if (!s.valid) {
            // A copy that never settled (a writer stuck mid-update) changes nothing.
            return;
        }
    }
    if (s.valid && s.writerPid != 0 && !writerAlive(s.writerPid))
        s.writerPid = 0;
    if (m_haveLast && sameSnapshot(s, m_last) && m_problem == m_shownProblem)
        return;
    if (!s.valid && m_haveLast && !m_problem.empty())
        s = m_last; // keep showing the last state beside the reason
    m_last = s;
    m_haveLast = true;
    m_shownProblem = m_problem;
    m_view->showSnapshot(s, QString::fromStdString(m_problem));
    showAccess();
}

void RelayBoxWindow::showAccess() {
    const bool readOnly = isReadOnly();
    m_powerCut->setEnabled(!readOnly);
    if (!readOnly) {
        m_toldOwner.reset();
        m_view->showAccess({});
        return;
    }
    const uid_t owner = m_reader->owner();
    const std::string user = userText(owner);
    m_view->showAccess(QStringLiteral("只读：继电器盒属于用户 %1，只显示，不切换")
                           .arg(QString::fromStdString(user)));
    if (m_toldOwner != owner) {
        m_toldOwner = owner;
        std::fprintf(stderr,
                     "relaybox: %s belongs to user %s: shown read-only, nothing is switched\n",
                     m_path.c_str(), user.c_str());
    }
}

} // namespace relaybox
