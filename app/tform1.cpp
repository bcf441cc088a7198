#include "app/tform1.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstring>

#include "transfer/texts.h"

namespace {

constexpr QPoint kDesignedPosition{63, 87};
constexpr QSize kDesignedOuterSize{544, 119};
// The file name given to a dialog is cut to this many characters.
constexpr int kMaxDialogFileName = 260;
// The designed Ming-style face, then installed ones that look the same.
QFont designedFont() {
    QFont font;
    font.setFamilies({QStringLiteral("細明體"), QStringLiteral("PMingLiU"), QStringLiteral("MingLiU"),
                      QStringLiteral("AR PL UMing TW"), QStringLiteral("AR PL Mingti2L Big5"),
                      QStringLiteral("AR PL New Sung")});
    font.setPixelSize(12);
    return font;
}

// A suggested file name as a plain name in the folder the save dialog shows.
// Qt's dialog reads a leading "~" as a home folder ("~user" as that user's)
// and text between double quotes as separate names; the name comes from the
// network, so those characters are replaced, visibly, before it is shown.
QString plainFileName(QString name) {
    name.replace(QLatin1Char('"'), QLatin1Char('_'));
    if (name.startsWith(QLatin1Char('~'))) name[0] = QLatin1Char('_');
    return name;
}

// Qt's dialog keeps the name typed and the file selected at its last use, and
// selectFile() leaves them when given no name: its own name box and file
// views are emptied.
void forgetLastChoice(QFileDialog& dialog) {
    if (auto* nameBox = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) nameBox->clear();
    for (const QString& name : {QStringLiteral("listView"), QStringLiteral("treeView")}) {
        auto* view = dialog.findChild<QAbstractItemView*>(name);
        if (view != nullptr && view->selectionModel() != nullptr) view->selectionModel()->clearSelection();
    }
}

// Makes `dialog` a copy of `model`'s settings: a nested use of a dialog that
// is already shown gets a dialog of its own.
void copyDialogSettings(const QFileDialog& model, QFileDialog& dialog) {
    dialog.setAcceptMode(model.acceptMode());
    dialog.setFileMode(model.fileMode());
    dialog.setOptions(model.options());
    dialog.setDirectory(model.directory());
}

}  // namespace

TForm1::TForm1(EndpointSettings settings)
    : QWidget(nullptr), pump_([this](const std::string& text) { showError(text); }) {
    setWindowTitle(QString::fromUtf8(transfer::texts::kProgramTitle));
    setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
    setFont(designedFont());
    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);
    setAutoFillBackground(true);

    createControls();
    NMUDP1 = std::make_unique<TNMUDP>(pump_, settings.LocalPort);
    NMUDP1->RemotePort = settings.RemotePort;
    NMUDP1->setOnDataReceived([this](int numberBytes, const std::string& fromIP, int port) {
        NMUDP1DataReceived(numberBytes, fromIP, port);
    });
    createDialogs();

    receiver_ = std::make_unique<transfer::ReceivingSide>(static_cast<transfer::WindowOps&>(*this), *NMUDP1, replies_);
    transfer::SendSettings sendSettings;
    sendSettings.remotePort = settings.RemotePort;
    sendSettings.decimalSeparator = QLocale().decimalPoint().toStdString();
    sender_ = std::make_unique<transfer::SendingSide>(static_cast<transfer::WindowOps&>(*this), *NMUDP1, replies_,
                                                      clock_, sendSettings);

    titleFrame_.setInterval(EventPump::kFrame);  // no more progress than a user can see
    connect(&titleFrame_, &QTimer::timeout, this, [this] { titleFrameEnded(); });

    move(kDesignedPosition);
    resize(kDesignedOuterSize);
}

TForm1::~TForm1() = default;

void TForm1::createControls() {
    Label1 = new QLabel(QStringLiteral("對方的電腦IP"), this);
    // Like a label that sizes itself to its text: never narrower than designed,
    // and wide enough that the fallback font does not cut the text.
    Label1->setGeometry(10, 10, 71, 15);
    Label1->resize(Label1->size().expandedTo(Label1->sizeHint()));

    Button1 = new QPushButton(QStringLiteral("傳送檔案"), this);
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
    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name of a file that does not exist is accepted; opening it fails.
    OpenDialog1->setFileMode(QFileDialog::AnyFile);

    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    // It asks before it replaces an existing file: the suggested name comes
    // from the network, and Enter alone must not destroy a file.
}

void TForm1::Button1Click() {
    if (sender_->sending()) {
        QApplication::beep();  // one send at a time
        return;
    }
    pump_.dispatch([this] { sender_->sendFile(); });
    // A close asked for during the send takes effect now that it has ended.
    if (closeRequested_) close();
}

void TForm1::Edit1Change(const QString& text) { NMUDP1->RemoteHost = text.toStdString(); }

void TForm1::NMUDP1DataReceived(int numberBytes, const std::string& fromIP, int port) {
    receiver_->dataReceived(numberBytes, fromIP, port);
}

void TForm1::showError(const std::string& text) {
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), QString::fromStdString(text),
                    QMessageBox::Ok, this);
    box.exec();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    // The frame is known once the window is on the screen.
    QTimer::singleShot(0, this, [this] {
        fitOuterSize();
        reportBindFailure();
    });
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (sender_->sending()) {
        // The send runs to its end; the window closes then.
        closeRequested_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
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
    showError("無法使用 UDP 連接埠 " + std::to_string(NMUDP1->LocalPort()) + "(" + std::strerror(error) +
              "),它已被另一個程式或本程式的另一份使用。本程式收不到任何檔案,傳送也會因收不到回覆而失敗。");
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
}

void TForm1::titleFrameEnded() {
    if (progressWaiting_)
        showLatestProgress();
    else
        titleFrame_.stop();
}

std::string TForm1::ipText() const { return Edit1->text().toStdString(); }

std::optional<std::filesystem::path> TForm1::chooseFileToSend(const std::string& title) {
    auto path = runFileDialog(*OpenDialog1, title, lastFileToSend_);
    if (path) lastFileToSend_ = QString::fromStdString(path->string());
    return path;
}

// The name box holds this offer's suggestion alone, empty when there is none:
// no path typed or file selected for an earlier offer can be confirmed for
// this one. (A dialog made anew for every offer would do the same, but each
// leaves memory behind in Qt.)
std::optional<std::filesystem::path> TForm1::chooseSaveLocation(const std::string& title,
                                                                const std::string& suggestedName) {
    if (!SaveDialog1->isVisible()) forgetLastChoice(*SaveDialog1);
    return runFileDialog(*SaveDialog1, title, plainFileName(QString::fromStdString(suggestedName)));
}

std::optional<std::filesystem::path> TForm1::runFileDialog(QFileDialog& dialog, const std::string& title,
                                                           const QString& fileName) {
    if (dialog.isVisible()) {
        // An offer that arrives while this dialog is shown gets one of its own.
        QFileDialog nested(this);
        copyDialogSettings(dialog, nested);
        return runFileDialog(nested, title, fileName);
    }
    dialog.setWindowTitle(QString::fromStdString(title));
    dialog.selectFile(fileName.left(kMaxDialogFileName));
    if (pump_.runNested([&] { return dialog.exec(); }, [&] { dialog.reject(); }) != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.first().toStdString());
}

void TForm1::waitForEvents(std::chrono::nanoseconds maxWait) { pump_.waitForEvents(maxWait); }
