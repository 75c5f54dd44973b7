// Run-time loading of a shared library by file name.
#pragma once

namespace platform {

using LibraryHandle = void*;

// A bare file name follows the system's search order (RUNPATH first).
// Returns null on failure; lastLibraryError() then says why.
LibraryHandle loadLibrary(const char* fileName);
void* getProcAddress(LibraryHandle library, const char* name);
bool freeLibrary(LibraryHandle library);
const char* lastLibraryError();

} // namespace platform
