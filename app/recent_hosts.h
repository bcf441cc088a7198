// The hosts to which a send from this user completed, most recent first,
// offered as completions in the IP box, followed by the copies of the
// program found nearby, each shown as "name (address)"; choosing one fills
// in its address alone, as if typed. A recent host that is a copy found
// shows its name too. Down in the IP box opens the whole list. Kept with QSettings in the user's
// configuration folder, udpfiletransfer/udpfiletransfer.ini; a settings file
// that cannot be read or holds something else counts as an empty list. The
// list of completions opens clear of the window's buttons, and a click on one
// of them while it is open presses it.
#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <vector>

#include "app/settings_file.h"
#include "transfer/discovery/peer_list.h"

class QAbstractButton;
class QLineEdit;
class QMouseEvent;
class QStandardItemModel;

class RecentHosts final : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxHosts = 10;
    // Ten hosts take a few hundred bytes: a settings file over this size is
    // not this program's, and is neither read nor replaced.
    static constexpr qint64 kMaxSettingsFileSize = app::kMaxSettingsFileSize;
    // The role of an entry that holds the text it fills in (its address).
    static constexpr int kFillRole = Qt::UserRole + 1;

    // Offers the hosts kept so far as completions in `ipBox`.
    explicit RecentHosts(QLineEdit& ipBox);

    // Puts `host` first, kept once, and stores the list.
    void remember(const QString& host);
    // The copies found nearby, as hints, replacing those given before.
    void setFound(const std::vector<transfer::discovery::Peer>& peers);
    // Told when the list opens, so that the copies nearby are looked for again.
    void setListOpened(std::function<void()> opened) { listOpened_ = std::move(opened); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    bool openWholeList();
    void keepOffButtons(QWidget& list) const;
    bool pressThrough(QWidget& list, const QMouseEvent& press) const;
    QList<QAbstractButton*> windowButtons() const;
    QAbstractButton* buttonAt(const QPoint& globalPosition) const;

    QLineEdit& ipBox_;
    QStringList hosts_;
    std::vector<transfer::discovery::Peer> found_;
    QStandardItemModel* model_;
    std::function<void()> listOpened_;
};
