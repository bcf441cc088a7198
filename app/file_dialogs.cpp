#include "app/file_dialogs.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMimeDatabase>

#include <utility>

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

OpenFilesDialog::OpenFilesDialog(QWidget* parent) : QFileDialog(parent) {
    useNameOnlyIcons(*this);
    setAcceptMode(QFileDialog::AcceptOpen);
    setFileMode(QFileDialog::AnyFile);
    nameBox_ = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    list_ = findChild<QAbstractItemView*>(QStringLiteral("listView"));
    tree_ = findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    // The detail view shares the list's selection.
    for (auto* view : {list_, tree_}) {
        if (view != nullptr) view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    if (list_ != nullptr && list_->selectionModel() != nullptr) {
        // After Qt's own handler, which writes the files alone.
        connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this] { showSelectionInNameBox(); });
    }
    // Names typed for one folder would name other items in the next.
    connect(this, &QFileDialog::directoryEntered, this, [this] { nameBox_->clear(); });
    connect(nameBox_, &QLineEdit::textEdited, this, [this] { completionTaken_ = false; });
    if (QCompleter* completer = nameBox_->completer()) {
        connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
                [this] { completionTaken_ = true; });
    }
}

void OpenFilesDialog::showSelectionInNameBox() {
    // Only a choice made in the list: while the user types, the box leads and
    // the list follows.
    if (!list_->hasFocus() && (tree_ == nullptr || !tree_->hasFocus())) return;
    // A path typed for another folder selects its entry there: it keeps its
    // whole path, where Qt's handler would leave its name alone.
    const QDir folder = directory();
    QStringList names;
    for (const QModelIndex& row : list_->selectionModel()->selectedRows()) {
        const QFileInfo entry(row.data(QFileSystemModel::FilePathRole).toString());
        names.append(entry.absolutePath() == folder.absolutePath() ? entry.fileName() : entry.absoluteFilePath());
    }
    if (names.isEmpty()) return;
    if (names.size() == 1) return nameBox_->setText(names.first());
    nameBox_->setText(QLatin1Char('"') + names.join(QStringLiteral("\" \"")) + QLatin1Char('"'));
}

// The names in the box as Qt's dialog reads them: the whole text, or each
// text between double quotes; "~" at the start is the home folder unless the
// folder shown holds an item of that name.
QStringList OpenFilesDialog::typedPaths() const {
    const QString text = nameBox_->text();
    QStringList names;
    if (!text.contains(QLatin1Char('"'))) {
        names.append(text);
    } else {
        const QStringList parts = text.split(QLatin1Char('"'));
        for (qsizetype i = 1; i < parts.size(); i += 2) names.append(parts[i]);
    }
    const QDir folder = directory();
    QStringList paths;
    for (QString name : names) {
        if (name.isEmpty()) continue;
        const bool home = name == QLatin1String("~") || name.startsWith(QLatin1String("~/"));
        if (home && !QFileInfo::exists(folder.absoluteFilePath(name))) name.replace(0, 1, QDir::homePath());
        paths.append(QDir::cleanPath(folder.absoluteFilePath(name)));
    }
    return paths;
}

void OpenFilesDialog::accept() {
    const bool completion = std::exchange(completionTaken_, false);
    const QString text = nameBox_->text();
    if (text == QLatin1String("..")) return QFileDialog::accept();  // Qt's dialog goes up a folder
    const QStringList paths = typedPaths();
    if (paths.isEmpty()) return;
    const bool opens = completion || text.endsWith(QLatin1Char('/'));
    if (paths.size() == 1 && opens && QFileInfo(paths.first()).isDir()) {
        setDirectory(paths.first());
        nameBox_->clear();
        return;
    }
    chosen_ = paths;
    QDialog::accept();  // past QFileDialog's, which would open a folder named
}

std::vector<std::filesystem::path> runOpenFilesDialog(EventPump& pump, OpenFilesDialog& dialog,
                                                      const std::string& title, const QString& fileName) {
    dialog.setWindowTitle(QString::fromStdString(title));
    dialog.selectFile(fileName.left(kMaxDialogFileName));
    std::vector<std::filesystem::path> paths;
    if (pump.runNested([&] { return dialog.exec(); }, [&] { dialog.reject(); }) != QDialog::Accepted) return paths;
    for (const QString& chosen : dialog.chosen()) paths.emplace_back(chosen.toStdString());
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
