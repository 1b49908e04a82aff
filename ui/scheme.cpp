// Palette roles, light and dark.
#include "ui/scheme.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

namespace quorel::ui {

namespace {

// Fading keeps the hue and multiplies only the alpha.
QColor with_alpha_times(QColor colour, double factor) {
    // Example: the light foreground has alpha 230/255, about 0.90; times 0.6 gives about 0.54,
    // times 0.5 about 0.45.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * factor));
    return colour;
}

}  // namespace

bool is_dark(const QPalette& palette) {
    // lightness() runs 0 to 255, so 128 splits the range in half; a window colour of lightness 127
    // counts as dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

// dark_ is read once here; later changes arrive only through eventFilter.
Scheme::Scheme(QObject* parent) : QObject(parent), dark_(is_dark(QGuiApplication::palette())) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // If no application object exists yet, no filter is installed and the scheme keeps its
        // first reading.
        app->installEventFilter(this);
    }
}

bool Scheme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() &&
        event->type() == QEvent::ApplicationPaletteChange) {
        const bool dark = is_dark(QGuiApplication::palette());
        // changed() fires only when the side flips between light and dark, not on every palette
        // change.
        if (dark != dark_) {
            dark_ = dark;
            emit changed();
        }
    }
    // The event is always passed on, never consumed, so the application still handles the palette
    // change.
    return QObject::eventFilter(watched, event);
}

QColor Scheme::background() const {
    return dark_ ? QColor(0x1C, 0x1C, 0x1C) : QColor(0xFA, 0xFA, 0xFA);
}

QColor Scheme::foreground() const {
    // The light foreground is black at alpha 230 rather than opaque, and the faint, status and
    // dimmed colours scale that alpha.
    return dark_ ? QColor(0xFF, 0xFF, 0xFF) : QColor(0x00, 0x00, 0x00, 230);
}

QColor Scheme::alternate_background() const {
    return dark_ ? QColor(0x2C, 0x2C, 0x2C) : QColor(0xF0, 0xF0, 0xF0);
}

QColor Scheme::border() const {
    return dark_ ? QColor(0xFF, 0xFF, 0xFF, 20) : QColor(0x00, 0x00, 0x00, 115);
}

QColor Scheme::faint_foreground() const { return with_alpha_times(foreground(), 0.6); }

QColor Scheme::status_foreground() const { return with_alpha_times(foreground(), 0.7); }

QColor Scheme::dimmed_foreground() const { return with_alpha_times(foreground(), 0.5); }

}  // namespace quorel::ui
