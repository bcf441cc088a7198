// The program's only window: the IP box, the send button, and the title bar as
// the status line. Its handlers forward to the transfer sides.
#pragma once

#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>

#include "app/error_box.h"
#include "app/launcher_progress.h"
#include "platform/event_pump.h"
#include "platform/tnmudp.h"
#include "transfer/interfaces.h"
#include "transfer/receiving_side.h"
#include "transfer/sending_side.h"
#include "transfer/wire.h"

class DesktopNotifications;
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
};

class TForm1 final : public QWidget, private transfer::WindowOps {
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
    QFileDialog* OpenDialog1 = nullptr;
    QFileDialog* SaveDialog1 = nullptr;
    std::unique_ptr<TNMUDP> NMUDP1;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The window's operations for the transfer sides.
    void setStatusText(const std::string& text) override;
    void setProgress(const transfer::Progress& progress) override;
    std::string ipText() const override;
    std::optional<std::filesystem::path> chooseFileToSend(const std::string& title) override;
    std::optional<std::filesystem::path> chooseSaveLocation(const std::string& title,
                                                            const std::string& suggestedName) override;
    void waitForEvents(std::chrono::nanoseconds maxWait) override;

    void createControls();
    void createDialogs();
    void fitOuterSize();
    void reportBindFailure();
    void showLatestProgress();
    void titleFrameEnded();
    // The desktop around the window: the user's language, addresses, drops,
    // notifications, taskbar progress and assistive technology.
    void createDesktopIntegration();
    void statusShown(const QString& status);
    void followReception(const QString& outcome);
    void transferEnded(const QString& outcome);
    void offerArriving(const std::string& name);
    void offerAnswered();
    void raiseForOffer();
    void sendDroppedFile(const QString& path);

    transfer::Replies replies_;
    transfer::SteadyClock clock_;
    std::unique_ptr<transfer::ReceivingSide> receiver_;
    std::unique_ptr<transfer::SendingSide> sender_;
    QString lastFileToSend_;  // the open dialog starts from the last choice
    // Progress reaches the title at most once per display frame; the latest
    // waits here until its frame ends, and its text is made when it is shown.
    QTimer titleFrame_;
    transfer::Progress latestProgress_;
    bool progressWaiting_ = false;
    bool shownOnce_ = false;
    ErrorBox errorBox_;  // for errors that reach the main loop
    // Runs while a reception is open, so that its title tells when the peer
    // has gone quiet.
    QTimer stallCheck_;
    bool closeRequested_ = false;
    bool receptionOpen_ = false;  // as the receiving side last said

    RecentHosts* recentHosts_ = nullptr;
    DesktopNotifications* notifications_ = nullptr;
    LauncherProgress launcher_;
    std::optional<QString> droppedFile_;  // sent in place of the open dialog's choice
    QString lastStatus_;
};
