// The display colour against a real X server: Xvfb started here with
// -noreset, so the root window keeps the _ICC_PROFILE property that the test
// sets. Skipped where Xvfb is not installed.
#include <QApplication>

#include <gtest/gtest.h>
#include <lcms2.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "controller/display.hpp"
#include "controller/opening.hpp"
#include "session.hpp"

namespace quorel::controller::testing {
namespace {

// Builds a standard sRGB profile with the description "Test Monitor", which is the name the colour
// line is expected to end with, and returns it serialised. lcms is called twice: the first call
// only reports the size, and the second fills a buffer of that size.
std::vector<std::uint8_t> monitor_profile() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", "Test Monitor");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// Returns the first executable Xvfb found along PATH, or "/usr/bin:/bin" when PATH is unset. An
// empty entry, as in "a::b", yields the bare path "Xvfb", which is then tried relative to the
// working directory.
std::optional<std::string> find_xvfb() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The `<=` lets the segment after the last colon be tried. find returns npos there, so min
    // clamps end to the size, and start then becomes size + 1, which ends the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "Xvfb";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Xvfb on a display of its own, and a QApplication on it.
class XServer : public ::testing::Environment {
public:
    XServer(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // When Xvfb is absent, app_ stays null, running() reports false and the test skips instead of
    // failing.
    void SetUp() override {
        const auto xvfb = find_xvfb();
        if (!xvfb) {
            return;
        }
        // Starting at 90 + pid % 50 spreads concurrent test processes over different displays. For
        // example, pid 1234 starts at :124. The loop stops at the first display where a
        // QApplication came up, or at :199.
        for (int number = 90 + getpid() % 50; number < 200 && !app_; ++number) {
            display_ = ":" + std::to_string(number);
            // A socket file for this number means some server may already hold the display.
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
                continue;
            }
            server_ = fork();
            // In the child: exec replaces the process. Exit code 127 is reached only if exec
            // fails, and connect() then sees it through waitpid.
            if (server_ == 0) {
                execl(xvfb->c_str(), "Xvfb", display_.c_str(), "-noreset", "-nolisten", "tcp",
                      "-screen", "0", "800x600x24", static_cast<char*>(nullptr));
                _exit(127);
            }
            // The environment is set only after an xcb connection succeeded, so Qt's xcb platform
            // opens the same display. QApplication keeps a reference to argc, so argc_ is a member
            // that outlives app_.
            if (connect()) {
                setenv("DISPLAY", display_.c_str(), 1);
                setenv("QT_QPA_PLATFORM", "xcb", 1);
                app_ = std::make_unique<QApplication>(argc_, argv_);
            } else {
                stop();
            }
        }
    }

    // The QApplication goes before the server is killed, so Qt is not left talking to a dead
    // display.
    void TearDown() override {
        app_.reset();
        if (connection_ != nullptr) {
            xcb_disconnect(connection_);
        }
        stop();
    }

    bool running() const { return app_ != nullptr; }

    // Sets the root window property `name` to `bytes`.
    void set_root_property(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        // only_if_exists = 0 creates the atom when the server lacks it. The reply is heap memory
        // released with std::free below.
        auto* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // Format 8 makes the length a count of bytes, so the whole profile goes in one replace.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_CARDINAL, 8,
                            static_cast<std::uint32_t>(bytes.size()), bytes.data());
        xcb_flush(connection_);
        std::free(atom);
        // A round trip, so the property is in place before anyone reads it.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    // Polls for up to 100 × 50 ms, about five seconds. If the child has already exited, it is
    // reaped, server_ is cleared so stop() kills nothing, and the attempt fails at once.
    // xcb_connect returns an object even on failure, which must still be disconnected.
    bool connect() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int status = 0;
            if (waitpid(server_, &status, WNOHANG) == server_) {
                server_ = -1;
                return false;
            }
            connection_ = xcb_connect(display_.c_str(), nullptr);
            if (!xcb_connection_has_error(connection_)) {
                return true;
            }
            xcb_disconnect(connection_);
            connection_ = nullptr;
        }
        return false;
    }

    // The `> 0` guard skips both the no-child value -1 and the fork child's 0. waitpid reaps the
    // server so no zombie is left.
    void stop() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
            server_ = -1;
        }
    }

    int argc_;
    char** argv_;
    std::string display_;
    pid_t server_ = -1;
    xcb_connection_t* connection_ = nullptr;
    std::unique_ptr<QApplication> app_;
};

// Set in main before the tests run; Google Test owns and deletes environments added to it.
XServer* server = nullptr;

TEST(X11Display, TheColourLineNamesTheRootWindowProfile) {
    if (!server->running()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    // Made once: a profile's header carries the time it was made.
    const std::vector<std::uint8_t> profile = monitor_profile();
    server->set_root_property("_ICC_PROFILE", profile);
    TempDir dir;
    Session session;
    session.window->window().show();
    ASSERT_TRUE(wait_until([&] { return session.window->window().isExposed(); }));

    // Reads the window's screen, which must report exactly the bytes put on the root window.
    const auto display = current_display(&session.window->window());
    ASSERT_TRUE(display.has_value());
    EXPECT_EQ(display->profile, profile);

    ASSERT_TRUE(session.open(make_stack(dir.path(), 2)));
    EXPECT_TRUE(session.window->colour_text().endsWith(" → display Test Monitor."))
        << session.window->colour_text().toStdString();
    EXPECT_EQ(session.state().display, display->device_name);
    ASSERT_TRUE(session.state().screen);
    EXPECT_TRUE(session.state().screen->has_transform());

    // The same monitor at the next tick changes nothing.
    const auto screen = session.state().screen;
    // Waits for the first preview so the count taken next cannot still change from the initial
    // render.
    ASSERT_TRUE(session.previews_reach(1));
    const int previews = session.previews->load();
    watch_display(session.c);
    EXPECT_EQ(session.state().screen, screen);

    // Another monitor last time: the colour is derived anew and rendered.
    session.state().display = "another monitor";
    // After the tick, the stored name is back to the real device name and a fresh transform
    // replaced the old one.
    watch_display(session.c);
    EXPECT_NE(session.state().screen, screen);
    EXPECT_EQ(session.state().display, display->device_name);
    EXPECT_TRUE(session.previews_reach(previews + 1));
}

}  // namespace
}  // namespace quorel::controller::testing

// InitGoogleTest removes its own flags first, so QApplication receives only the remaining
// arguments. The environment is registered before RUN_ALL_TESTS, so Xvfb is up before any test
// runs.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    quorel::controller::testing::server = new quorel::controller::testing::XServer(argc, argv);
    testing::AddGlobalTestEnvironment(quorel::controller::testing::server);
    return RUN_ALL_TESTS();
}
