// Runs the real window with scripted dialog answers, for tests and the
// benchmark that need whole copies of the program in separate processes.
//
//   form_driver --peer IP [--send FILE] [--save-dir DIR | --decline]
//               [--receives N] [--timeout SECONDS]
//
// Prints "READY" once the window is shown, every window title as "TITLE ..."
// and every error message box as "ERROR ...". With --send it clicks the send
// button, answers the open dialog with FILE and ends after the send with
// "RESULT <final title>" (exit code 0 when it completed). Save dialogs are
// answered with DIR/<suggested name>, or cancelled with --decline. Without
// --send it ends after N completed receptions. At the end it prints
// "RUSAGE <user s> <sys s> <max resident KiB>".
#include <sys/resource.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/tform1.h"

namespace {

struct Options {
    std::string peer = "127.0.0.1";
    std::optional<std::string> send;
    std::string saveDir = ".";
    bool decline = false;
    int receives = 1;
    int timeoutSeconds = 600;
};

[[noreturn]] void usageError(const std::string& what) {
    std::fprintf(stderr, "form_driver: %s\n", what.c_str());
    std::exit(64);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(key + " needs a value");
            return argv[++i];
        };
        if (key == "--peer") options.peer = value();
        else if (key == "--send") options.send = value();
        else if (key == "--save-dir") options.saveDir = value();
        else if (key == "--decline") options.decline = true;
        else if (key == "--receives") options.receives = std::stoi(value());
        else if (key == "--timeout") options.timeoutSeconds = std::stoi(value());
        else usageError("unknown option " + key);
    }
    return options;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void printUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    char line[128];
    std::snprintf(line, sizeof line, "RUSAGE %.3f %.3f %ld", seconds(usage.ru_utime), seconds(usage.ru_stime),
                  usage.ru_maxrss);
    say(line);
}

// Answers whatever modal dialog the program shows.
void answerDialogs(const Options& options) {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        say("ERROR " + box->text().toStdString());
        box->accept();
        return;
    }
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (dialog == nullptr) return;
    auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QString path;
    if (dialog->acceptMode() == QFileDialog::AcceptOpen) {
        path = QString::fromStdString(options.send.value_or(""));
    } else if (!options.decline && nameBox != nullptr) {
        path = QString::fromStdString(options.saveDir) + "/" + nameBox->text();
    }
    if (path.isEmpty() || nameBox == nullptr) {
        dialog->reject();
        return;
    }
    nameBox->setText(path);
    static_cast<QDialog*>(dialog)->accept();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const Options options = parse(argc, argv);

    TForm1 form;
    form.Edit1->setText(QString::fromStdString(options.peer));
    int completedReceptions = 0;
    QObject::connect(&form, &QWidget::windowTitleChanged, [&](const QString& title) {
        say("TITLE " + title.toStdString());
        if (title == QStringLiteral("接收完成!") && !options.send && ++completedReceptions >= options.receives)
            QTimer::singleShot(0, &application, [] { QApplication::exit(0); });
    });
    QTimer dialogs;
    QObject::connect(&dialogs, &QTimer::timeout, [&] { answerDialogs(options); });
    dialogs.start(5);
    QTimer::singleShot(options.timeoutSeconds * 1000, &application, [] {
        say("RESULT timeout");
        QApplication::exit(3);
    });

    form.show();
    say("READY");
    if (options.send) {
        QTimer::singleShot(0, &form, [&] {
            form.Button1->click();
            const std::string result = form.windowTitle().toStdString();
            say("RESULT " + result);
            QApplication::exit(result == "傳送完成!" ? 0 : 2);
        });
    }
    const int code = QApplication::exec();
    printUsage();
    return code;
}
