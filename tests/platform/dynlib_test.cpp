/*
 * Checks loading a shared library, finding a symbol, unloading, and the text lastLibraryError()
 * gives after a failure. The order in the second test matters: a function pointer taken from the
 * library may be called only until freeLibrary() has let the library go.
 */
#include "platform/dynlib.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace platform;

TEST(DynLib, MissingLibraryFailsWithAReason) {
    LibraryHandle lib = loadLibrary("libvantrelo-no-such-library.so");
    EXPECT_EQ(lib, nullptr);
    // Copied into a string at once, so that the text checked below is the one this failure left.
    const std::string why = lastLibraryError();
    EXPECT_NE(why.find("libvantrelo-no-such-library.so"), std::string::npos) << why;
}

TEST(DynLib, LoadsBySearchOrderFindsSymbolAndUnloads) {
    LibraryHandle lib = loadLibrary("libm.so.6");
    ASSERT_NE(lib, nullptr) << lastLibraryError();

    using Fn = double (*)(double);
    auto* fn = reinterpret_cast<Fn>(getProcAddress(lib, "cos"));
    ASSERT_NE(fn, nullptr) << lastLibraryError();
    EXPECT_DOUBLE_EQ(fn(0.0), 1.0);

    EXPECT_EQ(getProcAddress(lib, "NoSuchEntryPoint"), nullptr);
    EXPECT_NE(std::string(lastLibraryError()).find("NoSuchEntryPoint"), std::string::npos)
        << lastLibraryError();

    EXPECT_TRUE(freeLibrary(lib));
}

TEST(DynLib, NullArgumentsFailWithoutCrashing) {
    EXPECT_EQ(loadLibrary(nullptr), nullptr);
    EXPECT_STRNE(lastLibraryError(), "");
    EXPECT_EQ(getProcAddress(nullptr, "cos"), nullptr);
    EXPECT_FALSE(freeLibrary(nullptr));
}

} // namespace
