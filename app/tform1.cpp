#include "app/tform1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>

#include <cstring>
#include <utility>

#include "app/desktop_notifications.h"
#include "app/file_dialogs.h"
#include "app/file_drop.h"
#include "app/local_addresses.h"
#include "app/recent_hosts.h"
#include "app/send_summary.h"
#include "app/texts.h"
#include "platform/texts.h"
#include "transfer/texts.h"

namespace {

constexpr QPoint kDesignedPosition{63, 87};
constexpr QSize kDesignedOuterSize{544, 119};
// How often an open reception looks whether its peer went quiet.
constexpr std::chrono::milliseconds kStallCheck{1000};
// The designed Ming-style face, then installed ones that look the same.
QFont designedFont() {
    QFont font;
    font.setFamilies({QStringLiteral("細明體"), QStringLiteral("PMingLiU"), QStringLiteral("MingLiU"),
                      QStringLiteral("AR PL UMing TW"), QStringLiteral("AR PL Mingti2L Big5"),
                      QStringLiteral("AR PL New Sung")});
    font.setPixelSize(12);
    return font;
}

}  // namespace

TForm1::TForm1(EndpointSettings settings)
    : QWidget(nullptr),
      pump_([this](const std::string& text) { errorBox_.show(text); }),
      errorBox_(this),
      launcher_(QDBusConnection::sessionBus()) {
    setWindowTitle(QString::fromUtf8(transfer::texts::kProgramTitle));
    setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
    setFont(designedFont());
    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);
    setAutoFillBackground(true);

    createControls();
    NetworkCopy::Settings copySettings{.localPort = settings.LocalPort,
                                       .remotePort = settings.RemotePort,
                                       .resolveHostName = settings.resolveHostName,
                                       .decimalSeparator = QLocale().decimalPoint().toStdString(),
                                       .clock = settings.clock ? *settings.clock : transfer::steadyClock()};
    copySettings.fastMode = settings.fastMode;
    copySettings.sendLimits = settings.sendLimits;
    copySettings.identityFolder = settings.identityFolder;
    copySettings.trust = &peerQuestions_;
    copySettings.discovery = settings.discovery;
    copy_ = std::make_unique<NetworkCopy>(pump_, static_cast<transfer::WindowOps&>(*this), copySettings,
                                          transfer::RunningCopy::Receiving{admission_, *this});
    NMUDP1 = &copy_->endpoint();
    NMUDP1->setOnDataReceived([this](int numberBytes, const std::string& fromIP, int port) {
        NMUDP1DataReceived(numberBytes, fromIP, port);
    });
    createDialogs();

    titleFrame_.setInterval(EventPump::kFrame);  // no more progress than a user can see
    connect(&titleFrame_, &QTimer::timeout, this, [this] { titleFrameEnded(); });
    createDesktopIntegration();
    stallCheck_.setInterval(kStallCheck);
    connect(&stallCheck_, &QTimer::timeout, this, [this] {
        if (!copy_->core().sending()) copy_->core().checkStalled();  // a send's texts have the title meanwhile
    });

    move(kDesignedPosition);
    resize(kDesignedOuterSize);
}

TForm1::~TForm1() = default;

void TForm1::createControls() {
    Label1 = new QLabel(QString::fromUtf8(app::texts::kIpLabel), this);
    // Like a label that sizes itself to its text: never narrower than designed,
    // and wide enough that the fallback font does not cut the text.
    Label1->setGeometry(10, 10, 71, 15);
    Label1->resize(Label1->size().expandedTo(Label1->sizeHint()));

    Button1 = new QPushButton(QString::fromUtf8(app::texts::kSendButton), this);
    Button1->setGeometry(110, 40, 94, 31);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

    Edit1 = new QLineEdit(QStringLiteral("127.0.0.1"), this);
    Edit1->setGeometry(110, 10, 151, 23);
    connect(Edit1, &QLineEdit::textChanged, this, [this](const QString& text) { Edit1Change(text); });

    // The send button comes first in tab order and has the focus at start.
    setTabOrder(Button1, Edit1);
    Button1->setFocus();
}

void TForm1::createDialogs() {
    OpenDialog1 = new OpenFilesDialog(this);
    SaveDialog1 = makeFileDialog(this, QFileDialog::AcceptSave);
}

void TForm1::Button1Click() {
    if (copy_->core().sending()) {
        QApplication::beep();  // one send at a time
        return;
    }
    pump_.dispatch([this] {
        const transfer::SendOutcome outcome = copy_->core().send();
        sendEnded(outcome);
        // A set that did not go whole is told with its failure, if any.
        if (tellWhatWasNotSent(outcome)) return;
        // A failure of the program is shown in the error box.
        if (outcome.error) std::rethrow_exception(outcome.error);
    });
    // A close asked for during the send takes effect now that it has ended.
    if (closeRequested_) close();
}

