// The window's open and save dialogs: Qt's own file dialog, set up so that
// the folder it lists cannot freeze the window and a name that comes from the
// network is shown as the plain name it is.
#pragma once

#include <QFileDialog>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class EventPump;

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

// Lets the open dialog take several files at once (chosen together in its
// list, or typed as "a" "b"); one name typed is still any name, as before.
void allowSeveralFiles(QFileDialog& dialog);

// Shows the open dialog as runFileDialog does; every path chosen, none when
// it was cancelled.
std::vector<std::filesystem::path> runOpenFilesDialog(EventPump& pump, QFileDialog& dialog, const std::string& title,
                                                      const QString& fileName);

// The save dialog for an offer of a file named `suggestedName`.
std::optional<std::filesystem::path> runSaveDialog(EventPump& pump, QFileDialog& dialog, const std::string& title,
                                                   const std::string& suggestedName);

// A dialog that chooses one folder, a child of `parent`, for a set of files
// received together (it lists folders only).
QFileDialog* makeFolderDialog(QWidget* parent);

// Shows the folder dialog with `title`, starting from no earlier choice; the
// chosen folder, or nothing when it was cancelled.
std::optional<std::filesystem::path> runFolderDialog(EventPump& pump, QFileDialog& dialog, const std::string& title);
