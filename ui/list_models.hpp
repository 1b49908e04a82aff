// The window's two list models: the frame list and the focus-point markers.
// Both are observable lists whose rows can be replaced in place (views keep
// their row elements, so a marker being dragged stays the same element) or
// reset when the number of rows changes.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace quorel::ui {

// One row of the frame list, in stack order.
struct FrameRow {
    QString distance;   // focus-distance text; empty hides the row's distance cell
    QString file_name;  // the frame's file name

    friend bool operator==(const FrameRow&, const FrameRow&) = default;
};

// One focus-point marker, in the edit's order; its row index is the index that
// point_moved and point_removed carry.
struct FocusPoint {
    float x = 0.0f;          // fraction 0 … 1 of the shown image's width, from the left edge
    float y = 0.0f;          // fraction 0 … 1 of the shown image's height, from the top edge
    bool confident = true;   // green when true, amber when false

    friend bool operator==(const FocusPoint&, const FocusPoint&) = default;
};

// What both models share: the count QML binds to, and rows that are replaced
// in place when their number stays the same.
class RowListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    virtual int count() const = 0;
    int rowCount(const QModelIndex& parent = {}) const override;

signals:
    void countChanged();

protected:
    // Same number of rows: changed rows are updated in place (dataChanged);
    // otherwise the model is reset and views rebuild their rows.
    template <class Row>
    void replace(std::vector<Row>& current, std::vector<Row> rows) {
        if (rows.size() == current.size()) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i] == current[i]) {
                    continue;
                }
                current[i] = std::move(rows[i]);
                const QModelIndex at = index(static_cast<int>(i));
                emit dataChanged(at, at);
            }
            return;
        }
        beginResetModel();
        current = std::move(rows);
        endResetModel();
        emit countChanged();
    }

    // Whether `index` names one of `count()` rows.
    bool holds(const QModelIndex& index) const;
};

// Rows of FrameRow. QML roles: distance, file_name.
class FrameRowModel : public RowListModel {
    Q_OBJECT
    QML_ANONYMOUS

public:
    enum Role { DistanceRole = Qt::UserRole + 1, FileNameRole };

    explicit FrameRowModel(std::vector<FrameRow> rows = {}, QObject* parent = nullptr);

    void replace_rows(std::vector<FrameRow> rows) { replace(rows_, std::move(rows)); }
    const std::vector<FrameRow>& rows() const { return rows_; }
    int count() const override { return static_cast<int>(rows_.size()); }

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<FrameRow> rows_;
};

// Rows of FocusPoint. QML roles: x_fraction, y_fraction, confident (the plain
// names x and y would shadow a delegate's own position). A reset creates the
// markers anew; an in-place update keeps a dragged marker the same element.
class FocusPointModel : public RowListModel {
    Q_OBJECT
    QML_ANONYMOUS

public:
    enum Role { XRole = Qt::UserRole + 1, YRole, ConfidentRole };

    explicit FocusPointModel(std::vector<FocusPoint> rows = {}, QObject* parent = nullptr);

    void replace_rows(std::vector<FocusPoint> rows) { replace(rows_, std::move(rows)); }
    const std::vector<FocusPoint>& rows() const { return rows_; }
    int count() const override { return static_cast<int>(rows_.size()); }

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<FocusPoint> rows_;
};

}  // namespace quorel::ui
