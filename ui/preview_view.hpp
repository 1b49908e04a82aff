// The preview image element: shows an RGBA8 QImage as one texture, stretched to
// the item's rectangle. The texture is made from the image that is current when
// the scene graph syncs; nothing is cached beyond the one texture in use.
#pragma once

#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace quorel::ui {

class PreviewView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY imageChanged)
    Q_PROPERTY(int image_width READ image_width NOTIFY imageChanged)
    Q_PROPERTY(int image_height READ image_height NOTIFY imageChanged)

public:
    explicit PreviewView(QQuickItem* parent = nullptr);

    QImage image() const { return image_; }
    void set_image(const QImage& image);
    int image_width() const { return image_.width(); }    // 0 for the empty image
    int image_height() const { return image_.height(); }  // 0 for the empty image

signals:
    void imageChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QImage image_;
    bool image_dirty_ = false;
};

}  // namespace quorel::ui
