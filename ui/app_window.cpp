// Loading Main.qml and binding its root properties and signals to C++.
#include "ui/app_window.hpp"

#include "core/assert.hpp"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlextensionplugin.h>

// Links in the module's QML plugin so that the engine can resolve the Quorel types when make()
// loads Main.qml from the resources.
Q_IMPORT_QML_PLUGIN(QuorelPlugin)

namespace quorel::ui {

// Receives the QML signals and forwards them to the installed handlers. A QML
// `real` argument arrives as double and is handed on as a 32-bit float.
class CallbackRelay : public QObject {
    Q_OBJECT

public:
    // Every handler starts empty and is filled by the matching AppWindow::on_* installer. Each
    // slot tests its handler before calling it, so a signal that arrives before installation does
    // nothing.
    std::function<void()> open_stack_handler;
    std::function<void(float, float)> image_clicked_handler;
    std::function<void(std::int32_t, float, float)> point_moved_handler;
    std::function<void(std::int32_t)> point_removed_handler;
    std::function<void()> plane_edited_handler;
    std::function<void()> clear_points_handler;
    std::function<void()> reset_plane_handler;
    std::function<void()> thickness_edited_handler;
    std::function<void()> sharp_outlines_edited_handler;
    std::function<void()> overlay_edited_handler;
    std::function<void()> export_result_handler;
    std::function<void()> show_license_handler;
    std::function<void()> show_notice_handler;

public slots:
    // Parameterless slots go through call(), which holds the shared empty-handler check.
    void open_stack() { call(open_stack_handler); }
    // The QML signal's `real` arguments come in as double and are narrowed to float here, so the
    // handler sees single precision.
    void image_clicked(double u, double v) {
        if (image_clicked_handler) {
            image_clicked_handler(static_cast<float>(u), static_cast<float>(v));
        }
    }
    // QML's int arrives as a C++ int and is passed on unchanged as the std::int32_t index. The two
    // coordinates are narrowed like image_clicked's.
    void point_moved(int index, double x, double y) {
        if (point_moved_handler) {
            point_moved_handler(index, static_cast<float>(x), static_cast<float>(y));
        }
    }
    void point_removed(int index) {
        if (point_removed_handler) {
            point_removed_handler(index);
        }
    }
    void plane_edited() { call(plane_edited_handler); }
    void clear_points() { call(clear_points_handler); }
    void reset_plane() { call(reset_plane_handler); }
    void thickness_edited() { call(thickness_edited_handler); }
    void sharp_outlines_edited() { call(sharp_outlines_edited_handler); }
    void overlay_edited() { call(overlay_edited_handler); }
    void export_result() { call(export_result_handler); }
    void show_license() { call(show_license_handler); }
    void show_notice() { call(show_notice_handler); }

private:
    // Calling an empty std::function throws std::bad_function_call, so the check is what makes an
    // uninstalled callback a no-op.
    static void call(const std::function<void()>& handler) {
        if (handler) {
            handler();
        }
    }
};

namespace {

// Qt 6.4's native menu bar for QML (Qt.labs.platform) exists only on macOS
// here; Windows gained one later, and Linux offers one only on desktops with a
// global D-Bus menu, which a public API cannot detect.
bool platform_has_native_menu_bar() {
    // "cocoa" is Qt's platform plugin name on macOS. The result is given to Main.qml as its
    // native_menu_bar start value.
    return QGuiApplication::platformName() == QLatin1String("cocoa");
}

// Joins each error's text with "; " into one line, so two errors "a" and "b" give "a; b". make()
// calls it only with a non-empty list.
QString describe(const QList<QQmlError>& errors) {
    QStringList lines;
    for (const QQmlError& error : errors) {
        lines.append(error.toString());
    }
    return lines.join(QLatin1String("; "));
}

}  // namespace

// Private, so make() is the only way to build an AppWindow and the constructor has no work of its
// own.
AppWindow::AppWindow() = default;

// The engine and its QML objects, which still refer to the models, go before relay_, the models'
// QObject parent, deletes them. Resetting explicitly keeps that order even if the members are
// declared in another order.
AppWindow::~AppWindow() {
    engine_.reset();
    relay_.reset();
}

// The order matters. The models need relay_ as their parent, the initial properties must be set
// before load(), and the signal connections need the root window that load() creates.
std::expected<std::unique_ptr<AppWindow>, QString> AppWindow::make() {
    // Without an application object the engine cannot be built, so this returns an error text
    // instead.
    if (QGuiApplication::instance() == nullptr) {
        return std::unexpected(QStringLiteral("no GUI application"));
    }
    // Uses plain new because make_unique cannot reach the private constructor.
    std::unique_ptr<AppWindow> self(new AppWindow);
    self->relay_ = std::make_unique<CallbackRelay>();
    // Both models start with no rows and are owned by relay_. The raw pointers stay valid until
    // relay_ is destroyed or set_frames/set_points replace them.
    self->frames_ = new FrameRowModel({}, self->relay_.get());
    self->points_ = new FocusPointModel({}, self->relay_.get());

    self->engine_ = std::make_unique<QQmlApplicationEngine>();
    QList<QQmlError> errors;
    // The lambda captures the local `errors` by reference. The disconnect after load() is
    // required, or a later warning would write to a destroyed list.
    QObject::connect(self->engine_.get(), &QQmlEngine::warnings,
                     [&errors](const QList<QQmlError>& more) { errors.append(more); });
    // Initial properties are applied as the root object is created, so Main.qml's bindings see the
    // menu choice and both models from the start. The models are wrapped as QObject* so QML can
    // use them as list models.
    self->engine_->setInitialProperties({
        {QStringLiteral("native_menu_bar"), platform_has_native_menu_bar()},
        {QStringLiteral("frames"), QVariant::fromValue<QObject*>(self->frames_)},
        {QStringLiteral("points"), QVariant::fromValue<QObject*>(self->points_)},
    });
    // Once load() returns, rootObjects() holds whatever root was created, and `errors` holds the
    // warnings raised meanwhile.
    self->engine_->load(QUrl(QStringLiteral("qrc:/Quorel/Main.qml")));
    // A null receiver and method removes every connection to the warnings signal, including the
    // lambda above.
    QObject::disconnect(self->engine_.get(), &QQmlEngine::warnings, nullptr, nullptr);

    const QList<QObject*> roots = self->engine_->rootObjects();
    // The root must be a QQuickWindow. An empty root list or a root of another type both lead to
    // the error branch.
    auto* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    // The engine's own text is preferred. The generic message is used only when no warning was
    // collected.
    if (window == nullptr) {
        return std::unexpected(errors.isEmpty() ? QStringLiteral("the main window could not be created")
                                                : describe(errors));
    }
    // window_ is a QPointer, so it reads null if the window is destroyed.
    self->window_ = window;

    CallbackRelay* relay = self->relay_.get();
    // String-based SIGNAL/SLOT is used because these signals are declared in Main.qml, not in C++.
    // A wrong name or signature is only reported at run time as a failed connection. QML `real`
    // maps to double and `int` to int in these signatures.
    QObject::connect(window, SIGNAL(open_stack()), relay, SLOT(open_stack()));
    QObject::connect(window, SIGNAL(image_clicked(double,double)), relay, SLOT(image_clicked(double,double)));
    QObject::connect(window, SIGNAL(point_moved(int,double,double)), relay, SLOT(point_moved(int,double,double)));
    QObject::connect(window, SIGNAL(point_removed(int)), relay, SLOT(point_removed(int)));
    QObject::connect(window, SIGNAL(plane_edited()), relay, SLOT(plane_edited()));
    QObject::connect(window, SIGNAL(clear_points()), relay, SLOT(clear_points()));
    QObject::connect(window, SIGNAL(reset_plane()), relay, SLOT(reset_plane()));
    QObject::connect(window, SIGNAL(thickness_edited()), relay, SLOT(thickness_edited()));
    QObject::connect(window, SIGNAL(sharp_outlines_edited()), relay, SLOT(sharp_outlines_edited()));
    QObject::connect(window, SIGNAL(overlay_edited()), relay, SLOT(overlay_edited()));
    QObject::connect(window, SIGNAL(export_result()), relay, SLOT(export_result()));
    QObject::connect(window, SIGNAL(show_license()), relay, SLOT(show_license()));
    QObject::connect(window, SIGNAL(show_notice()), relay, SLOT(show_notice()));
    return self;
}

WId AppWindow::native_handle() const { return window_->winId(); }

QScreen* AppWindow::screen() const { return window_->screen(); }

QQmlEngine& AppWindow::engine() const { return *engine_; }

// Reads back the start value given in make(), which Main.qml holds as a root property.
bool AppWindow::native_menu_bar() const { return window_->property("native_menu_bar").toBool(); }

namespace {

QString text_of(const QObject& root, const char* name) { return root.property(name).toString(); }

float float_of(const QObject& root, const char* name) {
    // QML reals are doubles, so every float getter narrows here and every float setter widens back
    // to double.
    return static_cast<float>(root.property(name).toDouble());
}

bool bool_of(const QObject& root, const char* name) { return root.property(name).toBool(); }

void put(QObject& root, const char* name, const QVariant& value) {
    // setProperty returns false when the name is not a declared property of Main.qml's root (Qt
    // then adds a dynamic property instead), so the assertion catches a misspelt or removed
    // property name.
    const bool written = root.setProperty(name, value);
    QUOREL_ASSERT(written, "window property missing");
}

}  // namespace

QString AppWindow::window_title() const { return text_of(*window_, "window_title"); }
void AppWindow::set_window_title(const QString& text) { put(*window_, "window_title", text); }
bool AppWindow::busy() const { return bool_of(*window_, "busy"); }
void AppWindow::set_busy(bool value) { put(*window_, "busy", value); }
bool AppWindow::stack_loaded() const { return bool_of(*window_, "stack_loaded"); }
void AppWindow::set_stack_loaded(bool value) { put(*window_, "stack_loaded", value); }
QString AppWindow::status_text() const { return text_of(*window_, "status_text"); }
void AppWindow::set_status_text(const QString& text) { put(*window_, "status_text", text); }
QString AppWindow::stack_info() const { return text_of(*window_, "stack_info"); }
void AppWindow::set_stack_info(const QString& text) { put(*window_, "stack_info", text); }
QString AppWindow::colour_text() const { return text_of(*window_, "colour_text"); }
void AppWindow::set_colour_text(const QString& text) { put(*window_, "colour_text", text); }
float AppWindow::pivot_x() const { return float_of(*window_, "pivot_x"); }
void AppWindow::set_pivot_x(float value) { put(*window_, "pivot_x", static_cast<double>(value)); }
float AppWindow::pivot_y() const { return float_of(*window_, "pivot_y"); }
void AppWindow::set_pivot_y(float value) { put(*window_, "pivot_y", static_cast<double>(value)); }
float AppWindow::focus_max() const { return float_of(*window_, "focus_max"); }
void AppWindow::set_focus_max(float value) { put(*window_, "focus_max", static_cast<double>(value)); }
float AppWindow::depth_max() const { return float_of(*window_, "depth_max"); }
void AppWindow::set_depth_max(float value) { put(*window_, "depth_max", static_cast<double>(value)); }
float AppWindow::tilt_limit() const { return float_of(*window_, "tilt_limit"); }
void AppWindow::set_tilt_limit(float value) { put(*window_, "tilt_limit", static_cast<double>(value)); }
QString AppWindow::focus_text() const { return text_of(*window_, "focus_text"); }
void AppWindow::set_focus_text(const QString& text) { put(*window_, "focus_text", text); }
QString AppWindow::tilt_text() const { return text_of(*window_, "tilt_text"); }
void AppWindow::set_tilt_text(const QString& text) { put(*window_, "tilt_text", text); }
QString AppWindow::swing_text() const { return text_of(*window_, "swing_text"); }
void AppWindow::set_swing_text(const QString& text) { put(*window_, "swing_text", text); }
QString AppWindow::depth_text() const { return text_of(*window_, "depth_text"); }
void AppWindow::set_depth_text(const QString& text) { put(*window_, "depth_text", text); }

// Returns an empty QImage if the property does not hold a QImage.
QImage AppWindow::preview() const { return window_->property("preview").value<QImage>(); }

void AppWindow::set_preview(const QImage& image) {
    // Converted so that the window receives RGBA8888, the same format the byte-buffer overload
    // produces.
    put(*window_, "preview", QVariant::fromValue(image.convertToFormat(QImage::Format_RGBA8888)));
}

void AppWindow::set_preview(std::vector<std::uint8_t> rgba, int width, int height) {
    // The product is computed in std::size_t, so a large image such as 40000 × 40000 × 4 = 6.4e9
    // bytes does not overflow int.
    QUOREL_ASSERT(width >= 0 && height >= 0 &&
                      rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4,
                  "preview buffer size");
    // A zero side gives an empty image, and the moved-in bytes are freed when this call returns.
    if (width == 0 || height == 0) {
        set_preview(QImage());
        return;
    }
    // The image borrows the bytes and frees them with its last copy.
    auto* bytes = new std::vector<std::uint8_t>(std::move(rgba));
    // Bytes per line are width × 4, computed as qsizetype, so a 1000-pixel row takes 4000 bytes
    // with no padding between rows.
    const QImage image(
        bytes->data(), width, height, static_cast<qsizetype>(width) * 4, QImage::Format_RGBA8888,
        [](void* owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, bytes);
    put(*window_, "preview", QVariant::fromValue(image));
}

void AppWindow::set_frames(std::vector<FrameRow> rows) {
    FrameRowModel* old = frames_;
    // The new model is created and installed before the old one is released, so the property never
    // refers to a deleted object.
    frames_ = new FrameRowModel(std::move(rows), relay_.get());
    put(*window_, "frames", QVariant::fromValue<QObject*>(frames_));
    // deleteLater waits for the event loop, so QML bindings and delegates still referring to the
    // old model this turn do not touch a deleted object.
    old->deleteLater();
}

void AppWindow::set_points(std::vector<FocusPoint> rows) {
    FocusPointModel* old = points_;
    points_ = new FocusPointModel(std::move(rows), relay_.get());
    put(*window_, "points", QVariant::fromValue<QObject*>(points_));
    old->deleteLater();
}

float AppWindow::focus_value() const { return float_of(*window_, "focus_value"); }
void AppWindow::set_focus_value(float value) { put(*window_, "focus_value", static_cast<double>(value)); }
float AppWindow::tilt_value() const { return float_of(*window_, "tilt_value"); }
void AppWindow::set_tilt_value(float value) { put(*window_, "tilt_value", static_cast<double>(value)); }
float AppWindow::swing_value() const { return float_of(*window_, "swing_value"); }
void AppWindow::set_swing_value(float value) { put(*window_, "swing_value", static_cast<double>(value)); }
float AppWindow::extra_depth() const { return float_of(*window_, "extra_depth"); }
void AppWindow::set_extra_depth(float value) { put(*window_, "extra_depth", static_cast<double>(value)); }
bool AppWindow::sharp_outlines() const { return bool_of(*window_, "sharp_outlines"); }
void AppWindow::set_sharp_outlines(bool value) { put(*window_, "sharp_outlines", value); }
// Read as an int, so a missing or non-numeric value gives 0.
std::int32_t AppWindow::overlay_index() const { return window_->property("overlay_index").toInt(); }
void AppWindow::set_overlay_index(std::int32_t value) { put(*window_, "overlay_index", value); }
float AppWindow::sensitivity() const { return float_of(*window_, "sensitivity"); }
void AppWindow::set_sensitivity(float value) { put(*window_, "sensitivity", static_cast<double>(value)); }
bool AppWindow::points_mode() const { return bool_of(*window_, "points_mode"); }
void AppWindow::set_points_mode(bool value) { put(*window_, "points_mode", value); }

// Each installer overwrites the relay's handler. Passing an empty function turns the callback back
// into a no-op.
void AppWindow::on_open_stack(std::function<void()> handler) { relay_->open_stack_handler = std::move(handler); }
void AppWindow::on_image_clicked(std::function<void(float, float)> handler) {
    relay_->image_clicked_handler = std::move(handler);
}
void AppWindow::on_point_moved(std::function<void(std::int32_t, float, float)> handler) {
    relay_->point_moved_handler = std::move(handler);
}
void AppWindow::on_point_removed(std::function<void(std::int32_t)> handler) {
    relay_->point_removed_handler = std::move(handler);
}
void AppWindow::on_plane_edited(std::function<void()> handler) { relay_->plane_edited_handler = std::move(handler); }
void AppWindow::on_clear_points(std::function<void()> handler) { relay_->clear_points_handler = std::move(handler); }
void AppWindow::on_reset_plane(std::function<void()> handler) { relay_->reset_plane_handler = std::move(handler); }
void AppWindow::on_thickness_edited(std::function<void()> handler) {
    relay_->thickness_edited_handler = std::move(handler);
}
void AppWindow::on_sharp_outlines_edited(std::function<void()> handler) {
    relay_->sharp_outlines_edited_handler = std::move(handler);
}
void AppWindow::on_overlay_edited(std::function<void()> handler) {
    relay_->overlay_edited_handler = std::move(handler);
}
void AppWindow::on_export_result(std::function<void()> handler) {
    relay_->export_result_handler = std::move(handler);
}
void AppWindow::on_show_license(std::function<void()> handler) { relay_->show_license_handler = std::move(handler); }
void AppWindow::on_show_notice(std::function<void()> handler) { relay_->show_notice_handler = std::move(handler); }

}  // namespace quorel::ui

#include "app_window.moc"
