// Preloaded into the web view helper by its protocol test: notes every script text the helper
// hands to WebKitGTK (its length and a 64-bit FNV-1a hash, one line each, in the file named by
// VX27_SCRIPT_SPY) and passes the call on unchanged.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note(char kind, const char* text, long length)
{
    const char* path = std::getenv("VX27_SCRIPT_SPY");
    if (path == nullptr || text == nullptr)
        return;
    const std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i)
        hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    if (FILE* out = std::fopen(path, "a"))
    {
        std::fprintf(out, "%c %zu %016llx\n", kind, n, static_cast<unsigned long long>(hash));
        std::fclose(out);
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void webkit_web_view_evaluate_javascript(
    void* view, const char* script, long length, const char* world, const char* uri, void* cancellable, void* callback,
    void* data)
{
    using Real = void (*)(void*, const char*, long, const char*, const char*, void*, void*, void*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript"));
    note('E', script, length);
    real(view, script, length, world, uri, cancellable, callback, data);
}

__attribute__((visibility("default"))) void webkit_web_view_call_async_javascript_function(
    void* view, const char* body, long length, void* arguments, const char* world, const char* uri, void* cancellable,
    void* callback, void* data)
{
    using Real = void (*)(void*, const char*, long, void*, const char*, const char*, void*, void*, void*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_web_view_call_async_javascript_function"));
    note('C', body, length);
    real(view, body, length, arguments, world, uri, cancellable, callback, data);
}

} // extern "C"
