// AppWindow: the main window. Root properties carry what the controller writes,
// the controls' values are root properties bound two-way to the controls, and
// user actions are the signals below. The window holds no program logic.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Qt.labs.platform as Platform
import Quorel

Window {
    id: root
    objectName: "AppWindow"

    // Written by the controller.
    property string window_title: "Quorel"
    property bool busy: false
    property bool stack_loaded: false
    property string status_text: ""
    property string stack_info: "No stack loaded."
    property string colour_text: ""
    property var frames: null
    property var points: null
    property alias preview: preview_area.preview
    property real pivot_x: 0.5
    property real pivot_y: 0.5
    property real focus_max: 1
    property real depth_max: 1
    property real tilt_limit: 1
    property string focus_text: ""
    property string tilt_text: ""
    property string swing_text: ""
    property string depth_text: ""

    // The controls' own values.
    property alias focus_value: focus_slider.value
    property alias tilt_value: tilt_slider.value
    property alias swing_value: swing_slider.value
    property alias extra_depth: depth_slider.value
    property alias sharp_outlines: outlines_switch.checked
    property alias overlay_index: overlay_combo.currentIndex
    // Kept here because the Sensitivity slider exists only for focus peaking.
    property real sensitivity: 0.5
    property bool points_mode: false

    // Decided once at creation: whether the platform shows a native menu bar.
    property bool native_menu_bar: false

    signal open_stack()
    signal image_clicked(real u, real v)
    signal point_moved(int index, real x, real y)
    signal point_removed(int index)
    signal plane_edited()
    signal clear_points()
    signal reset_plane()
    signal thickness_edited()
    signal sharp_outlines_edited()
    signal overlay_edited()
    signal export_result()
    signal show_license()
    signal show_notice()

    title: window_title
    color: Scheme.background
    minimumWidth: 960
    minimumHeight: 700
    width: 1400
    height: 900

    Loader {
        objectName: "platform_menu"
        active: root.native_menu_bar
        sourceComponent: Platform.MenuBar {
            window: root
            Platform.Menu {
                title: "About"
                Platform.MenuItem {
                    text: "License"
                    onTriggered: root.show_license()
                }
                Platform.MenuItem {
                    text: "Third-Party Notices"
                    onTriggered: root.show_notice()
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Loader {
            id: menu_bar
            objectName: "menu_bar"
            active: !root.native_menu_bar
            Layout.fillWidth: true
            Layout.preferredHeight: item ? Math.max(item.implicitHeight, 40) : 0
            visible: active
            sourceComponent: MenuBar {
                id: in_window_bar
                // The bar is taller than the style's item: the item spans it,
                // so its label sits on the bar's centre line and its highlight
                // fills the bar.
                delegate: MenuBarItem {
                    height: in_window_bar.availableHeight
                }
                Menu {
                    title: "About"
                    MenuItem {
                        text: "License"
                        onTriggered: root.show_license()
                    }
                    MenuItem {
                        text: "Third-Party Notices"
                        onTriggered: root.show_notice()
                    }
                }
            }
        }

        RowLayout {
            objectName: "columns"
            spacing: 0
            Layout.fillWidth: true
            Layout.fillHeight: true

            Item {
                objectName: "left_column"
                Layout.minimumWidth: 260
                Layout.preferredWidth: 260
                Layout.maximumWidth: 260
                Layout.fillHeight: true
                implicitHeight: left_column_layout.implicitHeight + 16

                ColumnLayout {
                    id: left_column_layout
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 8

                    Button {
                        objectName: "open_button"
                        text: "Open Stack Folder…"
                        enabled: !root.busy
                        Layout.fillWidth: true
                        Layout.minimumWidth: implicitWidth
                        onClicked: root.open_stack()
                    }

                    Text {
                        objectName: "stack_summary"
                        text: root.stack_info
                        wrapMode: Text.WordWrap
                        color: Scheme.foreground
                        Layout.fillWidth: true
                    }

                    Loader {
                        objectName: "colour_line"
                        active: root.colour_text !== ""
                        visible: active
                        Layout.fillWidth: true
                        Layout.preferredHeight: item ? item.implicitHeight : 0
                        sourceComponent: Text {
                            text: root.colour_text
                            wrapMode: Text.WordWrap
                            font.pixelSize: 12
                            color: Scheme.faint_foreground
                        }
                    }

                    ListView {
                        objectName: "frame_list"
                        clip: true
                        model: root.frames
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: 50
                        ScrollBar.vertical: ScrollBar {}

                        delegate: Item {
                            id: frame_row
                            objectName: "frame_row"
                            required property string distance
                            required property string file_name

                            width: ListView.view.width
                            height: 22

                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 4
                                anchors.rightMargin: 12
                                spacing: 8

                                TailText {
                                    objectName: "frame_name"
                                    text: frame_row.file_name
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                    Layout.preferredWidth: 0
                                    Layout.preferredHeight: 22
                                }
                                Text {
                                    objectName: "frame_distance"
                                    visible: frame_row.distance !== ""
                                    text: frame_row.distance
                                    color: Scheme.faint_foreground
                                    verticalAlignment: Text.AlignVCenter
                                    Layout.preferredHeight: 22
                                }
                            }
                        }
                    }
                }
            }

            PreviewArea {
                id: preview_area
                objectName: "preview_area"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: 0
                pivot_x: root.pivot_x
                pivot_y: root.pivot_y
                points: root.points
                stack_loaded: root.stack_loaded
                busy: root.busy
                onImage_clicked: (u, v) => root.image_clicked(u, v)
                onPoint_moved: (index, x, y) => root.point_moved(index, x, y)
                onPoint_removed: (index) => root.point_removed(index)
            }

            Item {
                id: right_column
                objectName: "right_column"
                Layout.minimumWidth: 300
                Layout.preferredWidth: 300
                Layout.maximumWidth: 300
                Layout.fillHeight: true
                implicitHeight: right_column_layout.implicitHeight + 16

                ColumnLayout {
                    id: right_column_layout
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 12

                    // The groups at their natural height while they fit above the
                    // export button; when they do not (a small window, a long hint
                    // and the overlay's extra row), they scroll, and the export
                    // button and the status line stay at the bottom, in reach.
                    Flickable {
                        id: groups_view
                        objectName: "groups_view"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: 0
                        Layout.preferredHeight: contentHeight
                        Layout.maximumHeight: contentHeight
                        contentWidth: width
                        contentHeight: groups.implicitHeight
                        interactive: contentHeight > height
                        clip: interactive
                        boundsBehavior: Flickable.StopAtBounds
                        // Lies in the column's right padding, clear of the boxes.
                        ScrollBar.vertical: ScrollBar {
                            parent: right_column
                            x: right_column.width - width
                            y: right_column_layout.y + groups_view.y
                            height: groups_view.height
                            policy: groups_view.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                        }

                        // A control that takes the keyboard focus out of sight (Tab)
                        // is scrolled into view.
                        Connections {
                            target: root
                            function onActiveFocusItemChanged() {
                                const focused = root.activeFocusItem;
                                let inside = focused;
                                while (inside && inside !== groups)
                                    inside = inside.parent;
                                if (!inside || !groups_view.interactive)
                                    return;
                                const area = focused.mapToItem(groups, 0, 0, focused.width, focused.height);
                                if (area.y < groups_view.contentY)
                                    groups_view.contentY = area.y;
                                else if (area.y + area.height > groups_view.contentY + groups_view.height)
                                    groups_view.contentY = area.y + area.height - groups_view.height;
                            }
                        }

                        ColumnLayout {
                            id: groups
                            width: groups_view.width
                            spacing: 12

                            GroupFrame {
                                title: "Focus plane"
                                active: root.stack_loaded
                                box_spacing: 12
                                Layout.fillWidth: true

                                LabeledSlider {
                                    id: focus_slider
                                    objectName: "focus_slider"
                                    label: "Focus"
                                    value_text: root.focus_text
                                    minimum: 0
                                    maximum: root.focus_max
                                    reset_value: root.focus_max * 0.5
                                    enabled: root.stack_loaded
                                    Layout.fillWidth: true
                                    onEdited: root.plane_edited()
                                }
                                LabeledSlider {
                                    id: tilt_slider
                                    objectName: "tilt_slider"
                                    label: "Tilt"
                                    value_text: root.tilt_text
                                    minimum: -root.tilt_limit
                                    maximum: root.tilt_limit
                                    reset_value: 0
                                    enabled: root.stack_loaded
                                    Layout.fillWidth: true
                                    onEdited: root.plane_edited()
                                }
                                LabeledSlider {
                                    id: swing_slider
                                    objectName: "swing_slider"
                                    label: "Swing"
                                    value_text: root.swing_text
                                    minimum: -root.tilt_limit
                                    maximum: root.tilt_limit
                                    reset_value: 0
                                    enabled: root.stack_loaded
                                    Layout.fillWidth: true
                                    onEdited: root.plane_edited()
                                }
                                RowLayout {
                                    spacing: 6
                                    Layout.fillWidth: true

                                    Button {
                                        objectName: "pivot_button"
                                        text: "Set Pivot"
                                        highlighted: !root.points_mode
                                        enabled: root.stack_loaded
                                        Layout.fillWidth: true
                                        Layout.preferredWidth: 100
                                        onClicked: root.points_mode = false
                                    }
                                    Button {
                                        objectName: "points_button"
                                        text: "Focus Points"
                                        highlighted: root.points_mode
                                        enabled: root.stack_loaded
                                        Layout.fillWidth: true
                                        Layout.preferredWidth: 100
                                        onClicked: root.points_mode = true
                                    }
                                }
                                Hint {
                                    objectName: "mode_hint"
                                    text: root.points_mode
                                          ? "Click what must be sharp: one point sets focus, two the tilt between them, three or more the whole plane. Drag a point to move it; right-click or Control-click it to remove it. Amber points lie on featureless areas."
                                          : "Click the image to set the pivot: tilt and swing turn the plane around it."
                                    Layout.fillWidth: true
                                }
                                RowLayout {
                                    spacing: 6
                                    Layout.fillWidth: true

                                    Button {
                                        objectName: "clear_button"
                                        text: "Clear Points"
                                        enabled: root.stack_loaded && root.points !== null && root.points.count > 0
                                        Layout.fillWidth: true
                                        Layout.preferredWidth: 100
                                        onClicked: root.clear_points()
                                    }
                                    Button {
                                        objectName: "reset_button"
                                        text: "Reset Plane"
                                        enabled: root.stack_loaded
                                        Layout.fillWidth: true
                                        Layout.preferredWidth: 100
                                        onClicked: root.reset_plane()
                                    }
                                }
                            }

                            GroupFrame {
                                title: "Depth of field"
                                active: root.stack_loaded
                                box_spacing: 8
                                Layout.fillWidth: true

                                LabeledSlider {
                                    id: depth_slider
                                    objectName: "depth_slider"
                                    label: "Extra depth"
                                    value_text: root.depth_text
                                    minimum: 0
                                    maximum: root.depth_max
                                    reset_value: 0
                                    enabled: root.stack_loaded
                                    Layout.fillWidth: true
                                    onEdited: root.thickness_edited()
                                }
                                Hint {
                                    text: "Widens the sharp zone around the focus plane: whatever lies up to this many frames in front of or behind it stays sharp. Off gives a pure tilt; the maximum makes the whole scene sharp, like a classic focus stack."
                                    Layout.fillWidth: true
                                }
                                Switch {
                                    id: outlines_switch
                                    objectName: "outlines_switch"
                                    text: "Sharp outlines"
                                    checked: true
                                    enabled: root.stack_loaded
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: implicitWidth
                                    onToggled: root.sharp_outlines_edited()
                                }
                                Hint {
                                    text: "Keeps the outlines of objects in the sharp zone crisp, without a soft halo. On glossy surfaces or around lamps it can leave small patches; switch it off there."
                                    Layout.fillWidth: true
                                }
                            }

                            GroupFrame {
                                title: "Overlay"
                                active: root.stack_loaded
                                box_spacing: 8
                                Layout.fillWidth: true

                                ComboBox {
                                    id: overlay_combo
                                    objectName: "overlay_combo"
                                    model: ["None", "Plane band", "Focus peaking"]
                                    currentIndex: 0
                                    enabled: root.stack_loaded
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: implicitWidth
                                    onActivated: root.overlay_edited()
                                }
                                Loader {
                                    objectName: "overlay_legend"
                                    active: root.overlay_index === 1
                                    visible: active
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: item ? item.implicitHeight : 0
                                    sourceComponent: Hint {
                                        text: "Green: sharp. Blue: sharpest in an earlier frame. Orange: in a later one. Hatched: the plane is outside the stack."
                                    }
                                }
                                Loader {
                                    objectName: "sensitivity_loader"
                                    active: root.overlay_index === 2
                                    visible: active
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: item ? item.implicitHeight : 0
                                    sourceComponent: LabeledSlider {
                                        id: sensitivity_slider
                                        objectName: "sensitivity_slider"
                                        label: "Sensitivity"
                                        minimum: 0
                                        maximum: 1
                                        reset_value: 0.5
                                        Component.onCompleted: value = root.sensitivity
                                        onEdited: {
                                            root.sensitivity = value;
                                            root.overlay_edited();
                                        }

                                        Connections {
                                            target: root
                                            function onSensitivityChanged() {
                                                sensitivity_slider.value = root.sensitivity;
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }

                    Item {
                        Layout.fillHeight: true
                        Layout.fillWidth: true
                    }

                    Button {
                        objectName: "export_button"
                        text: "Export TIFF…"
                        highlighted: true
                        enabled: root.stack_loaded && !root.busy
                        Layout.fillWidth: true
                        Layout.minimumWidth: implicitWidth
                        onClicked: root.export_result()
                    }

                    Text {
                        objectName: "status_line"
                        text: root.status_text
                        wrapMode: Text.WordWrap
                        color: Scheme.status_foreground
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }
}
