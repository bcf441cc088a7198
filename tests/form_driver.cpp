// Runs the real window with scripted dialog answers, for tests and the
// benchmark that need whole copies of the program in separate processes.
//
//   form_driver --peer IP [--send FILE | --send-list LIST | --drop PATH...]
//               [--save-dir DIR | --decline] [--decline-matching TEXT]
//               [--receives N | --stay] [--timeout SECONDS]
//               [--save-delay SECONDS] [--quiet-progress] [--classic]
//               [--limits PROBE,OFFER,BLOCK,CLOSE]
//               [--discovery] [--setting KEY=VALUE]... [--choose NAME]
//
// Prints "READY" once the window is shown, every window title as "TITLE ..."
// and every error message box as "ERROR ...". With --send it clicks the send
// button, answers the open dialog with FILE and ends after the send with
// "ELAPSED <seconds>" and "RESULT <final title>" (exit code 0 when it
// completed); FILE may be a folder, sent as a set. With --drop (repeatable) it drops the paths on the window
// together, as a file manager does, and ends once that send is over and no
// box is shown, with "RESULT <final title>" (exit code 0 when it completed,
// 2 otherwise). With --send-list it sends the files named one per line in LIST
// ("-" for standard input, read as lines arrive), one after the other in this
// process, printing "SEND <file>", "ELAPSED <seconds>" and "RESULT <title>"
// for each; it ends at the end of the list (exit code 0 when every send
// completed, else 2). Save dialogs are answered with DIR/<suggested name>
// ("SAVE <path>"; "REPLACE <question>" when it replaces a file), a set's folder dialog with DIR itself, or cancelled
// ("DECLINE <suggested name>") with
// --decline or when the suggested name contains TEXT. Without a send it ends after N completed receptions, or with
// --stay only when stopped. SIGTERM ends any mode normally with "STOPPED" (exit code 0), so that a script can stop a
// copy and still tell a normal end from a crash. At the end it prints
// "RUSAGE <user s> <sys s> <max resident KiB>".
//
// For timing a stretch inside a copy, whatever its start-up took: "AT
// <seconds> <title>" beside every TITLE line, and "RECEIVED <seconds>
// <bytes>" for every datagram the copy takes in, both on the monotonic clock
// that all processes of the machine share.
//
// For the benchmark: "SHOWN <seconds since the epoch>" when the window is
// first painted; "USAGE <user s> <sys s> <max resident KiB>" right after
// READY and whenever SIGUSR1 arrives, so that a script can take the CPU time
// of a stretch of time; --save-delay answers each save dialog only once it has
// been shown that long (a user who takes time to choose); --quiet-progress
// leaves the per-block progress titles and the RECEIVED lines out of the
// output, whose writing is the driver's work, not the program's; --classic
// turns the fast mode off, for tests of the classic datagrams. --limits sets
// how many seconds a send waits for the reply to its probe, offer, each block
// and close, so that a test of a lost reply need not wait the program's own
// (3, 30, 10, 10; the transfer core's tests hold those).
//
// Finding other copies: --setting writes KEY=VALUE into the window's
// settings file (in the driver's own configuration folder) before the
// window starts; --discovery then runs it with the discovery settings the
// program reads there (without it the copy neither announces nor looks, as
// the other tests need). Each entry new to the IP box's list is printed as
// "FOUND <seconds> <shown text><tab><address>" (monotonic clock, after
// "LOOKING <seconds>" when the window has started looking), and the IP
// box's tooltip as "TIP <text>" whenever it changes. --choose NAME waits for
// an entry shown as "NAME (...)", picks it in the list with the keys a user
// presses (Down to open it, Down to it, Return) and prints "CHOSEN <IP box>";
// a --send then starts from there. Dialogs are
// looked at only while one is shown, so that an idle copy is as idle as the
// program itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QSettings>
#include <QToolTip>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/settings_file.h"
#include "app/tform1.h"
#include "platform/tls/identity.h"
#include "transfer/unique_fd.h"

namespace {

struct Options {
    std::string peer = "127.0.0.1";
    std::optional<std::string> send;
    std::optional<std::string> sendList;
    std::vector<std::string> drop;
    std::string saveDir = ".";
    bool decline = false;
    std::optional<std::string> declineMatching;
    int receives = 1;
    bool stay = false;
    int timeoutSeconds = 600;
    double saveDelaySeconds = 0;
    bool quietProgress = false;
    bool classic = false;
    transfer::SendLimits limits;
    bool discovery = false;
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<std::string> choose;

