#include "dynlib.h"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

// dlerror() clears itself on reading, so the text is kept for the caller.
thread_local std::string t_lastError;

void keepError(const char* fallback) {
    const char* text = dlerror();
    t_lastError = text != nullptr ? text : fallback;
}

// The folder of the running executable, with a trailing slash; empty if unknown.
std::string executableFolder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    std::string folder(path, static_cast<size_t>(n));
    return folder.substr(0, folder.rfind('/') + 1);
}

} // namespace

LibraryHandle loadLibrary(const char* fileName) {
    if (fileName == nullptr || *fileName == '\0') {
        t_lastError = "no library file name";
        return nullptr;
    }
    // A bare name is looked for beside the executable first. RUNPATH $ORIGIN
    // says the same, but dlopen applies the RUNPATH of its caller, which is
    // the sanitizer runtime rather than the program in sanitizer builds.
    void* handle = nullptr;
    if (std::strchr(fileName, '/') == nullptr) {
        const std::string folder = executableFolder();
        if (!folder.empty() && access((folder + fileName).c_str(), F_OK) == 0) {
            handle = dlopen((folder + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    if (handle == nullptr) {
        handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        keepError("cannot load library");
    }
    return handle;
}

void* getProcAddress(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) {
        t_lastError = "no library or no symbol name";
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        keepError("symbol not found");
    }
    return symbol;
}

bool freeLibrary(LibraryHandle library) {
    if (library == nullptr) {
        t_lastError = "no library";
        return false;
    }
    if (dlclose(library) != 0) {
        keepError("cannot unload library");
        return false;
    }
    return true;
}

const char* lastLibraryError() {
    return t_lastError.c_str();
}

} // namespace platform
