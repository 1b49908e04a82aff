// The four palette roles of the program's own elements, light or dark. Qt 6.4
// has no colour-scheme API, so the scheme is read from the platform palette:
// a window colour darker than mid-grey means the dark scheme. Follows changes
// of the application palette.
#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QtQml/qqmlregistration.h>

namespace quorel::ui {

// True when a palette's window colour is in the dark half of the lightness range.
bool is_dark(const QPalette& palette);

class Scheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
    Q_PROPERTY(QColor alternate_background READ alternate_background NOTIFY changed)
    Q_PROPERTY(QColor border READ border NOTIFY changed)
    // The foreground with its alpha multiplied by 0.6 (secondary texts), 0.7
    // (status line) and 0.5 (group titles before the first load).
    Q_PROPERTY(QColor faint_foreground READ faint_foreground NOTIFY changed)
    Q_PROPERTY(QColor status_foreground READ status_foreground NOTIFY changed)
    Q_PROPERTY(QColor dimmed_foreground READ dimmed_foreground NOTIFY changed)

public:
    explicit Scheme(QObject* parent = nullptr);

    bool dark() const { return dark_; }
    QColor background() const;
    QColor foreground() const;
    QColor alternate_background() const;
    QColor border() const;
    QColor faint_foreground() const;
    QColor status_foreground() const;
    QColor dimmed_foreground() const;

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool dark_ = false;
};

}  // namespace quorel::ui