    bool sends() const { return send || sendList || !drop.empty(); }
};

[[noreturn]] void usageError(const std::string& what) {
    std::fprintf(stderr, "form_driver: %s\n", what.c_str());
    std::exit(64);
}

// "PROBE,OFFER,BLOCK,CLOSE" in seconds.
transfer::SendLimits parseLimits(const std::string& text) {
    std::vector<std::chrono::milliseconds> waits;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        double seconds = 0;
        try {
            seconds = std::stod(text.substr(start, end - start));
        } catch (const std::exception&) {
            usageError("--limits takes PROBE,OFFER,BLOCK,CLOSE");
        }
        if (!(seconds > 0)) usageError("--limits takes waits longer than 0 s");
        waits.emplace_back(static_cast<std::int64_t>(seconds * 1000));
        start = end + 1;
    }
    if (waits.size() != 4) usageError("--limits takes PROBE,OFFER,BLOCK,CLOSE");
    return transfer::SendLimits{waits[0], waits[1], waits[2], waits[3]};
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(key + " needs a value");
            return argv[++i];
        };
        if (key == "--peer")
            options.peer = value();
        else if (key == "--send")
            options.send = value();
        else if (key == "--send-list")
            options.sendList = value();
        else if (key == "--drop")
            options.drop.push_back(value());
        else if (key == "--save-dir")
            options.saveDir = value();
        else if (key == "--decline")
            options.decline = true;
        else if (key == "--decline-matching")
            options.declineMatching = value();
        else if (key == "--receives")
            options.receives = std::stoi(value());
        else if (key == "--stay")
            options.stay = true;
        else if (key == "--timeout")
            options.timeoutSeconds = std::stoi(value());
        else if (key == "--save-delay")
            options.saveDelaySeconds = std::stod(value());
        else if (key == "--quiet-progress")
            options.quietProgress = true;
        else if (key == "--classic")
            options.classic = true;
        else if (key == "--limits")
            options.limits = parseLimits(value());
        else if (key == "--discovery")
            options.discovery = true;
        else if (key == "--setting") {
            const std::string setting = value();
            const auto equals = setting.find('=');
            if (equals == std::string::npos) usageError("--setting takes KEY=VALUE");
            options.settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
        } else if (key == "--choose")
            options.choose = value();
        else
            usageError("unknown option " + key);
    }
    if ((options.send ? 1 : 0) + (options.sendList ? 1 : 0) + (options.drop.empty() ? 0 : 1) > 1)
        usageError("--send, --send-list and --drop exclude each other");
    return options;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Seconds on the monotonic clock, which every process of the machine reads alike.
std::string monotonicNow() {
    const std::chrono::duration<double> now = std::chrono::steady_clock::now().time_since_epoch();
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", now.count());
    return text;
}

void printUsage(const char* label = "RUSAGE") {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    char line[128];
    std::snprintf(line, sizeof line, "%s %.3f %.3f %ld", label, seconds(usage.ru_utime), seconds(usage.ru_stime),
                  usage.ru_maxrss);
    say(line);
}

bool isProgressTitle(const QString& title) {
    return title.startsWith(QStringLiteral("接收資料:")) || title.startsWith(QStringLiteral("傳送資料:"));
}

bool declines(const Options& options, const QString& suggestedName) {
    if (options.decline) return true;
    return options.declineMatching && suggestedName.contains(QString::fromStdString(*options.declineMatching));
}

