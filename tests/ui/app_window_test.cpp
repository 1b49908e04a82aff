// The window contract: start values, enabled rules, callbacks raised only by
// the user.
#include "window_fixture.hpp"

namespace quorel::ui::testing {
namespace {

using AppWindowTest = WindowTest;

TEST_F(AppWindowTest, FreshWindowHoldsTheStartValues) {
    EXPECT_EQ(app->window_title(), "Quorel");
    EXPECT_EQ(app->window().title(), "Quorel");
    EXPECT_FALSE(app->busy());
    EXPECT_FALSE(app->stack_loaded());
    EXPECT_EQ(app->status_text(), "");
    EXPECT_EQ(app->stack_info(), "No stack loaded.");
    EXPECT_EQ(app->colour_text(), "");
    EXPECT_EQ(app->focus_text(), "");
    EXPECT_EQ(app->tilt_text(), "");
    EXPECT_EQ(app->swing_text(), "");
    EXPECT_EQ(app->depth_text(), "");
    EXPECT_EQ(app->focus_max(), 1.0f);
    EXPECT_EQ(app->depth_max(), 1.0f);
    EXPECT_EQ(app->tilt_limit(), 1.0f);
    EXPECT_EQ(app->pivot_x(), 0.5f);
    EXPECT_EQ(app->pivot_y(), 0.5f);
    EXPECT_EQ(app->sensitivity(), 0.5f);
    EXPECT_EQ(app->focus_value(), 0.0f);
    EXPECT_EQ(app->tilt_value(), 0.0f);
    EXPECT_EQ(app->swing_value(), 0.0f);
    EXPECT_EQ(app->extra_depth(), 0.0f);
    EXPECT_TRUE(app->sharp_outlines());
    EXPECT_EQ(app->overlay_index(), 0);
    EXPECT_FALSE(app->points_mode());
    EXPECT_EQ(app->frames().count(), 0);
    EXPECT_EQ(app->points().count(), 0);
    EXPECT_TRUE(app->preview().isNull());
}

}  // namespace
}  // namespace quorel::ui::testing
