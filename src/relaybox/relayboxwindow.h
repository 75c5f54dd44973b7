// The virtual relay box window: polls the shared file read-only and shows it;
// its power-cut button opens the file for writing only for the cut.
#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "winio/simfile.h"

class QPushButton;

namespace relaybox {

class RelayBoxView;

inline constexpr int kPollIntervalMs = 33; // about 30 looks a second

// "vantrelo (uid 997)", or "uid 997" for a user without a name.
std::string userText(uid_t uid);

class RelayBoxWindow : public QWidget {
    Q_OBJECT
public:
    explicit RelayBoxWindow(std::string path, QWidget* parent = nullptr);
    ~RelayBoxWindow() override;

    const RelayBoxView& view() const { return *m_view; }
    bool isMapped() const { return m_reader != nullptr && m_reader->isOpen(); }
    // Why the file is not shown; empty while it is shown or not there yet.
    const std::string& problem() const { return m_problem; }
    // Whether the box shown is another user's (a service's): watched only.
    bool isReadOnly() const { return isMapped() && m_reader->owner() != ::geteuid(); }

    // One look at the file; the timer calls it, tests call it directly.
    void poll();
    // The power-cut button: false, with the reason in the status line, if
    // the file cannot be used.
    bool cutPower();

private:
    void reopenIfReplaced();
    // Tells once, on standard error and in the window, whose box is watched.
    void showAccess();
    static bool writerAlive(uint32_t pid);

    std::string m_path;
    std::string m_problem;
    std::string m_shownProblem;
    std::unique_ptr<winio::sim::Reader> m_reader;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    winio::sim::Snapshot m_last;
    bool m_haveLast = false;
    std::optional<uid_t> m_toldOwner; // whose box standard error was told of
    RelayBoxView* m_view = nullptr;
    QPushButton* m_powerCut = nullptr;
    QTimer m_timer;
};

} // namespace relaybox