// Answers whatever modal dialog the program shows; the open dialog with
// fileToSend.
void answerDialogs(const Options& options, const std::string& fileToSend) {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        // The save dialog asks before it replaces a file: the driver does.
        if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
            say("REPLACE " + box->text().toStdString());
            yes->click();
            return;
        }
        say("ERROR " + box->text().toStdString());
        box->accept();
        return;
    }
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    // A dialog whose accept is on its way is not answered twice.
    static bool acceptOnItsWay = false;
    if (dialog == nullptr || acceptOnItsWay) return;
    auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QString path;
    if (dialog->fileMode() == QFileDialog::Directory) {
        // The folder a set of files goes into (fast mode).
        if (options.decline) {
            say("DECLINE " + dialog->windowTitle().toStdString());
        } else {
            path = QString::fromStdString(options.saveDir);
            say("SAVE " + path.toStdString());
        }
    } else if (dialog->acceptMode() == QFileDialog::AcceptOpen) {
        path = QString::fromStdString(fileToSend);
    } else if (nameBox != nullptr) {
        if (declines(options, nameBox->text())) {
            say("DECLINE " + nameBox->text().toStdString());
        } else {
            path = QString::fromStdString(options.saveDir) + "/" + nameBox->text();
            say("SAVE " + path.toStdString());
        }
    }
    if (path.isEmpty() || nameBox == nullptr) {
        dialog->reject();
        return;
    }
    // Files selected in the list count before the typed name. The dialog keeps
    // the selection of its last use and drops it on typing only while the name
    // box has the focus, which it need not have here.
    if (auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"))) list->clearSelection();
    // Typed as a user does, into the box with the focus: Qt's dialog rewrites a
    // box without it from the entries the names select.
    QApplication::setActiveWindow(dialog);
    nameBox->setFocus();
    nameBox->setText(path);
    // Queued: a question the dialog asks (replace a file?) is then answered
    // by a later look, not waited for inside this one.
    acceptOnItsWay = true;
    QTimer::singleShot(0, qApp, [target = QPointer<QFileDialog>(dialog)] {
        acceptOnItsWay = false;
        if (target) static_cast<QDialog*>(target.data())->accept();
    });
}

// Runs an action in the event loop when a signal arrives. The handler only
// writes to a pipe and the event loop reads it, as a signal handler may do
// nothing more.
class SignalWatch {
public:
    SignalWatch(int signal, std::function<void()> action) : signal_(signal), action_(std::move(action)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) usageError("no pipe for a signal");
        readEnd_.reset(ends[0]);
        writeEnd_.reset(ends[1]);
        writeEnds[signal] = ends[1];
        struct sigaction handler {};
        handler.sa_handler = [](int number) {
            const char byte = 0;
            (void)!::write(writeEnds[number], &byte, 1);
        };
        ::sigemptyset(&handler.sa_mask);
        ::sigaction(signal, &handler, nullptr);
        notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            char bytes[16];
            while (::read(readEnd_.get(), bytes, sizeof bytes) > 0) {
            }
            action_();
        });
    }
    ~SignalWatch() {
        ::signal(signal_, SIG_IGN);  // the process is ending: a late signal changes nothing
        writeEnds[signal_] = -1;
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    static inline volatile sig_atomic_t writeEnds[NSIG] = {};
    int signal_;
    std::function<void()> action_;
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Runs the dialog answers every few milliseconds while a modal dialog is
// shown, and not at all otherwise. A save dialog is answered only once it has
// been shown for the save delay.
class DialogWatch : public QObject {
public:
    DialogWatch(const Options& options, std::function<void()> answer)
        : saveDelayMs_(static_cast<qint64>(options.saveDelaySeconds * 1000)), answer_(std::move(answer)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        QApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<QDialog*>(watched) != nullptr) timer_.start(5);
        return false;
    }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            timer_.stop();
            return;
        }
        if (modal != shown_) {
            shown_ = modal;
            shownFor_.start();
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog != nullptr && dialog->acceptMode() == QFileDialog::AcceptSave && shownFor_.elapsed() < saveDelayMs_)
            return;
        answer_();
    }

    qint64 saveDelayMs_;
    std::function<void()> answer_;
    QTimer timer_;
    QPointer<QWidget> shown_;
    QElapsedTimer shownFor_;
};

// Prints "SHOWN <seconds since the epoch>" when the window is first painted.
class ShownWatch : public QObject {
public:
    explicit ShownWatch(QWidget& window) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !said_) {
            said_ = true;
            const std::chrono::duration<double> now = std::chrono::system_clock::now().time_since_epoch();
            char line[64];
            std::snprintf(line, sizeof line, "SHOWN %.6f", now.count());
            say(line);
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    bool said_ = false;
};

// Drops the paths on the window together and ends once the send they start
// is over: its final title is shown and no box is open.
void dropAndEnd(TForm1& form, const std::vector<std::string>& paths) {
    QList<QUrl> urls;
    for (const auto& path : paths) urls.append(QUrl::fromLocalFile(QString::fromStdString(path)));
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &drop);
    if (!drop.isAccepted()) {
        say("RESULT refused");
        QTimer::singleShot(0, qApp, [] { QApplication::exit(2); });
        return;
    }
    auto* watch = new QTimer(&form);
    watch->setInterval(50);
    QObject::connect(watch, &QTimer::timeout, [&form, watch] {
        const QString title = form.windowTitle();
        const bool ended = title == QStringLiteral("傳送完成!") || title.startsWith(QStringLiteral("傳送失敗!"));
        if (!ended || QApplication::activeModalWidget() != nullptr) return;
        watch->stop();
        say("RESULT " + title.toStdString());
        QApplication::exit(title == QStringLiteral("傳送完成!") ? 0 : 2);
    });
    watch->start();
}

