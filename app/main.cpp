// Starts the program: one window that sends and receives files over UDP.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <exception>

#include "app/qt_translations.h"
#include "app/settings_file.h"
#include "app/tform1.h"

namespace {

// Qt aborts when it finds no display; say so plainly instead.
bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!displayAvailable()) {
        std::fputs(
            "This program shows a window and needs a graphical display: run it on a desktop,\n"
            "or under xvfb-run, or set QT_QPA_PLATFORM=offscreen to run it without a screen.\n",
            stderr);
        return 1;
    }
    QApplication application(argc, argv);
    // Docks and the window system match the window with the menu entry by it.
    QGuiApplication::setDesktopFileName(QStringLiteral("udpfiletransfer"));
    const auto qtTexts = installQtTranslations();
    try {
        EndpointSettings settings;
        settings.discovery = app::discoverySettings();
        TForm1 Form1(settings);
        Form1.show();
        return QApplication::exec();
    } catch (const std::exception& error) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), QString::fromUtf8(error.what()),
                        QMessageBox::Ok);
        box.exec();
        return 1;
    }
}
