/*
 * Finds the monitor that shows a Qt window and that monitor's ICC profile bytes. On Windows both
 * come from the native helpers, reached through the window's native handle. Elsewhere the monitor
 * is the window's QScreen under Qt's name for it, and the profile is looked up by that name. Under
 * X11 the name's position in QGuiApplication::screens() picks the root-window property to read;
 * without X11 no profile is found. Each platform returns none while the window has no native
 * window.
 */
#include "controller/display.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#ifdef Q_OS_WIN
#include "controller/display_win.hpp"
#elif QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#endif

namespace quorel::controller {

#ifdef Q_OS_WIN

std::optional<CurrentDisplay> current_display(const QWindow* window) {
    // QWindow::winId would create a native window if none existed, so the handle is checked first.
    if (window == nullptr || window->handle() == nullptr) {
        return std::nullopt;
    }
    auto display = win::current_display(static_cast<std::uintptr_t>(window->winId()));
    if (!display) {
        return std::nullopt;
    }
    return CurrentDisplay{std::move(display->device_name), std::move(display->profile)};
}

std::optional<std::vector<std::uint8_t>> display_profile(std::string_view device_name) {
    return win::display_profile(device_name);
}

#else

std::optional<CurrentDisplay> current_display(const QWindow* window) {
    if (window == nullptr || window->handle() == nullptr || window->screen() == nullptr) {
        return std::nullopt;
    }
    std::string name = window->screen()->name().toStdString();
    auto profile = display_profile(name);
    // A display without a profile is still returned, with its profile left empty.
    return CurrentDisplay{std::move(name), std::move(profile)};
}

#if QT_CONFIG(xcb)

namespace {

// The ICC profiles in X convention: screen 0's profile is the root window's
// _ICC_PROFILE, screen n's _ICC_PROFILE_n; the screens are numbered in Qt's
// order of QGuiApplication::screens().
std::optional<std::vector<std::uint8_t>> root_profile(xcb_connection_t* connection, int screen) {
    // Example: screen 0 reads _ICC_PROFILE and screen 2 reads _ICC_PROFILE_2.
    const std::string atom_name =
        screen == 0 ? std::string("_ICC_PROFILE") : "_ICC_PROFILE_" + std::to_string(screen);
    // Interning with only_if_exists set does not create the atom, so an unknown name comes back as
    // XCB_ATOM_NONE. XCB allocates its replies with malloc, hence std::free.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 1,
                                              static_cast<std::uint16_t>(atom_name.size()),
                                              atom_name.c_str()),
                              nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    // The first root of the setup is read for every screen number; the number only selects the
    // property's name.
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (root == nullptr) {
        return std::nullopt;
    }
    // The length is counted in 32-bit units: ask for the whole property.
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, root->root, atom->atom,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                               nullptr),
        &std::free);
    // Only an 8-bit property is taken as profile bytes. A missing property, or one of another
    // format, gives none.
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) {
        return std::nullopt;
    }
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    return std::vector<std::uint8_t>(data, data + length);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> display_profile(std::string_view device_name) {
    auto* x11 = qGuiApp == nullptr ? nullptr
                                   : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) {
        return std::nullopt;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The first screen whose Qt name matches fixes the property number; a name no screen has gives
    // none.
    for (int n = 0; n < screens.size(); ++n) {
        if (screens[n]->name().toStdString() == device_name) {
            return root_profile(x11->connection(), n);
        }
    }
    return std::nullopt;
}

#else

std::optional<std::vector<std::uint8_t>> display_profile(std::string_view) {
    return std::nullopt;
}

#endif
#endif

}  // namespace quorel::controller