// Sends files one after the other in this process, as their names arrive.
// A send runs nested event loops, in which more names may arrive; they queue
// and are sent after it.
class SendQueue {
public:
    SendQueue(TForm1& form, std::string& fileToSend) : form_(form), fileToSend_(fileToSend) {}

    // Sends one file; its end ends the sending.
    void sendOnly(const std::string& path) {
        add(path);
        endList();
    }

    // Reads the whole list now; its end ends the sending.
    void readFile(const std::string& path) {
        std::ifstream list(path);
        if (!list) usageError("cannot read " + path);
        for (std::string line; std::getline(list, line);) add(line);
        endList();
    }

    // Reads the list from a descriptor as lines arrive, up to its end.
    void follow(int fd) {
        notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, fd] { readAvailable(fd); });
    }

private:
    void endList() {
        listEnded_ = true;
        QTimer::singleShot(0, &form_, [this] { sendWaiting(); });
    }

    void readAvailable(int fd) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) return;
        if (n == 0) {
            notifier_->setEnabled(false);
            add(std::exchange(partial_, {}));  // a last line without a line end
            endList();
            return;
        }
        partial_.append(chunk, static_cast<std::size_t>(n));
        for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            add(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        sendWaiting();
    }

    void add(const std::string& line) {
        if (!line.empty()) waiting_.push_back(line);
    }

    void sendWaiting() {
        if (sending_) return;  // the running loop below picks new names up
        sending_ = true;
        while (!waiting_.empty()) {
            fileToSend_ = waiting_.front();
            waiting_.pop_front();
            allCompleted_ = sendOne() && allCompleted_;
        }
        sending_ = false;
        if (listEnded_) QApplication::exit(allCompleted_ ? 0 : 2);
    }

    bool sendOne() {
        say("SEND " + fileToSend_);
        const auto start = std::chrono::steady_clock::now();
        form_.Button1->click();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        char line[64];
        std::snprintf(line, sizeof line, "ELAPSED %.3f", elapsed.count());
        say(line);
        const std::string result = form_.windowTitle().toStdString();
        say("RESULT " + result);
        return result == "傳送完成!";
    }

    TForm1& form_;
    std::string& fileToSend_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::deque<std::string> waiting_;
    std::string partial_;
    bool listEnded_ = false;
    bool sending_ = false;
    bool allCompleted_ = true;
};

}  // namespace

// The IP box's list and tooltip as a user meets them.
class FoundWatch {
public:
    FoundWatch(TForm1& form, std::optional<std::string> choose, std::function<void()> chosen)
        : form_(form), choose_(std::move(choose)), chosen_(std::move(chosen)) {
        QAbstractItemModel* model = form.Edit1->completer()->model();
        QObject::connect(model, &QAbstractItemModel::modelReset, &form, [this] { changed(); });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &form, [this] { changed(); });
        // The tooltip's note follows the discovery's state, which the list
        // does not always show: looked at now and then, as a user hovers.
        tip_.setInterval(500);
        QObject::connect(&tip_, &QTimer::timeout, &form, [this] { showTip(); });
        tip_.start();
        say("LOOKING " + monotonicNow());
        changed();
    }

