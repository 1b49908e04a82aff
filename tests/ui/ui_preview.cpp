// Fills the main window with made-up data through AppWindow and writes
// screenshots: the fresh window, the filled window, the filled window at its
// minimum size, and a text window. Run under an X server (scripts/screenshot).
// Usage: quorel_ui_preview <output folder> light|dark
#include "ui/app_window.hpp"
#include "ui/text_window.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "support/item_tree.hpp"

namespace {

using quorel::fixtures::named;
using quorel::ui::AppWindow;
using quorel::ui::FocusPoint;
using quorel::ui::FrameRow;

// A smooth colour field with a few bands, at a proxy-like size (3:2).
QImage fake_preview() {
    // The image is 1500 × 1000, in 3:2 proportion. band lies in [0, 1], so red runs from 60 to
    // 210. Green rises from 80 towards 200 down the image, and blue falls from 170 towards 50
    // across it. The bytes are written in Format_RGBA8888 order.
    const int w = 1500;
    const int h = 1000;
    QImage image(w, h, QImage::Format_RGBA8888);
    for (int y = 0; y < h; ++y) {
        auto* row = image.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const double band = 0.5 + 0.5 * std::sin(x * 0.02) * std::cos(y * 0.015);
            row[4 * x + 0] = static_cast<uchar>(60 + 150 * band);
            // This is integer arithmetic, so 120 * y / h truncates; for example y = 999 gives 119
            // and green 199.
            row[4 * x + 1] = static_cast<uchar>(80 + 120 * y / h);
            row[4 * x + 2] = static_cast<uchar>(170 - 120 * x / w);
            row[4 * x + 3] = 255;
        }
    }
    return image;
}

void fill(AppWindow& app) {
    std::vector<FrameRow> frames;
    // The 40 frames have distances from 0.30 m to 0.69 m (0.30 + 0.01·39) and names IMG_4100 to
    // IMG_4139, except frame 3, which gets a long name.
    for (int i = 0; i < 40; ++i) {
        const QString name = i == 3 ? QStringLiteral("a_very_long_file_name_from_the_camera_session_%1.tif").arg(i)
                                    : QStringLiteral("IMG_%1.tif").arg(4100 + i);
        frames.push_back({QStringLiteral("%1 m").arg(0.30 + 0.01 * i, 0, 'f', 2), name});
    }
    app.set_frames(std::move(frames));
    app.set_points({{0.25f, 0.3f, true}, {0.7f, 0.55f, false}, {0.5f, 0.8f, true}});
    app.set_preview(fake_preview());
    app.set_stack_loaded(true);
    app.set_window_title(QStringLiteral("Quorel — session"));
    app.set_stack_info(QStringLiteral("40 frames, 6000 × 4000\nFocus 0.30 m to 0.69 m\nCanon EOS R5"));
    app.set_colour_text(QStringLiteral("Colour: Display P3 → Built-in display"));
    app.set_focus_max(39.0f);
    app.set_depth_max(39.0f);
    app.set_tilt_limit(2.0f);
    // A focus value of 19.5 is halfway along the 0 to 39 range set just above.
    app.set_focus_value(19.5f);
    app.set_tilt_value(0.4f);
    app.set_focus_text(QStringLiteral("0.49 m"));
    app.set_tilt_text(QStringLiteral("+0.40"));
    app.set_swing_text(QStringLiteral("+0.00"));
    app.set_depth_text(QStringLiteral("off"));
    app.set_pivot_x(0.4f);
    app.set_pivot_y(0.45f);
    app.set_points_mode(true);
    app.set_overlay_index(2);
    app.set_status_text(QStringLiteral("Loaded in 4.2 s."));
}

