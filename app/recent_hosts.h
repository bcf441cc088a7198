// The hosts to which a send from this user completed, most recent first,
// offered as completions in the IP box. Kept with QSettings in the user's
// configuration folder, udpfiletransfer/udpfiletransfer.ini; a settings file
// that cannot be read or holds something else counts as an empty list. The
// list of completions opens clear of the window's buttons, and a click on one
// of them while it is open presses it.
#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

class QAbstractButton;
class QLineEdit;
class QMouseEvent;
class QStringListModel;

class RecentHosts final : public QObject {
public:
    static constexpr int kMaxHosts = 10;
    // Ten hosts take a few hundred bytes: a settings file over this size is
    // not this program's, and is neither read nor replaced.
    static constexpr qint64 kMaxSettingsFileSize = 64 * 1024;

    // Offers the hosts kept so far as completions in `ipBox`.
    explicit RecentHosts(QLineEdit& ipBox);

    // Puts `host` first, kept once, and stores the list.
    void remember(const QString& host);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void keepOffButtons(QWidget& list) const;
    bool pressThrough(QWidget& list, const QMouseEvent& press) const;
    QList<QAbstractButton*> windowButtons() const;
    QAbstractButton* buttonAt(const QPoint& globalPosition) const;

    QLineEdit& ipBox_;
    QStringListModel* model_;
};