private:
    void changed() {
        const QAbstractItemModel* model = form_.Edit1->completer()->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            const std::string line =
                index.data().toString().toStdString() + "\t" + index.data(Qt::UserRole + 1).toString().toStdString();
            if (seen_.insert(line).second) say("FOUND " + monotonicNow() + " " + line);
        }
        showTip();
        if (choose_) QTimer::singleShot(0, &form_, [this] { tryChoosing(); });
    }

    void showTip() {
        QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), form_.Edit1->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(form_.Edit1, &event);
        QToolTip::hideText();
        const std::string tip = form_.Edit1->toolTip().toStdString();
        if (tip != lastTip_) say("TIP " + QString::fromStdString(tip).replace('\n', " | ").toStdString());
        lastTip_ = tip;
    }

    // As a user: Down opens the list, Down moves to the entry, Return picks it.
    void tryChoosing() {
        if (!choose_) return;
        const QString wanted = QString::fromStdString(*choose_) + QStringLiteral(" (");
        QCompleter* completer = form_.Edit1->completer();
        const QAbstractItemModel* model = completer->model();
        int row = 0;
        while (row < model->rowCount() && !model->index(row, 0).data().toString().startsWith(wanted)) ++row;
        if (row == model->rowCount()) return;
        choose_.reset();
        // The box takes what the list fills in only while it has the focus.
        form_.activateWindow();
        for (int wait = 0; wait < 250 && !form_.isActiveWindow(); ++wait)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        form_.Edit1->setFocus();
        press(form_.Edit1, Qt::Key_Down);
        QAbstractItemView* list = completer->popup();
        for (int step = 0; step < 2 * model->rowCount() + 2; ++step) {
            if (list->currentIndex().data().toString().startsWith(wanted)) break;
            press(list, Qt::Key_Down);
        }
        press(list, Qt::Key_Return);
        say("CHOSEN " + form_.Edit1->text().toStdString());
        chosen_();
    }

    static void press(QWidget* widget, Qt::Key key) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &up);
    }

    TForm1& form_;
    std::optional<std::string> choose_;
    std::function<void()> chosen_;
    std::set<std::string> seen_;
    std::string lastTip_;
    QTimer tip_;
};

// Writes the --setting values into the window's settings file.
void writeSettings(const Options& options) {
    if (options.settings.empty()) return;
    QSettings settings(app::settingsFilePath(), QSettings::IniFormat);
    for (const auto& [key, value] : options.settings)
        settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    settings.sync();
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The hosts the window keeps go to a scratch folder, not the user's
    // settings; its key stays the user's, which the command line of the same
    // user shares, as on one computer.
    const std::filesystem::path keyFolder = platform::tls::Identity::defaultFolder();
    const QTemporaryDir settingsFolder;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsFolder.path()));
    const Options options = parse(argc, argv);
    // SIGTERM ends any mode normally; SIGUSR1 prints the usage so far.
    const SignalWatch termination(SIGTERM, [] {
        say("STOPPED");
        QApplication::exit(0);
    });
    const SignalWatch usage(SIGUSR1, [] { printUsage("USAGE"); });

    EndpointSettings endpoint;
    endpoint.fastMode = !options.classic;
    endpoint.sendLimits = options.limits;
    endpoint.identityFolder = keyFolder;
    writeSettings(options);
    if (options.discovery) endpoint.discovery = app::discoverySettings();
    TForm1 form(endpoint);
    form.Edit1->setText(QString::fromStdString(options.peer));
    int completedReceptions = 0;
    QObject::connect(&form, &QWidget::windowTitleChanged, [&](const QString& title) {
        if (!options.quietProgress || !isProgressTitle(title)) {
            say("TITLE " + title.toStdString());
            say("AT " + monotonicNow() + " " + title.toStdString());
        }
        if (title == QStringLiteral("接收完成!") && !options.sends() && !options.stay &&
            ++completedReceptions >= options.receives)
            QTimer::singleShot(0, &application, [] { QApplication::exit(0); });
    });
    // Each datagram's arrival is noted before the window handles it, so that
    // a test can time a wait from the reply that preceded it.
    if (!options.quietProgress)
        form.NMUDP1->setOnDataReceived([&form](int numberBytes, const std::string& fromIP, int port) {
            say("RECEIVED " + monotonicNow() + " " + std::to_string(numberBytes));
            form.NMUDP1DataReceived(numberBytes, fromIP, port);
        });
    std::string fileToSend = options.send.value_or("");
    DialogWatch dialogs(options, [&] { answerDialogs(options, fileToSend); });
    ShownWatch shown(form);
    QTimer::singleShot(options.timeoutSeconds * 1000, &application, [] {
        say("RESULT timeout");
        QApplication::exit(3);
    });

    form.show();
    say("READY");
    printUsage("USAGE");
    SendQueue queue(form, fileToSend);
    std::optional<FoundWatch> found;
    if (options.discovery)
        found.emplace(form, options.choose, [&] {
            if (options.send) queue.sendOnly(*options.send);
        });
    if (options.send && !(options.discovery && options.choose))  // else sent once the copy is chosen
        queue.sendOnly(*options.send);
    else if (options.sendList == "-")
        queue.follow(STDIN_FILENO);
    else if (options.sendList)
        queue.readFile(*options.sendList);
    else if (!options.drop.empty())
        dropAndEnd(form, options.drop);
    const int code = QApplication::exec();
    printUsage();
    return code;
}
