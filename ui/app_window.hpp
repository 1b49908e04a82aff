// AppWindow: the controller's only way into the main window. It loads the
// compiled Main.qml, offers a typed setter and getter for every root property
// and control value of the window contract, installers for the thirteen
// callbacks, the two list models and the preview image.
//
// Everything here is for the UI thread only. A QApplication (Widgets, so that
// the platform menu types work) must exist before make() is called; with
// QT_QPA_PLATFORM=offscreen the window is created offscreen, which is how the
// tests run it.
//
// A value written through a setter raises no callback: callbacks come only from
// the user's actions (slider moves, clicks, toggles, menu items). A callback
// raised while no handler is installed does nothing.
#pragma once

#include "ui/list_models.hpp"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWindow>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;
class QScreen;

namespace quorel::ui {

class CallbackRelay;

class AppWindow {
public:
    // Builds the window with every start value and binding; nothing is shown
    // yet. Fails with the platform's or the QML engine's error text.
    static std::expected<std::unique_ptr<AppWindow>, QString> make();
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // The window itself: show()/hide() around the event loop, and the context
    // object for work posted from other threads: QMetaObject::invokeMethod(
    // &window(), closure, Qt::QueuedConnection) runs the closure on the UI
    // thread, and Qt drops it when the window (and so this AppWindow) is gone.
    // A weak handle that is resolved on the UI thread is QPointer<QQuickWindow>.
    QQuickWindow& window() const { return *window_; }
    // The platform's handle of the window (an HWND on Windows, an X11 window id
    // under xcb), creating the platform window if it does not exist yet.
    WId native_handle() const;
    // The screen that shows (most of) the window.
    QScreen* screen() const;
    // The QML engine that built the window; companion windows (TextWindow) are
    // made from the same compiled module through it.
    QQmlEngine& engine() const;
    // Whether the menu went to the platform's native menu bar (else it is drawn
    // in the window above the columns).
    bool native_menu_bar() const;

    // Root properties written by the controller (start values in brackets).
    QString window_title() const;                  // ["Quorel"]
    void set_window_title(const QString& text);
    bool busy() const;                             // [false]
    void set_busy(bool value);
    bool stack_loaded() const;                     // [false]
    void set_stack_loaded(bool value);
    QString status_text() const;                   // [""]
    void set_status_text(const QString& text);
    QString stack_info() const;                    // ["No stack loaded."]
    void set_stack_info(const QString& text);
    QString colour_text() const;                   // [""], the line exists only while not empty
    void set_colour_text(const QString& text);
    float pivot_x() const;                         // [0.5], fraction of the shown image's width
    void set_pivot_x(float value);
    float pivot_y() const;                         // [0.5], fraction of the shown image's height
    void set_pivot_y(float value);
    float focus_max() const;                       // [1], frames − 1
    void set_focus_max(float value);
    float depth_max() const;                       // [1], frames − 1
    void set_depth_max(float value);
    float tilt_limit() const;                      // [1], Tilt and Swing run over ±tilt_limit
    void set_tilt_limit(float value);
    QString focus_text() const;                    // [""]
    void set_focus_text(const QString& text);
    QString tilt_text() const;                     // [""]
    void set_tilt_text(const QString& text);
    QString swing_text() const;                    // [""]
    void set_swing_text(const QString& text);
    QString depth_text() const;                    // [""]
    void set_depth_text(const QString& text);

    // The preview image (empty, 0 × 0, at start). Shown as one texture; the
    // image is shared, not copied. A QImage of another format is converted to
    // RGBA8888 first.
    QImage preview() const;
    void set_preview(const QImage& image);
    // Takes over R, G, B, A bytes, width × height × 4 of them, row after row.
    void set_preview(std::vector<std::uint8_t> rgba, int width, int height);

    // Frame list and focus points. set_* puts a new model in place (views
    // rebuild every row); frames()/points() give the current model, whose
    // replace_rows updates same-length lists in place (markers keep their
    // identity, so a drag in progress continues).
    FrameRowModel& frames() const { return *frames_; }
    void set_frames(std::vector<FrameRow> rows);
    FocusPointModel& points() const { return *points_; }
    void set_points(std::vector<FocusPoint> rows);

    // Values of the window's own controls, bound two-way: a getter returns what
    // the user last left there, a setter moves the control without a callback.
    float focus_value() const;                     // [0], fractional frame index
    void set_focus_value(float value);
    float tilt_value() const;                      // [0], slope along y
    void set_tilt_value(float value);
    float swing_value() const;                     // [0], slope along x
    void set_swing_value(float value);
    float extra_depth() const;                     // [0], frames
    void set_extra_depth(float value);
    bool sharp_outlines() const;                   // [true]
    void set_sharp_outlines(bool value);
    std::int32_t overlay_index() const;            // [0]: 0 None, 1 Plane band, 2 Focus peaking
    void set_overlay_index(std::int32_t value);
    float sensitivity() const;                     // [0.5], kept while its slider does not exist
    void set_sensitivity(float value);
    bool points_mode() const;                      // [false]: a click sets the pivot
    void set_points_mode(bool value);

    // Callback installers; each replaces the previous handler.
    void on_open_stack(std::function<void()> handler);
    void on_image_clicked(std::function<void(float u, float v)> handler);
    void on_point_moved(std::function<void(std::int32_t index, float x, float y)> handler);
    void on_point_removed(std::function<void(std::int32_t index)> handler);
    void on_plane_edited(std::function<void()> handler);
    void on_clear_points(std::function<void()> handler);
    void on_reset_plane(std::function<void()> handler);
    void on_thickness_edited(std::function<void()> handler);
    void on_sharp_outlines_edited(std::function<void()> handler);
    void on_overlay_edited(std::function<void()> handler);
    void on_export_result(std::function<void()> handler);
    void on_show_license(std::function<void()> handler);
    void on_show_notice(std::function<void()> handler);

private:
    AppWindow();

    // The relay owns the models, so it must outlive the engine whose QML
    // refers to them: members are destroyed in reverse order.
    std::unique_ptr<CallbackRelay> relay_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QPointer<QQuickWindow> window_;
    FrameRowModel* frames_ = nullptr;     // owned by relay_ (QObject parent)
    FocusPointModel* points_ = nullptr;   // owned by relay_ (QObject parent)
};

}  // namespace quorel::ui
