#include "app/error_box.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "app/texts.h"

ErrorBox::ErrorBox(QWidget* parent) : parent_(parent) {
    update_.setSingleShot(true);
    update_.setInterval(kUpdate);
    QObject::connect(&update_, &QTimer::timeout, [this] { showFurtherErrors(); });
}

void ErrorBox::show(const std::string& text, QMessageBox::Icon icon) {
    if (box_) {
        const QString error = QString::fromStdString(text);
        ++furtherErrors_;
        furtherErrorsDiffer_ = furtherErrorsDiffer_ || error != text_;
        lastFurtherError_ = error;
        if (!update_.isActive()) update_.start();
        return;
    }
    QMessageBox box(icon, QCoreApplication::applicationName(), QString::fromStdString(text), QMessageBox::Ok, parent_);
    box_ = &box;
    text_ = box.text();
    furtherErrors_ = 0;
    furtherErrorsDiffer_ = false;
    box.exec();
    update_.stop();
}

void ErrorBox::showFurtherErrors() {
    if (!box_ || furtherErrors_ == 0) return;
    const QString note = furtherErrorsDiffer_
                             ? QString::fromUtf8(app::texts::kFurtherErrors).arg(furtherErrors_).arg(lastFurtherError_)
                             : QString::fromUtf8(app::texts::kSameErrorAgain).arg(furtherErrors_);
    box_->setText(text_ + QStringLiteral("\n\n") + note);
}
