// A caption and a value text above a standard slider. Clicking the slider twice
// within 500 ms without changing it puts it back to reset_value. edited() is
// raised for every change the user makes and once after a reset; writing value
// from code raises nothing (the slider's moved() fires for user changes only).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorel

Item {
    id: control

    property string label: ""
    property string value_text: ""
    property real minimum: 0
    property real maximum: 0
    property real reset_value: 0
    property alias value: slider.value

    signal edited()

    // The user has changed the value since the pointer was last released.
    property bool moving: false
    // The reset window: set by a release without change, cleared by the tick.
    property bool timer_running: false
    // The slider's current press comes from an arrow key, not the pointer.
    property bool key_held: false
    // A press on the handle keeps the value it found until the pointer has
    // travelled past the drag threshold: the standard slider centres its handle
    // on the pointer at once, so a click a few pixels beside the centre would
    // count as a change and two of them would never reset.
    property bool holding: false
    property real held_value: 0
    property real press_x: 0  // in the slider's coordinates

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    function released() {
        if (moving) {
            timer_running = false;
        } else if (timer_running) {
            timer_running = false;
            // A NaN difference is not below the bound, so it resets too.
            if (!(Math.abs(slider.value - reset_value) < 1e-6)) {
                slider.value = reset_value;
                edited();
            }
        } else {
            timer_running = true;
        }
        moving = false;
    }

    ColumnLayout {
        id: column
        width: control.width
        spacing: 2

        RowLayout {
            spacing: 0
            Layout.fillWidth: true

            Text {
                text: control.label
                color: Scheme.foreground
                Layout.fillWidth: true
            }
            Text {
                objectName: "value_text"
                text: control.value_text
                color: Scheme.faint_foreground
                horizontalAlignment: Text.AlignRight
            }
        }

        Slider {
            id: slider
            objectName: "slider"
            Layout.fillWidth: true
            from: control.minimum
            to: control.maximum
            onMoved: {
                if (control.holding) {
                    // The pointer is where the slider has just centred the handle;
                    // the grip hears of this event only after the slider does.
                    const pointer_x = slider.leftPadding + slider.handle.width / 2
                                      + slider.visualPosition * (slider.availableWidth - slider.handle.width);
                    if (Math.abs(pointer_x - control.press_x) <= grip.dragThreshold) {
                        slider.value = control.held_value;
                        return;
                    }
                    control.holding = false;
                }
                control.moving = true;
                control.edited();
            }
            // The standard slider counts an arrow key as a press as well; only
            // the pointer's release ends a click, so a key leaves it changing.
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Left || event.key === Qt.Key_Right)
                    control.key_held = true;
                event.accepted = false;
            }
            onPressedChanged: {
                if (pressed)
                    return;
                if (control.key_held)
                    control.key_held = false;
                else
                    control.released();
                control.holding = false;
            }

            // Passive: the slider still takes the press, the drag and the release.
            // The press reaches the grip first (the handle lies above the slider),
            // so the value is held before the slider's press moves it.
            PointHandler {
                id: grip
                parent: slider.handle
                onActiveChanged: {
                    if (active) {
                        control.held_value = slider.value;
                        control.press_x = slider.handle.x + point.pressPosition.x;
                        control.holding = true;
                    } else if (!slider.pressed) {
                        control.holding = false;
                    }
                }
            }
        }
    }

    Timer {
        id: reset_timer
        interval: 500
        repeat: true
        running: control.timer_running
        onTriggered: control.timer_running = false
    }
}
