#include "relayboxwindow.h"

#include <QVBoxLayout>
#include <algorithm>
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

RelayBoxWindow::RelayBoxWindow(std::string path, QWidget* parent)
    : QWidget(parent), m_path(std::move(path)), m_view(new RelayBoxView(this)) {
    setWindowTitle(QStringLiteral("虚拟继电器盒"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    m_timer.setInterval(kPollIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &RelayBoxWindow::poll);
    m_timer.start();
    poll();
}

RelayBoxWindow::~RelayBoxWindow() = default;

void RelayBoxWindow::reopenIfReplaced() {
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
        // Gone: keep the mapping, the box stays as last latched until a
        // controller creates a new file.
        return;
    }
    if (m_reader && st.st_dev == m_device && st.st_ino == m_inode)
        return;
    auto reader = std::make_unique<winio::sim::Reader>();
    // The controller may still be writing the header; the next poll retries.
    if (!reader->open(m_path))
        return;
    m_reader = std::move(reader);
    m_device = st.st_dev;
    m_inode = st.st_ino;
}

void RelayBoxWindow::poll() {
    reopenIfReplaced();
    Snapshot s; // not valid: no box file yet
    if (m_reader) {
        s = m_reader->snapshot();
        // A copy that never settled (a writer stuck mid-update) changes nothing.
        if (!s.valid)
            return;
    }
    if (m_haveLast && sameSnapshot(s, m_last))
        return;
    m_last = s;
    m_haveLast = true;
    m_view->showSnapshot(s);
}

} // namespace relaybox
