// This computer's IPv4 addresses, for the user to tell the other user: shown
// as the tooltip of the widgets it watches, read afresh each time the tooltip
// is about to show, so that a changed network shows its current addresses.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QWidget;

class LocalAddressesTip final : public QObject {
public:
    explicit LocalAddressesTip(QObject* parent) : QObject(parent) {}
    // Gives `widget` the tooltip; the widget's own handling shows it.
    void watch(QWidget* widget);
    // A line under the addresses, read as the tooltip shows (empty: none),
    // such as why other computers cannot be found.
    void setNote(std::function<QString()> note) { note_ = std::move(note); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<QString()> note_;
};
