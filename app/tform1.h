// The program's only window: the IP box, the send button, and the title bar as
// the status line. Its handlers forward to the transfer sides.
#pragma once

#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/error_box.h"
#include "app/launcher_progress.h"
#include "app/peer_questions.h"
#include "platform/event_pump.h"
#include "platform/tnmudp.h"
#include "platform/network_copy.h"
#include "transfer/events.h"
#include "transfer/file_set.h"
#include "transfer/window_ops.h"
#include "transfer/wire.h"

class DesktopNotifications;
class LocalAddressesTip;
class OpenFilesDialog;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class RecentHosts;

// Where the endpoint listens and sends; tests use free ports.
struct EndpointSettings {
    int LocalPort = transfer::wire::kPort;
    int RemotePort = transfer::wire::kPort;
    HostNameLookups::Resolver resolveHostName = HostNameLookups::systemResolver;
    bool fastMode = true;  // see NetworkCopy::Settings
    transfer::SendLimits sendLimits{};
    // The key and pinned peers' folder (see NetworkCopy::Settings).
    std::optional<std::filesystem::path> identityFolder{};
    // The copy's clock (see NetworkCopy::Settings); nothing: the steady clock.
    transfer::Clock* clock = nullptr;
    // Finding other copies (off unless the program's settings turn it on:
    // app::discoverySettings()).
    NetworkCopy::DiscoverySettings discovery{};
};

class TForm1 final : public QWidget, private transfer::WindowOps, private transfer::ReceptionEvents {
    // Declared first, so that it is made before the endpoint, which registers
    // with it, and goes after it.
    EventPump pump_;

public:
    // Raises UDPSockError when the endpoint's socket cannot be created.
    explicit TForm1(EndpointSettings settings = {});
    ~TForm1() override;

    void Button1Click();
    void Edit1Change(const QString& text);
    void NMUDP1DataReceived(int numberBytes, const std::string& fromIP, int port);

    QLabel* Label1 = nullptr;
    QPushButton* Button1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    OpenFilesDialog* OpenDialog1 = nullptr;
    QFileDialog* SaveDialog1 = nullptr;
    TNMUDP* NMUDP1 = nullptr;  // the copy's endpoint

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The window's operations for the transfer sides.
    void setStatusText(const std::string& text) override;
    void setProgress(const transfer::Progress& progress) override;
    std::string ipText() const override;
    std::optional<std::filesystem::path> chooseFileToSend(const std::string& title) override;
    std::optional<transfer::FileSet> chooseFilesToSend(const std::string& title) override;
    std::optional<std::filesystem::path> chooseSaveLocation(const std::string& title,
                                                            const std::string& suggestedName) override;
    void waitForEvents(std::chrono::nanoseconds maxWait) override;
    // A set of files (fast mode): the folder they go into, and whether files
    // there may be replaced.
    std::optional<std::filesystem::path> chooseSaveFolder(const std::string& title,
                                                          const std::string& summary) override;
    bool confirmReplace(const std::vector<std::string>& existing) override;
    void endChoice() override;
    // Runs `choose`, which shows `dialog`, as the choice endChoice ends.
    template <class Choose>
    auto showChoice(QDialog& dialog, Choose&& choose);

    // What happens to offers and receptions.
    void offerArrived(const transfer::OfferArrival& offer) override;
    void offerDeclined(const transfer::OfferArrival& offer, transfer::DeclineReason reason,
                       const transfer::Admission& admission) override;
    void savingTo(const transfer::Reception& reception) override;
    void completed(const transfer::Reception& reception) override;
    void unfinished(const transfer::Reception& reception, transfer::UnfinishedReason why) override;

    void createControls();
    void createDialogs();
    void fitOuterSize();
    void reportBindFailure();
    void reportRefusedKeyFile();
    void showLatestProgress();
    void titleFrameEnded();
    // The desktop around the window: the user's language, addresses, drops,
    // notifications, taskbar progress and assistive technology.
    void createDesktopIntegration();
    // The copies found nearby in the IP box's list, and why none can be.
    void startDiscovery(LocalAddressesTip& addressesTip);
    void sendEnded(const transfer::SendOutcome& outcome);
    void receptionEnded(const QString& outcome);
    void transferEnded(const QString& outcome);
    void offerAnswered();
    void raiseForOffer();
    void sendDroppedPaths(const QStringList& paths);
    // The files of one send from the paths chosen or dropped: one file alone
    // exactly as always, otherwise collected into a set.
    transfer::FileSet filesFromPaths(const std::vector<std::filesystem::path>& paths);
    // Tells the user what a send of several files (or of a folder) did not
    // send and what it skipped, with the program's failure if there was one;
    // false when there is nothing to tell.
    bool tellWhatWasNotSent(const transfer::SendOutcome& outcome);

    // One save dialog at a time: an offer that comes while one is shown is
    // declined at once.
    transfer::OneChoiceAtATime admission_;
    PeerQuestions peerQuestions_{pump_, *this};
    std::unique_ptr<NetworkCopy> copy_;
    // The offer whose save dialog is about to be shown, for its notification.
    std::optional<transfer::OfferArrival> arrivingOffer_;
    QString lastFileToSend_;  // the open dialog starts from the last choice
    // Progress reaches the title at most once per display frame; the latest
    // waits here until its frame ends, and its text is made when it is shown.
    QTimer titleFrame_;
    transfer::Progress latestProgress_;
    bool progressWaiting_ = false;
    bool shownOnce_ = false;
    ErrorBox errorBox_;  // for errors that reach the main loop
    // Runs while a reception is open, so that its title tells when the peer
    // has gone quiet, and while a classic offer's save dialog is shown, so
    // that it ends once its sender no longer waits.
    QTimer stallCheck_;
    QDialog* choiceShown_ = nullptr;  // the save, folder or replace dialog shown
    bool closeRequested_ = false;

    RecentHosts* recentHosts_ = nullptr;
    DesktopNotifications* notifications_ = nullptr;
    LauncherProgress launcher_;
    std::optional<QStringList> droppedPaths_;  // sent in place of the open dialog's choice
    transfer::FileSet lastSet_;                // the files of the latest send
    QFileDialog* folderDialog_ = nullptr;      // made at the first set received
};
