// Searches of a Qt Quick window's visual tree. A Loader's or a Repeater's
// items hang off that tree only, with no QObject parent chain to the window,
// so findChild cannot reach them.
#pragma once

#include <QQuickItem>
#include <QString>

namespace quorel::fixtures {

// The first item under `root`, itself included, depth first, that `match`
// (called with a QQuickItem&) accepts.
template <class Match>
QQuickItem* first_item(QQuickItem* root, const Match& match) {
    if (match(*root)) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = first_item(child, match)) {
            return found;
        }
    }
    return nullptr;
}

// The first item of that name under `root`, depth first.
inline QQuickItem* named(QQuickItem* root, const QString& name) {
    return first_item(root, [&](const QQuickItem& item) { return item.objectName() == name; });
}

}  // namespace quorel::fixtures
