// Row storage and change notification for the window's two list models.
#include "ui/list_models.hpp"

namespace quorel::ui {

FrameRowModel::FrameRowModel(std::vector<FrameRow> rows, QObject* parent)
    : QAbstractListModel(parent), rows_(std::move(rows)) {}

void FrameRowModel::replace_rows(std::vector<FrameRow> rows) {
    if (rows.size() == rows_.size()) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] == rows_[i]) {
                continue;
            }
            rows_[i] = std::move(rows[i]);
            const QModelIndex at = index(static_cast<int>(i));
            emit dataChanged(at, at);
        }
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    emit countChanged();
}

int FrameRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant FrameRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    const FrameRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case DistanceRole: return row.distance;
    case FileNameRole: return row.file_name;
    default: return {};
    }
}

QHash<int, QByteArray> FrameRowModel::roleNames() const {
    return {{DistanceRole, "distance"}, {FileNameRole, "file_name"}};
}

FocusPointModel::FocusPointModel(std::vector<FocusPoint> rows, QObject* parent)
    : QAbstractListModel(parent), rows_(std::move(rows)) {}

void FocusPointModel::replace_rows(std::vector<FocusPoint> rows) {
    if (rows.size() == rows_.size()) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] == rows_[i]) {
                continue;
            }
            rows_[i] = rows[i];
            const QModelIndex at = index(static_cast<int>(i));
            emit dataChanged(at, at);
        }
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    emit countChanged();
}

int FocusPointModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant FocusPointModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    const FocusPoint& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case XRole: return static_cast<double>(row.x);
    case YRole: return static_cast<double>(row.y);
    case ConfidentRole: return row.confident;
    default: return {};
    }
}

QHash<int, QByteArray> FocusPointModel::roleNames() const {
    return {{XRole, "x_fraction"}, {YRole, "y_fraction"}, {ConfidentRole, "confident"}};
}

}  // namespace quorel::ui
