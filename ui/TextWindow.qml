// A read-only text window: one scrollable, word-wrapped monospace view with an
// 8 px margin and a context menu offering Copy and Select All.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Quorel

Window {
    id: window

    property string text: ""

    minimumWidth: 400
    minimumHeight: 300
    width: 720
    height: 640
    color: Scheme.background

    ScrollView {
        objectName: "text_scroll"
        x: 8
        y: 8
        width: Math.max(0, window.width - 16)
        height: window.height - 16

        TextArea {
            id: view
            objectName: "text_view"
            text: window.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextArea.Wrap
            font.family: "monospace"
            font.pixelSize: 12

            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                cursorShape: Qt.IBeamCursor
                onPressed: (mouse) => menu.popup()
            }

            Menu {
                id: menu
                objectName: "text_menu"
                MenuItem {
                    text: "Copy"
                    enabled: view.selectedText.length > 0
                    onTriggered: view.copy()
                }
                MenuItem {
                    text: "Select All"
                    onTriggered: view.selectAll()
                }
            }
        }
    }
}
