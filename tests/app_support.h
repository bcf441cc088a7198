// Helpers for tests of the real window: a window that sends to itself, a file
// for it to copy, and answers to the dialogs the program shows, on top of the
// socket helpers.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/tform1.h"
#include "tests/polling_script.h"
#include "tests/socket_support.h"
#include "tests/test_support.h"

namespace test_support {

// The settings of a window that sends to itself: it listens on a free port
// and sends there.
inline EndpointSettings sendingToItself() {
    const int port = freeUdpPort();
    return EndpointSettings{port, port};
}

// The settings of a window whose sends go to `remotePort`, where nobody
// answers: its probe's wait runs out after half a second instead of 3.
inline EndpointSettings sendingToSilence(int remotePort) {
    EndpointSettings settings{0, remotePort};
    settings.sendLimits.probe = std::chrono::milliseconds(500);
    return settings;
}

// A file to send, written into a test's folder, and where its copy is saved.
struct SourceAndCopy {
    std::filesystem::path source;
    std::filesystem::path copy;
};
inline SourceAndCopy fileToCopy(const std::filesystem::path& folder, const std::string& name,
                                const std::string& bytes) {
    SourceAndCopy files{folder / name, folder / "copy.bin"};
    writeFile(files.source, bytes);
    return files;
}

// The titles of the program's save and open dialogs.
inline const std::string kSaveTitle = "請選擇接收檔案存檔位置,若不想接收此檔案請按取消";
inline const std::string kOpenTitle = "請選擇傳送的檔案";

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
    if (auto* nameBox = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        QApplication::setActiveWindow(&dialog);  // the offscreen platform activates no window itself
        nameBox->setFocus();
        nameBox->setText(QString::fromStdString(*path));
    } else
        dialog.selectFile(QString::fromStdString(*path));
    static_cast<QDialog&>(dialog).accept();  // QFileDialog makes it protected
}

}  // namespace test_support

namespace test_support {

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

// Confirms the first message box the program shows and keeps its text and icon.
class ErrorBoxAnswer {
public:
    ErrorBoxAnswer()
        : script_([this] {
              QMessageBox* box = shownDialog<QMessageBox>();
              if (box == nullptr) return false;
              text_ = box->text().toStdString();
              icon_ = box->icon();
              box->accept();
              return true;
          }) {}
    bool answered() const { return script_.done(); }
    const std::string& text() const { return text_; }
    QMessageBox::Icon icon() const { return icon_; }

private:
    std::string text_;
    QMessageBox::Icon icon_ = QMessageBox::NoIcon;
    PollingScript script_;
};

}  // namespace test_support
