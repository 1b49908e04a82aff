// A small explanatory paragraph: dimmed, word-wrapped, 12 px. The parent sets
// the width; the height follows the wrapped lines.
import QtQuick
import Quorel

Text {
    wrapMode: Text.WordWrap
    font.pixelSize: 12
    color: Scheme.faint_foreground
}