void TForm1::Edit1Change(const QString& text) { NMUDP1->RemoteHost = text.toStdString(); }

void TForm1::NMUDP1DataReceived(int numberBytes, const std::string& fromIP, int port) {
    copy_->dataReceived(numberBytes, fromIP, port);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    // The frame is known once the window is on the screen.
    QTimer::singleShot(0, this, [this] {
        fitOuterSize();
        reportBindFailure();
        reportRefusedKeyFile();
    });
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (copy_->core().sending()) {
        // The send runs to its end; the window closes then.
        closeRequested_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

// A key file that is damaged or not this user's is kept as it is; the user
// learns why the fast mode is off for this run.
void TForm1::reportRefusedKeyFile() {
    if (!copy_->secureError().empty()) errorBox_.show(copy_->secureError() + app::texts::kFastModeOff);
}

// The design gives the outer size, frame included.
void TForm1::fitOuterSize() {
    const QSize frameExtra = frameGeometry().size() - geometry().size();
    if (!frameExtra.isEmpty()) resize(kDesignedOuterSize - frameExtra);
}

// Without the port, no datagram reaches this copy: it cannot receive, and its
// sends fail for lack of replies. The user is told once why.
void TForm1::reportBindFailure() {
    const int error = NMUDP1->bindError();
    if (error == 0) return;
    errorBox_.show(platform::texts::portUnavailable(NMUDP1->LocalPort(), error) + app::texts::kWithoutThePort);
}

// A title change costs the window system a round of work (on X11 a property
// change, and a redraw of the frame by the window manager), so per-block
// progress goes to it at display rate: the first progress after a quiet frame
// is shown at once, later ones in the same frame wait for its end, and only
// the latest is shown then; the texts of the others are never made. Each
// title shown is the exact text of its block's progress. Changes of
// state are shown at once and replace any waiting progress, so the final text
// is always the one shown.
void TForm1::setStatusText(const std::string& text) {
    progressWaiting_ = false;
    setWindowTitle(QString::fromStdString(text));
    setAccessibleDescription(windowTitle());  // read out by assistive technology
}

void TForm1::setProgress(const transfer::Progress& progress) {
    latestProgress_ = progress;
    progressWaiting_ = true;
    if (titleFrame_.isActive()) return;
    showLatestProgress();
    titleFrame_.start();
}

void TForm1::showLatestProgress() {
    progressWaiting_ = false;
    setWindowTitle(QString::fromStdString(latestProgress_.text()));
    setAccessibleDescription(windowTitle());
    launcher_.show(latestProgress_.fraction());
}

void TForm1::titleFrameEnded() {
    if (progressWaiting_)
        showLatestProgress();
    else
        titleFrame_.stop();
}

std::string TForm1::ipText() const { return Edit1->text().toStdString(); }

std::optional<std::filesystem::path> TForm1::chooseFileToSend(const std::string& title) {
    const auto paths = runOpenFilesDialog(pump_, *OpenDialog1, title, lastFileToSend_);
    if (paths.empty()) return std::nullopt;
    lastFileToSend_ = QString::fromStdString(paths.front().string());
    return paths.front();
}

std::optional<transfer::FileSet> TForm1::chooseFilesToSend(const std::string& title) {
    std::vector<std::filesystem::path> paths;
    if (droppedPaths_) {
        const QStringList dropped = *std::exchange(droppedPaths_, std::nullopt);
        for (const QString& path : dropped) paths.emplace_back(path.toStdString());
    } else {
        paths = runOpenFilesDialog(pump_, *OpenDialog1, title, lastFileToSend_);
    }
    if (paths.empty()) return std::nullopt;
    lastFileToSend_ = QString::fromStdString(paths.front().string());
    lastSet_ = filesFromPaths(paths);
    return lastSet_;
}

transfer::FileSet TForm1::filesFromPaths(const std::vector<std::filesystem::path>& paths) {
    std::error_code error;
    if (paths.size() == 1 && !std::filesystem::is_directory(paths.front(), error))
        return transfer::singleFile(paths.front());
    transfer::FileSet set = transfer::collectFiles(paths);
    if (set.files.empty()) throw transfer::Exception(send_summary::nothingToSend(set.skipped));
    return set;
}

template <class Choose>
auto TForm1::showChoice(QDialog& dialog, Choose&& choose) {
    QDialog* const outer = std::exchange(choiceShown_, &dialog);
    const auto restored = qScopeGuard([&] { choiceShown_ = outer; });
    return std::forward<Choose>(choose)();
}

// A user busy elsewhere is told of an offer.
std::optional<std::filesystem::path> TForm1::chooseSaveLocation(const std::string& title,
                                                                const std::string& suggestedName) {
    if (!isActiveWindow()) {
        QApplication::alert(this);
        const qint64 size = arrivingOffer_ ? arrivingOffer_->size : 0;
        notifications_->showOffer(QString::fromStdString(suggestedName), size);
    }
    const auto answered = qScopeGuard([this] { offerAnswered(); });  // also when the dialog ends by an error
    stallCheck_.start();
    const auto checked = qScopeGuard([this] {
        if (!copy_->core().receiving()) stallCheck_.stop();
    });
    return showChoice(*SaveDialog1, [&] { return runSaveDialog(pump_, *SaveDialog1, title, suggestedName); });
}

// The caption names the set, its count, size and sender: "選擇存放資料夾:相片(20
// 個檔案,35.2 MiB),來自 192.168.1.5". A user busy elsewhere is told, as for one file.
std::optional<std::filesystem::path> TForm1::chooseSaveFolder(const std::string& /*title*/,
                                                              const std::string& summary) {
    if (!isActiveWindow()) {
        QApplication::alert(this);
        const qint64 size = arrivingOffer_ ? arrivingOffer_->size : 0;
        notifications_->showOffer(QString::fromStdString(arrivingOffer_ ? arrivingOffer_->name : summary), size);
    }
    const auto answered = qScopeGuard([this] { offerAnswered(); });
    if (folderDialog_ == nullptr) folderDialog_ = makeFolderDialog(this);
    return showChoice(*folderDialog_, [&] {
        return runFolderDialog(pump_, *folderDialog_, app::texts::kChooseFolderCaption + summary);
    });
}

// Lists a few of the files; "不取代" (the default, so that Enter alone
// destroys nothing) declines the whole set.
bool TForm1::confirmReplace(const std::vector<std::string>& existing) {
    constexpr std::size_t kNamesShown = 5;
    QString names;
    for (std::size_t i = 0; i < existing.size() && i < kNamesShown; ++i)
        names += QStringLiteral("\n") + QString::fromStdString(existing[i]);
    if (existing.size() > kNamesShown) names += QString::fromUtf8(app::texts::kMoreFiles).arg(existing.size());
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(app::texts::kReplaceCaption),
                    QString::fromUtf8(app::texts::kReplaceQuestion) + names, QMessageBox::Yes | QMessageBox::No, this);
    box.button(QMessageBox::Yes)->setText(QString::fromUtf8(app::texts::kReplace));
    box.button(QMessageBox::No)->setText(QString::fromUtf8(app::texts::kKeep));
    box.setDefaultButton(QMessageBox::No);
    return showChoice(
        box, [&] { return pump_.runNested([&] { return box.exec(); }, [&] { box.reject(); }) == QMessageBox::Yes; });
}

// The dialog closes as if cancelled; the transfer side that asked tells why.
void TForm1::endChoice() {
    if (choiceShown_ != nullptr) choiceShown_->reject();
}

void TForm1::waitForEvents(std::chrono::nanoseconds maxWait) { pump_.waitForEvents(maxWait); }

void TForm1::createDesktopIntegration() {
    auto* addressesTip = new LocalAddressesTip(this);
    addressesTip->watch(Label1);
    addressesTip->watch(Edit1);

    recentHosts_ = new RecentHosts(*Edit1);
    startDiscovery(*addressesTip);

    auto* drop = new FileDrop(
        this, [this] { return !copy_->core().sending() && QApplication::activeModalWidget() == nullptr; },
        [this](const QStringList& paths) { sendDroppedPaths(paths); });
    drop->watch(this);
    drop->watch(Edit1);

    notifications_ = new DesktopNotifications(
        QDBusConnection::sessionBus(), [this] { raiseForOffer(); }, this);

    Label1->setBuddy(Edit1);
    setAccessibleName(QString::fromUtf8(transfer::texts::kProgramTitle));
    setAccessibleDescription(windowTitle());
    Edit1->setAccessibleName(QString::fromUtf8(app::texts::kIpLabel));
    Edit1->setAccessibleDescription(QString::fromUtf8(app::texts::kIpBoxDescription));
    Button1->setAccessibleName(QString::fromUtf8(app::texts::kSendButton));
    Button1->setAccessibleDescription(QString::fromUtf8(app::texts::kSendButtonDescription));
}

// Browsing starts with the window; opening the list looks again. What is
// found only fills the list: the window's controls and texts stay as they are.
void TForm1::startDiscovery(LocalAddressesTip& addressesTip) {
    platform::discovery::CopyDiscovery* discovery = copy_->discovery();
    if (discovery == nullptr) return;  // turned off by the user: nothing to tell
    addressesTip.setNote([discovery] { return QString::fromStdString(discovery->problemText()); });
    discovery->setChangeHandler(
        [this, discovery] { pump_.dispatch([this, discovery] { recentHosts_->setFound(discovery->peers()); }); });
    recentHosts_->setListOpened([this, discovery] { pump_.dispatch([discovery] { discovery->startBrowsing(); }); });
    discovery->startBrowsing();
}

void TForm1::offerArrived(const transfer::OfferArrival& offer) { arrivingOffer_ = offer; }

// An offer whose sender left before it was answered is over: its
// notification goes, and a user busy elsewhere is told why, as of a
// transfer's end.
void TForm1::offerDeclined(const transfer::OfferArrival&, transfer::DeclineReason reason, const transfer::Admission&) {
    if (reason != transfer::DeclineReason::SenderLeft) return;
    offerAnswered();
    transferEnded(QString::fromUtf8(transfer::texts::kReceiveFailed) + QString::fromUtf8(transfer::texts::kSenderLeft));
}

// While a reception is open, its title tells when the peer has gone quiet.
void TForm1::savingTo(const transfer::Reception&) { stallCheck_.start(); }

// Every end of a reception ends its progress and is told: a completed one
// by its title (with the note when the sizes differ), an unfinished one
// (cut off by a new offer, a failed write) as unfinished.
void TForm1::completed(const transfer::Reception& reception) {
    if (!reception.moreInSet) receptionEnded(windowTitle());
}

void TForm1::unfinished(const transfer::Reception&, transfer::UnfinishedReason) {
    receptionEnded(QString::fromUtf8(app::texts::kReceptionCut));
}

void TForm1::receptionEnded(const QString& outcome) {
    stallCheck_.stop();
    transferEnded(outcome);
}

void TForm1::sendEnded(const transfer::SendOutcome& outcome) {
    if (outcome.completed()) recentHosts_->remember(QString::fromStdString(outcome.host));
    // A file that could not be opened ends before any title: the error box tells.
    const bool titled = outcome.completed() || outcome.step != transfer::SendStep::None;
    if (!titled) return;
    // The title stays as it is; the mode and what was resumed are told beside it.
    QString told = windowTitle();
    if (const std::string note = send_summary::modeNote(outcome); !note.empty())
        told += QStringLiteral(" ") + QString::fromStdString(note);
    setAccessibleDescription(told);
    transferEnded(told);
}

// The end of a transfer ends its taskbar progress and is told, with the text
// that says how it ended, to a user who is busy elsewhere.
void TForm1::transferEnded(const QString& outcome) {
    launcher_.hide();
    if (isActiveWindow()) return;
    QApplication::alert(this);
    notifications_->showOutcome(outcome);
}

void TForm1::offerAnswered() { notifications_->withdrawOffer(); }

// The offer's notification was clicked: the save dialog comes to the front.
void TForm1::raiseForOffer() {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    if (QWidget* dialog = QApplication::activeModalWidget()) {
        dialog->raise();
        dialog->activateWindow();
    }
}

// As if chosen in the open dialog: the same send, titles and failures.
void TForm1::sendDroppedPaths(const QStringList& paths) {
    if (copy_->core().sending()) {
        QApplication::beep();
        return;
    }
    droppedPaths_ = paths;
    Button1Click();
    droppedPaths_.reset();
}

bool TForm1::tellWhatWasNotSent(const transfer::SendOutcome& outcome) {
    const bool severalChosen = lastSet_.files.size() > 1 || !lastSet_.skipped.empty();
    if (!outcome.started() || !severalChosen) return false;
    const bool allSent = outcome.completed() && outcome.filesSent >= lastSet_.files.size();
    if (allSent && lastSet_.skipped.empty()) return false;
    // Everything there was to send went: only a note of what was skipped. A
    // set of which some files went is a warning; one of which none went, an
    // error.
    const auto icon = allSent                 ? QMessageBox::Information
                      : outcome.filesSent > 0 ? QMessageBox::Warning
                                              : QMessageBox::Critical;
    errorBox_.show(send_summary::whatWasNotSent(lastSet_, outcome), icon);
    return true;
}
