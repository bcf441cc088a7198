// The window's open and save dialogs: Qt's own file dialog, set up so that
// the folder it lists cannot freeze the window and a name that comes from the
// network is shown as the plain name it is.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class EventPump;
class QAbstractItemView;
class QLineEdit;

// An open or a save dialog, a child of `parent`. Any name may be typed: a
// file to send that does not exist fails when it is opened, and the save
// dialog asks before it replaces a file (the suggested name comes from the
// network, and Enter alone must not destroy a file).
QFileDialog* makeFileDialog(QWidget* parent, QFileDialog::AcceptMode mode);

// Shows `dialog` with `title` and `fileName` in its name box, in a nested
// event loop of `pump`; the chosen path, or nothing when it was cancelled.
// Handlers that run inside it end it with their exception, which leaves here.
std::optional<std::filesystem::path> runFileDialog(EventPump& pump, QFileDialog& dialog, const std::string& title,
                                                   const QString& fileName);

// The open dialog: Qt's own, taking files and folders, one or several at
// once. Left to itself, Qt's dialog goes into a folder typed or selected
// instead of taking it, lets the files selected in its list count before the
// names typed (so a pipe typed beside a file, which the list hides, is
// dropped), and keeps relative names typed after it went into a folder, where
// they name nothing. This one takes what its name box says, and the box shows
// what the list selects, folders included:
// - names typed, one or several as "a" "b", relative to the folder shown
//   ("~" is the home folder); a folder named so is taken, and so is a name
//   that is not there (the send tells it);
// - entries selected in the list, files and folders together, through the
//   names they put in the box;
// - a folder's name that ends in "/", or a folder taken from the name box's
//   completions, is opened instead, as is ".." (the folder above), so that a
//   user can still move by typing; a double click opens a folder, as ever.
class OpenFilesDialog final : public QFileDialog {
public:
    explicit OpenFilesDialog(QWidget* parent);

    // The paths taken at the last accept, absolute, in the order named.
    const QStringList& chosen() const { return chosen_; }

protected:
    void accept() override;

private:
    void showSelectionInNameBox();
    QStringList typedPaths() const;

    QLineEdit* nameBox_ = nullptr;
    QAbstractItemView* list_ = nullptr;
    QAbstractItemView* tree_ = nullptr;  // the detail view
    QStringList chosen_;
    bool completionTaken_ = false;  // the box holds a completion just taken with Enter
};

// Shows the open dialog as runFileDialog does; every path chosen, none when
// it was cancelled.
std::vector<std::filesystem::path> runOpenFilesDialog(EventPump& pump, OpenFilesDialog& dialog,
                                                      const std::string& title, const QString& fileName);

// The save dialog for an offer of a file named `suggestedName`.
std::optional<std::filesystem::path> runSaveDialog(EventPump& pump, QFileDialog& dialog, const std::string& title,
                                                   const std::string& suggestedName);

// A dialog that chooses one folder, a child of `parent`, for a set of files
// received together (it lists folders only).
QFileDialog* makeFolderDialog(QWidget* parent);

// Shows the folder dialog with `title`, starting from no earlier choice; the
// chosen folder, or nothing when it was cancelled.
std::optional<std::filesystem::path> runFolderDialog(EventPump& pump, QFileDialog& dialog, const std::string& title);
