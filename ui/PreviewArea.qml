// The preview area: the composite fitted without distortion on a dark
// background, the pivot ring, one disc per focus point and, before the first
// load, an invitation to open a folder. Reports clicks on the shown image as
// fractions of it, disc drags and disc removals.
import QtQuick
import Quorel

Rectangle {
    id: area

    property alias preview: image.image
    property real pivot_x: 0.5
    property real pivot_y: 0.5
    property var points: null
    property bool stack_loaded: false
    property bool busy: false

    signal image_clicked(real u, real v)
    signal point_moved(int index, real x, real y)
    signal point_removed(int index)

    // The shown image's rectangle, in double precision; an empty preview is
    // fitted as if it had the aspect 1.5.
    readonly property real aspect: image.image_height !== 0 ? image.image_width / image.image_height : 1.5
    readonly property real shown_width: Math.min(width, aspect * height)
    readonly property real shown_height: shown_width / aspect
    readonly property real shown_x: (width - shown_width) * 0.5
    readonly property real shown_y: (height - shown_height) * 0.5

    color: "#202020"
    clip: true

    PreviewView {
        id: image
        objectName: "preview_image"
        Accessible.role: Accessible.Graphic
        Accessible.name: "Preview"
        x: area.shown_x
        y: area.shown_y
        width: area.shown_width
        height: area.shown_height
    }

    MouseArea {
        objectName: "click_area"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onClicked: (mouse) => {
            const u = (mouse.x - area.shown_x) / area.shown_width;
            const v = (mouse.y - area.shown_y) / area.shown_height;
            // Inclusive bounds; NaN (an empty rectangle) fails every comparison.
            if (u >= 0 && u <= 1 && v >= 0 && v <= 1)
                area.image_clicked(u, v);
        }
    }

    Loader {
        objectName: "pivot_marker"
        active: area.stack_loaded
        sourceComponent: Rectangle {
            x: area.shown_x + area.pivot_x * area.shown_width - 9
            y: area.shown_y + area.pivot_y * area.shown_height - 9
            width: 18
            height: 18
            radius: 9
            color: "transparent"
            border.width: 2
            border.color: "#FFFFFF"

            Rectangle {
                x: 7
                y: 7
                width: 4
                height: 4
                radius: 2
                color: "#FFFFFF"
            }
        }
    }

    Repeater {
        model: area.points
        delegate: Rectangle {
            id: disc
            objectName: "point_marker"

            required property int index
            required property real x_fraction
            required property real y_fraction
            required property bool confident

            x: area.shown_x + area.shown_width * x_fraction - 7
            y: area.shown_y + area.shown_height * y_fraction - 7
            width: 14
            height: 14
            radius: 7
            color: confident ? "#3CD25A" : "#FFB000"
            border.width: 2
            border.color: "#202020"

            MouseArea {
                // Where the press happened, measured from the disc, which moves
                // with the rows written back during the drag.
                property real press_x: 0
                property real press_y: 0

                anchors.fill: parent
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                cursorShape: pressed ? Qt.ClosedHandCursor : Qt.OpenHandCursor
                onPressed: (mouse) => {
                    press_x = mouse.x;
                    press_y = mouse.y;
                    if (mouse.button === Qt.RightButton
                            || (mouse.button === Qt.LeftButton && (mouse.modifiers & Qt.ControlModifier)))
                        area.point_removed(disc.index);
                }
                onPositionChanged: (mouse) => {
                    if (!(mouse.buttons & Qt.LeftButton))
                        return;
                    const x = disc.x_fraction + (mouse.x - press_x) / area.shown_width;
                    const y = disc.y_fraction + (mouse.y - press_y) / area.shown_height;
                    area.point_moved(disc.index, Math.max(Math.min(x, 1), 0), Math.max(Math.min(y, 1), 0));
                }
            }
        }
    }

    Loader {
        objectName: "placeholder"
        active: !area.stack_loaded
        sourceComponent: Text {
            x: (area.width - width) * 0.5
            y: (area.height - height) * 0.5
            text: area.busy ? "" : "Open a folder of 8- or 16-bit TIFF frames to begin."
            color: "#A0A0A0"
            font.pixelSize: 15
        }
    }
}
