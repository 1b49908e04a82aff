// Leak-check settings under AddressSanitizer for the tests that show a window.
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
