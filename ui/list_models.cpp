// Row access and role names for the window's two list models.
#include "ui/list_models.hpp"

namespace quorel::ui {

// Only the root has rows; a valid parent asks for a row's children, and a flat list has none, so
// the answer is 0.
int RowListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

bool RowListModel::holds(const QModelIndex& index) const {
    // Guards data() against stale or foreign indices; the bound comes from count(), so it follows
    // the rows vector as replace() swaps it.
    return index.isValid() && index.row() >= 0 && index.row() < count();
}

FrameRowModel::FrameRowModel(std::vector<FrameRow> rows, QObject* parent)
    : RowListModel(parent), rows_(std::move(rows)) {}

QVariant FrameRowModel::data(const QModelIndex& index, int role) const {
    if (!holds(index)) {
        return {};
    }
    // holds() has already proved row() non-negative, so the size_t cast cannot wrap.
    const FrameRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    // Any other role, Qt::DisplayRole included, yields an empty QVariant.
    case DistanceRole: return row.distance;
    case FileNameRole: return row.file_name;
    default: return {};
    }
}

QHash<int, QByteArray> FrameRowModel::roleNames() const {
    return {{DistanceRole, "distance"}, {FileNameRole, "file_name"}};
}

FocusPointModel::FocusPointModel(std::vector<FocusPoint> rows, QObject* parent)
    : RowListModel(parent), rows_(std::move(rows)) {}

QVariant FocusPointModel::data(const QModelIndex& index, int role) const {
    if (!holds(index)) {
        return {};
    }
    const FocusPoint& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    // The floats are widened to double so QML receives a plain number.
    case XRole: return static_cast<double>(row.x);
    case YRole: return static_cast<double>(row.y);
    case ConfidentRole: return row.confident;
    default: return {};
    }
}

QHash<int, QByteArray> FocusPointModel::roleNames() const {
    // Role ids start at Qt::UserRole + 1 to stay clear of Qt's own roles; these names are what
    // delegates bind to.
    return {{XRole, "x_fraction"}, {YRole, "y_fraction"}, {ConfidentRole, "confident"}};
}

}  // namespace quorel::ui
