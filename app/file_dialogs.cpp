#include "app/file_dialogs.h"

#include <QAbstractItemView>
#include <QFileIconProvider>
#include <QLineEdit>
#include <QMimeDatabase>

#include "platform/event_pump.h"

namespace {

// The file name given to a dialog is cut to this many characters.
constexpr int kMaxDialogFileName = 260;

// Tells a file's type by its name alone. Qt's own provider reads the first
// bytes of every file a dialog lists, and a file whose read waits (/proc/kmsg)
// would freeze the window as soon as the dialog shows its folder.
class NameOnlyIconProvider final : public QFileIconProvider {
public:
    QIcon icon(const QFileInfo& info) const override {
        return QFileIconProvider::icon(info.isDir() ? QFileIconProvider::Folder : QFileIconProvider::File);
    }
    QString type(const QFileInfo& info) const override {
        if (!info.isFile()) return QFileIconProvider::type(info);  // reads nothing
        return QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension).comment();
    }
};

// A child of its dialog made after the dialog's own file model, so that it
// goes after the model, which may still use the provider while it goes.
class IconProviderHolder final : public QObject {
public:
    using QObject::QObject;
    NameOnlyIconProvider provider;
};

void useNameOnlyIcons(QFileDialog& dialog) {
    auto* holder = new IconProviderHolder(&dialog);
    dialog.setIconProvider(&holder->provider);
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

}  // namespace

QFileDialog* makeFileDialog(QWidget* parent, QFileDialog::AcceptMode mode) {
    auto* dialog = new QFileDialog(parent);
    useNameOnlyIcons(*dialog);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(QFileDialog::AnyFile);
    return dialog;
}

// A dialog is never shown twice at once: the window has one sending side,
// which refuses a second send while one runs, and one receiving side, which
// refuses an offer while its save dialog is shown.
std::optional<std::filesystem::path> runFileDialog(EventPump& pump, QFileDialog& dialog, const std::string& title,
                                                   const QString& fileName) {
    dialog.setWindowTitle(QString::fromStdString(title));
    dialog.selectFile(fileName.left(kMaxDialogFileName));
    if (pump.runNested([&] { return dialog.exec(); }, [&] { dialog.reject(); }) != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.first().toStdString());
}

// The dialog keeps its mode (any name may be typed) and lets its views select
// several entries, which it writes into its name box as "a" "b"; it then
// gives every one of them as chosen.
void allowSeveralFiles(QFileDialog& dialog) {
    for (const QString& name : {QStringLiteral("listView"), QStringLiteral("treeView")}) {
        if (auto* view = dialog.findChild<QAbstractItemView*>(name))
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
}

std::vector<std::filesystem::path> runOpenFilesDialog(EventPump& pump, QFileDialog& dialog, const std::string& title,
                                                      const QString& fileName) {
    dialog.setWindowTitle(QString::fromStdString(title));
    dialog.selectFile(fileName.left(kMaxDialogFileName));
    std::vector<std::filesystem::path> paths;
    if (pump.runNested([&] { return dialog.exec(); }, [&] { dialog.reject(); }) != QDialog::Accepted) return paths;
    for (const QString& chosen : dialog.selectedFiles()) paths.emplace_back(chosen.toStdString());
    return paths;
}

// The name box holds this offer's suggestion alone, empty when there is none:
// no path typed or file selected for an earlier offer can be confirmed for
// this one. (A dialog made anew for every offer would do the same, but each
// leaves memory behind in Qt.)
std::optional<std::filesystem::path> runSaveDialog(EventPump& pump, QFileDialog& dialog, const std::string& title,
                                                   const std::string& suggestedName) {
    forgetLastChoice(dialog);
    return runFileDialog(pump, dialog, title, plainFileName(QString::fromStdString(suggestedName)));
}

QFileDialog* makeFolderDialog(QWidget* parent) {
    auto* dialog = new QFileDialog(parent);
    useNameOnlyIcons(*dialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    return dialog;
}

// Enter alone takes the folder shown: the files go inside it.
std::optional<std::filesystem::path> runFolderDialog(EventPump& pump, QFileDialog& dialog, const std::string& title) {
    forgetLastChoice(dialog);
    return runFileDialog(pump, dialog, title, QString());
}