// What a dark desktop's platform theme would hand out. The application palette
// sets the window's scheme; the Quick Controls take their colours from the
// platform theme, which Xvfb lacks, so each window gets the palette as well.
QPalette dark_palette() {
    // The palette starts from the application palette, overrides twelve roles in every group, and
    // then greys only the disabled text roles.
    QPalette palette = QApplication::palette();
    const QColor light(0xEE, 0xEE, 0xEE);
    for (const auto& [role, colour] : {std::pair{QPalette::Window, QColor(0x1C, 0x1C, 0x1C)},
                                       std::pair{QPalette::WindowText, light},
                                       std::pair{QPalette::Base, QColor(0x24, 0x24, 0x24)},
                                       std::pair{QPalette::AlternateBase, QColor(0x2C, 0x2C, 0x2C)},
                                       std::pair{QPalette::Text, light},
                                       std::pair{QPalette::Button, QColor(0x35, 0x35, 0x35)},
                                       std::pair{QPalette::ButtonText, light},
                                       std::pair{QPalette::Light, QColor(0x50, 0x50, 0x50)},
                                       std::pair{QPalette::Midlight, QColor(0x40, 0x40, 0x40)},
                                       std::pair{QPalette::Mid, QColor(0x30, 0x30, 0x30)},
                                       std::pair{QPalette::Dark, QColor(0x18, 0x18, 0x18)},
                                       std::pair{QPalette::Shadow, QColor(0x00, 0x00, 0x00)}}) {
        palette.setColor(QPalette::All, role, colour);
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    return palette;
}

void give_palette(QQuickWindow& window, const QPalette& palette) {
    // Returns without change when the window has no palette object. Otherwise each role is set
    // under its QML name, and the disabled group is set only if it exists.
    auto* roles = window.property("palette").value<QObject*>();
    if (roles == nullptr) {
        return;
    }
    for (const auto& [name, role] : {std::pair{"window", QPalette::Window}, std::pair{"windowText", QPalette::WindowText},
                                     std::pair{"base", QPalette::Base}, std::pair{"alternateBase", QPalette::AlternateBase},
                                     std::pair{"text", QPalette::Text}, std::pair{"button", QPalette::Button},
                                     std::pair{"buttonText", QPalette::ButtonText}, std::pair{"light", QPalette::Light},
                                     std::pair{"midlight", QPalette::Midlight}, std::pair{"mid", QPalette::Mid},
                                     std::pair{"dark", QPalette::Dark}, std::pair{"shadow", QPalette::Shadow}}) {
        roles->setProperty(name, palette.color(role));
    }
    if (auto* disabled = roles->property("disabled").value<QObject*>()) {
        for (const char* name : {"windowText", "text", "buttonText"}) {
            disabled->setProperty(name, QColor(0x80, 0x80, 0x80));
        }
    }
}

bool save(QQuickWindow& window, const QString& path) {
    // The 300 ms wait lets the window render before it is grabbed. The outcome is printed, and it
    // is returned so that main can combine the results.
    QTest::qWait(300);
    const bool ok = window.grabWindow().save(path);
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // QApplication is created before argc is checked because it takes out the Qt options it
    // recognises from argc and argv.
    QApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: quorel_ui_preview <output folder> light|dark\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QString scheme = QString::fromLocal8Bit(argv[2]);
    // Any scheme other than "dark" keeps the default palette, but it still prefixes every file
    // name.
    const bool dark = scheme == QLatin1String("dark");
    if (dark) {
        QApplication::setPalette(dark_palette());
    }

    auto made = AppWindow::make();
    if (!made) {
        std::fprintf(stderr, "Error: %s\n", qPrintable(made.error()));
        return 1;
    }
    AppWindow& app = **made;
    QQuickWindow& window = app.window();
    if (dark) {
        give_palette(window, dark_palette());
    }
    window.show();
    // save is called before "&& ok" on each later line, so every screenshot is still attempted
    // after an earlier one fails.
    bool ok = save(window, out.filePath(scheme + QStringLiteral("-fresh.png")));
    fill(app);
    ok = save(window, out.filePath(scheme + QStringLiteral("-filled.png"))) && ok;
    app.set_overlay_index(1);
    // Overlay 1 is shown at 960 × 700, which is taken as the window's minimum size.
    window.resize(960, 700);
    ok = save(window, out.filePath(scheme + QStringLiteral("-minimum.png"))) && ok;
    app.set_overlay_index(2);
    QTest::qWait(100);  // the layout settles before the scroll range is read
    QQuickItem* groups = named(window.contentItem(), QStringLiteral("groups_view"));
    if (groups == nullptr) {
        std::fprintf(stderr, "Error: no groups_view\n");
        return 1;
    }
    // Setting contentY to contentHeight minus the view height scrolls the groups view to its
    // bottom.
    groups->setProperty("contentY", groups->property("contentHeight").toDouble() - groups->height());
    ok = save(window, out.filePath(scheme + QStringLiteral("-minimum-scrolled.png"))) && ok;

    auto text = quorel::ui::TextWindow::make(app);
    if (!text) {
        std::fprintf(stderr, "Error: %s\n", qPrintable(text.error()));
        return 1;
    }
    if (dark) {
        give_palette((*text)->window(), dark_palette());
    }
    (*text)->set_title(QStringLiteral("Quorel License"));
    QString body;
    // Sixty numbered lines give the text window enough content to wrap and scroll.
    for (int i = 1; i <= 60; ++i) {
        body += QStringLiteral("%1. A numbered section of the licence, long enough to wrap inside the window.\n").arg(i);
    }
    (*text)->set_text(body);
    ok = (*text)->show().has_value() && ok;
    ok = save((*text)->window(), out.filePath(scheme + QStringLiteral("-text.png"))) && ok;
    // The exit code is 0 only if every save and the text window's show succeeded.
    return ok ? 0 : 1;
}
