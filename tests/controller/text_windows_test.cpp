/*
 * Checks that the built-in licence and notices texts match the repository's files byte for byte,
 * and that each opener from a session's text windows creates one window in its own cell on first
 * use. Later calls then show that same window again.
 */
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "controller/text_windows.hpp"
#include "session.hpp"

namespace quorel::controller::testing {
namespace {

// Reads in binary mode so line endings compare exactly as stored; an unreadable file yields an
// empty string.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(TextWindows, TheBuiltInTextsAreTheRepositoryFiles) {
    const std::filesystem::path root = QUOREL_SOURCE_DIR;
    EXPECT_EQ(licence_text().toStdString(), file_text(root / "LICENSE"));
    EXPECT_EQ(notices_text().toStdString(), file_text(root / "NOTICES"));
    EXPECT_TRUE(licence_text().contains("Apache License"));
    for (const char* component : {"Qt", "oneAPI Threading Building Blocks", "LibTIFF", "Little CMS",
                                  "{fmt}", "libdeflate", "libjpeg-turbo", "zlib"}) {
        EXPECT_TRUE(notices_text().contains(component)) << component;
    }
}

TEST(TextWindows, EachItemKeepsOneWindowAndShowsItAgain) {
    Session session;
    TextWindows texts(session);
    // The binding names the four members in declaration order: both cells, then both openers.
    auto& [licence, notices, show_licence, show_notices] = texts;

    show_licence();
    ASSERT_TRUE(*licence);
    ui::TextWindow* first = licence->get();
    EXPECT_EQ(first->title(), "Quorel License");
    EXPECT_EQ(first->text(), "licence text");
    EXPECT_TRUE(first->window().isVisible());

    // Closing only hides the window while the cell keeps it, so the next call reuses the same
    // object.
    first->window().close();
    EXPECT_FALSE(first->window().isVisible());
    show_licence();
    EXPECT_EQ(licence->get(), first);
    EXPECT_TRUE(first->window().isVisible());

    // The notices opener fills its own cell and leaves the licence window shown, with no error box
    // from either.
    show_notices();
    ASSERT_TRUE(*notices);
    EXPECT_NE(notices->get(), first);
    EXPECT_EQ((*notices)->title(), "Quorel Third-Party Notices");
    EXPECT_TRUE(first->window().isVisible());
    EXPECT_TRUE((*notices)->window().isVisible());
    EXPECT_TRUE(session.dialogs->errors.empty());
}

}  // namespace
}  // namespace quorel::controller::testing
