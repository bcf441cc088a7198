// The window's message box: the error icon (or the one given), one OK
// button, the application's name as its caption. One box at a time: a stream of
// datagrams whose replies fail would otherwise stack a box for each, every
// one a nested event loop. Errors that come while a box is shown are counted
// into its text instead.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <string>

class QWidget;

class ErrorBox {
public:
    explicit ErrorBox(QWidget* parent);

    // Shows `text` in a box over the parent and returns once the user has
    // confirmed it. While a box is shown, counts `text` into it and returns
    // at once. A summary that is not an error has its own icon.
    void show(const std::string& text, QMessageBox::Icon icon = QMessageBox::Critical);

    // How often the count of further errors in a shown box is brought up to
    // date: often enough to follow, seldom enough for a flood of them.
    static constexpr std::chrono::milliseconds kUpdate{100};

private:
    void showFurtherErrors();

    QWidget* parent_;
    // The box shown at the moment, its own text, and the errors that came
    // while it was shown.
    QPointer<QMessageBox> box_;
    QString text_;
    int furtherErrors_ = 0;
    QString lastFurtherError_;
    bool furtherErrorsDiffer_ = false;
    QTimer update_;
};
