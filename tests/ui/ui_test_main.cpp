// Test main: one QApplication for every window test, made only when tests run
// (listing the tests needs no display).
#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

class QtEnvironment : public testing::Environment {
public:
    QtEnvironment(int argc, char** argv) : argc_(argc), argv_(argv) {}
    void SetUp() override { app_ = std::make_unique<QApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

private:
    int argc_;
    char** argv_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Qt Quick's process-wide pixmap cache keeps the images that controls load for
// themselves (the combo box's indicator) and their textures beyond the windows
// that showed them. Matching those stacks needs full unwinding through Qt's
// libraries, which are built without frame pointers; ten frames reach the
// suppressed functions and keep the slow unwinding affordable.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=10"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QQuickPixmap::setImage\nleak:QSGRenderContext::textureForFactory\n";
}
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new QtEnvironment(argc, argv));
    return RUN_ALL_TESTS();
}
