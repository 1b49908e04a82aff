// The native dialogs the controller opens: choose a folder, choose a file to
// save, and the error message box. Behind one interface so that the program
// shows the platform's dialogs and tests script the answers.
#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <optional>

namespace quorel::controller {

struct SaveFileRequest {
    QString title;
    std::optional<std::filesystem::path> start_folder;  // none: the dialog's own choice
    QString proposed_name;
    QString filter_name;
    QStringList extensions;  // without the dot
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen folder, none when cancelled.
    virtual std::optional<std::filesystem::path> choose_folder(const QString& title) = 0;
    // The chosen file, none when cancelled.
    virtual std::optional<std::filesystem::path> save_file(const SaveFileRequest& request) = 0;
    // An error-level box with one OK button and no owner window; returns when
    // dismissed.
    virtual void error_box(const QString& title, const QString& text) = 0;
};

// The platform's own dialogs.
std::shared_ptr<Dialogs> native_dialogs();

// A path as the platform's native string, and back for display in Qt.
std::filesystem::path to_path(const QString& text);
QString to_qstring(const std::filesystem::path& path);

}  // namespace quorel::controller
