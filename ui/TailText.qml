// A one-line text that, when wider than its box, shows its end flush right and
// covers the cut-off start with a "…" marker on a background box and a fade.
import QtQuick
import Quorel

Item {
    id: tail

    property string text: ""
    readonly property real text_width: label.implicitWidth
    // Strictly greater: a text exactly as wide as the box is shown whole.
    readonly property bool overflowing: text_width > width

    clip: true

    Text {
        id: label
        objectName: "tail_label"
        text: tail.text
        color: Scheme.foreground
        width: tail.text_width
        height: tail.height
        verticalAlignment: Text.AlignVCenter
        x: tail.overflowing ? tail.width - tail.text_width : 0
    }

    Loader {
        objectName: "tail_marker"
        active: tail.overflowing
        sourceComponent: Item {
            readonly property real e: marker.implicitWidth
            width: e + 2 + 14
            height: tail.height

            Rectangle {
                width: parent.e + 2
                height: parent.height
                color: Scheme.background
            }
            Rectangle {
                x: parent.e + 2
                width: 14
                height: parent.height
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Scheme.background }
                    GradientStop {
                        position: 1
                        color: Qt.rgba(Scheme.background.r, Scheme.background.g, Scheme.background.b, 0)
                    }
                }
            }
            Text {
                id: marker
                text: "…"
                width: implicitWidth
                height: parent.height
                color: Scheme.foreground
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
