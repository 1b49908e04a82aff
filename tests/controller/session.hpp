// A controller wired to a real window offscreen, with scripted dialogs, a
// recorder of the status texts and a count of the finished previews; and
// small stacks written by the synthetic stack generator.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaProperty>
#include <QObject>
#include <QQuickWindow>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/controller.hpp"
#include "controller/handlers.hpp"
#include "controller/text_windows.hpp"
#include "support/temp_dir.hpp"
#include "tools/make_stack/output.hpp"
#include "tools/make_stack/plan.hpp"

namespace quorel::controller::testing {

class ScriptedDialogs final : public Dialogs {
public:
    std::deque<std::optional<std::filesystem::path>> folders;  // answers, in order
    std::deque<std::optional<std::filesystem::path>> saves;
    std::vector<QString> folder_titles;
    std::vector<SaveFileRequest> save_requests;
    std::vector<std::pair<QString, QString>> errors;  // title, text
    // Runs while an error box is up, as events do under a modal box.
    std::function<void()> while_error_shown;

    std::optional<std::filesystem::path> choose_folder(const QString& title) override {
        folder_titles.push_back(title);
        return next(folders);
    }
    std::optional<std::filesystem::path> save_file(const SaveFileRequest& request) override {
        save_requests.push_back(request);
        return next(saves);
    }
    void error_box(const QString& title, const QString& text) override {
        errors.emplace_back(title, text);
        if (while_error_shown) {
            while_error_shown();
        }
    }

private:
    static std::optional<std::filesystem::path> next(
        std::deque<std::optional<std::filesystem::path>>& answers) {
        if (answers.empty()) {
            return std::nullopt;
        }
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// Every value a root property of the window takes, in order.
class PropertyRecorder : public QObject {
    Q_OBJECT
public:
    PropertyRecorder(QObject& object, const char* name) : object_(object), name_(name) {
        const QMetaObject* meta = object.metaObject();
        const QMetaProperty property = meta->property(meta->indexOfProperty(name));
        const int slot = metaObject()->indexOfSlot("changed()");
        QObject::connect(&object, property.notifySignal(), this, metaObject()->method(slot));
    }
    std::vector<QString> values;

public slots:
    void changed() { values.push_back(object_.property(name_).toString()); }

private:
    QObject& object_;
    const char* name_;
};

// Processes events until `done` holds; false after `ms` milliseconds.
inline bool wait_until(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Processes events for `ms` milliseconds.
inline void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

using fixtures::TempDir;

// A small synthetic stack in <root>/stack with metadata focus distances.
inline std::filesystem::path make_stack(const std::filesystem::path& root, std::uint32_t frames = 4,
                                        std::uint32_t width = 160, std::uint32_t height = 120) {
    make_stack::StackOptions options;
    options.width = width;
    options.height = height;
    options.frames = frames;
    options.defects = 0;
    options.output = root;
    auto plan = make_stack::plan_stack(options);
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error());
    auto written = make_stack::write_stack(*plan, [](const std::string&) {});
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error());
    return root / "stack";
}

// The window, the controller and its preview thread, with dialogs scripted.
struct Session {
    std::unique_ptr<ui::AppWindow> window;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<std::atomic<int>> previews = std::make_shared<std::atomic<int>>(0);
    Controller c;
    std::unique_ptr<PropertyRecorder> statuses;

    // `render` stands in for the preview thread's renderer.
    explicit Session(RenderWorker::Renderer render = render_request) {
        auto made = ui::AppWindow::make();
        EXPECT_TRUE(made.has_value());
        window = std::move(*made);
        const WindowHandle handle(*window);
        auto status = std::make_shared<StatusLine>();
        auto sink = show_preview(handle, status);
        auto worker = RenderWorker::spawn(
            [sink, previews = previews](std::expected<QImage, app::Error> rendered) {
                const bool shown = rendered.has_value();
                sink(std::move(rendered));
                if (shown) {
                    ++*previews;
                }
            },
            std::move(render));
        c = Controller{handle, std::make_shared<SharedState>(), std::move(worker), dialogs, std::move(status)};
        install_handlers(*window, c);
        statuses = std::make_unique<PropertyRecorder>(window->window(), "status_text");
    }

    AppState& state() const { return c.state->state; }

    // Opens `folder` through the folder dialog and waits for the load result.
    bool open(const std::filesystem::path& folder) {
        dialogs->folders.push_back(folder);
        handle_open_stack(c);
        return wait_until([&] { return !window->busy(); });
    }

    // Waits until `count` previews in all have been posted and shown.
    bool previews_reach(int count) {
        return wait_until([&] { return previews->load() >= count; }) && (settle(20), true);
    }
};

// The two text windows' cells and their openers over a session's window, as
// the program installs them; released before the session's window is.
struct TextWindows {
    TextWindowCell licence = std::make_shared<std::unique_ptr<ui::TextWindow>>();
    TextWindowCell notices = std::make_shared<std::unique_ptr<ui::TextWindow>>();
    std::function<void()> show_licence;
    std::function<void()> show_notices;

    explicit TextWindows(Session& session)
        : show_licence(text_window_opener(*session.window, session.dialogs, licence,
                                          "Quorel License", "licence text")),
          show_notices(text_window_opener(*session.window, session.dialogs, notices,
                                          "Quorel Third-Party Notices", "notices text")) {}
    TextWindows(const TextWindows&) = delete;
    TextWindows& operator=(const TextWindows&) = delete;
    ~TextWindows() {
        licence->reset();
        notices->reset();
    }
};

}  // namespace quorel::controller::testing
