// Texture upload for the preview image.
#include "ui/preview_view.hpp"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>

namespace quorel::ui {

PreviewView::PreviewView(QQuickItem* parent) : QQuickItem(parent) {
    // Without this flag the scene graph never calls updatePaintNode for this item.
    setFlag(ItemHasContents, true);
}

void PreviewView::set_image(const QImage& image) {
    image_ = image;
    // Marks the texture stale; update() schedules a sync in which updatePaintNode rebuilds it from
    // image_.
    image_dirty_ = true;
    emit imageChanged();
    update();
}

QSGNode* PreviewView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGSimpleTextureNode*>(old);
    // With nothing to draw the node is dropped, and the flag stays set so a texture is made again
    // once an image and a size are present.
    if (image_.isNull() || width() <= 0.0 || height() <= 0.0) {
        delete node;
        image_dirty_ = true;
        return nullptr;
    }
    if (node == nullptr) {
        node = new QSGSimpleTextureNode;
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        // A new node has no texture yet, so one is needed even if the image itself is unchanged.
        image_dirty_ = true;
    }
    if (image_dirty_) {
        // The node owns its texture and deletes the previous one when replaced.
        node->setTexture(window()->createTextureFromImage(image_));
        image_dirty_ = false;
    }
    // The rect is set on every sync so the texture stretches to the item's current size.
    node->setRect(boundingRect());
    return node;
}

}  // namespace quorel::ui
