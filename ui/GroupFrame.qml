// A titled group of the right column: a bold title above a rounded box whose
// content layout has 8 px padding and packs its items at the top.
import QtQuick
import QtQuick.Layouts
import Quorel

ColumnLayout {
    id: group

    property string title: ""
    property bool active: false
    property real box_spacing: 8
    default property alias content: box_layout.data

    spacing: 4

    Text {
        objectName: "group_title"
        text: group.title
        font.weight: 700
        color: group.active ? Scheme.foreground : Scheme.dimmed_foreground
        Layout.fillWidth: true
    }

    Rectangle {
        id: box
        objectName: "group_box"
        Layout.fillWidth: true
        implicitHeight: box_layout.implicitHeight + 16 + 4
        color: Scheme.alternate_background
        border.width: 1
        border.color: Scheme.border
        radius: 6

        ColumnLayout {
            id: box_layout
            x: 2 + 8
            y: 2 + 8
            width: box.width - 4 - 16
            spacing: group.box_spacing
        }
    }
}
