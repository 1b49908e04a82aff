/*
 * Implements the dialog interface with Qt's file dialogs. The error box is a native Windows
 * message box on Windows and a blocking QMessageBox elsewhere, and no dialog has a parent window.
 * Paths pass between Qt and std::filesystem through to_path and to_qstring. These keep wide
 * strings on Windows and use Qt's file-name encoding elsewhere.
 */
#include "controller/dialogs.hpp"

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

#ifdef Q_OS_WIN
#include "controller/display_win.hpp"
#endif

namespace quorel::controller {
namespace {

class NativeDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> choose_folder(const QString& title) override {
        const QString folder = QFileDialog::getExistingDirectory(nullptr, title);
        // An empty string is how the dialog reports a cancel, so it maps to none.
        if (folder.isEmpty()) {
            return std::nullopt;
        }
        return to_path(folder);
    }

    std::optional<std::filesystem::path> save_file(const SaveFileRequest& request) override {
        QString start = request.proposed_name;
        // With a starting folder, the proposed name is joined onto it, so the dialog opens there
        // with the name filled in. A bare name leaves the folder to the dialog.
        if (request.start_folder) {
            start = to_qstring(*request.start_folder / to_path(request.proposed_name));
        }
        // Example: filter name "TIFF" with extensions tif and tiff gives "TIFF (*.tif *.tiff)".
        const QString filter =
            QStringLiteral("%1 (*.%2)").arg(request.filter_name, request.extensions.join(" *."));
        const QString file = QFileDialog::getSaveFileName(nullptr, request.title, start, filter);
        if (file.isEmpty()) {
            return std::nullopt;
        }
        return to_path(file);
    }

    void error_box(const QString& title, const QString& text) override {
#ifdef Q_OS_WIN
        win::error_box(title.toStdString(), text.toStdString());
#else
        QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
        box.exec();
#endif
    }
};

}  // namespace

std::shared_ptr<Dialogs> native_dialogs() { return std::make_shared<NativeDialogs>(); }

std::filesystem::path to_path(const QString& text) {
#ifdef Q_OS_WIN
    return std::filesystem::path(text.toStdWString());
#else
    const QByteArray bytes = QFile::encodeName(text);
    // The byte count is passed, so the path is built from exactly the encoded bytes.
    return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
#endif
}

QString to_qstring(const std::filesystem::path& path) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

}  // namespace quorel::controller
