// Helpers for tests of the real window: a peer socket on loopback, waiting
// while Qt handles events, and answers to the dialogs the program shows.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace test_support {

// Handles events until the condition holds; false when it did not within the
// guard time (a failure of the test, not a measured time).
inline bool processEventsUntil(const std::function<bool()>& condition, int guardMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > guardMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::sendPostedEvents();
        ::usleep(1000);
    }
    return true;
}

// A free UDP port on loopback, found by binding port 0.
inline int freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A peer on 127.0.0.1 that speaks raw datagrams to the program.
class PeerSocket {
public:
    explicit PeerSocket(int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("peer socket cannot bind");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~PeerSocket() { ::close(fd_); }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    int port() const { return port_; }

    void sendTo(int port, const std::string& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram, handling Qt events while none is there.
    std::optional<std::string> receive(int guardMs = 15000) {
        std::optional<std::string> got;
        processEventsUntil([&] { return (got = tryReceive()).has_value(); }, guardMs);
        return got;
    }

    std::optional<std::string> tryReceive() const {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The modal dialog the program shows at the moment, of the given type.
template <class Dialog>
Dialog* shownDialog() {
    return qobject_cast<Dialog*>(QApplication::activeModalWidget());
}

// Answers a file dialog once it is shown: a path to accept, or nothing to cancel.
inline void answerFileDialog(QFileDialog& dialog, const std::optional<std::string>& path) {
    if (!path) {
        dialog.reject();
        return;
    }
    // Typed into the name box, as a user would; selectFile() leaves a box
    // that has the focus alone.
    if (auto* nameBox = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        nameBox->setText(QString::fromStdString(*path));
    else
        dialog.selectFile(QString::fromStdString(*path));
    static_cast<QDialog&>(dialog).accept();  // QFileDialog makes it protected
}

}  // namespace test_support

namespace test_support {

// Runs `step` every few milliseconds, from whatever event loop is running (the
// main one, a dialog's, or the program's own waits), until it returns true.
// That is how a test acts while the program sits in a modal dialog.
class PollingScript {
public:
    explicit PollingScript(std::function<bool()> step) : step_(std::move(step)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (!done_ && step_()) {
                done_ = true;
                timer_.stop();
            }
        });
        timer_.start(5);
    }
    bool done() const { return done_; }

private:
    std::function<bool()> step_;
    QTimer timer_;
    bool done_ = false;
};

// Answers the program's file dialogs in order, each once it is shown with the
// expected title.
class DialogAnswers {
public:
    struct Answer {
        std::string title;
        std::optional<std::string> path;  // nothing: cancel
    };
    explicit DialogAnswers(std::vector<Answer> answers)
        : answers_(std::move(answers)), script_([this] { return step(); }) {}
    bool allAnswered() const { return next_ == answers_.size(); }
    const std::vector<std::string>& suggestions() const { return suggestions_; }

private:
    bool step() {
        if (allAnswered()) return true;
        QFileDialog* dialog = shownDialog<QFileDialog>();
        if (dialog == nullptr || dialog->windowTitle().toStdString() != answers_[next_].title) return false;
        const QStringList selected = dialog->selectedFiles();
        suggestions_.push_back(selected.isEmpty() ? std::string() : selected.first().toStdString());
        answerFileDialog(*dialog, answers_[next_++].path);
        return allAnswered();
    }

    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    std::vector<std::string> suggestions_;
    PollingScript script_;
};

// Confirms the first error message box the program shows and keeps its text.
class ErrorBoxAnswer {
public:
    ErrorBoxAnswer()
        : script_([this] {
              QMessageBox* box = shownDialog<QMessageBox>();
              if (box == nullptr) return false;
              text_ = box->text().toStdString();
              box->accept();
              return true;
          }) {}
    bool answered() const { return script_.done(); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    PollingScript script_;
};

}  // namespace test_support
