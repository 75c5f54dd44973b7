// A saved schedule reaches the disk before it takes the old one's place:
// the file synced after its last write, then renamed, then its folder
// synced. The calls are seen by taking the process's own fsync and rename,
// which the library code linked into this program calls.
#include "daemon/schedulefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

bool g_record = false;
std::vector<std::string> g_calls;

std::string pathOf(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

} // namespace

extern "C" int fsync(int fd) {
    if (g_record) {
        g_calls.push_back("fsync " + pathOf(fd));
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    if (g_record) {
        g_calls.push_back("fsync " + pathOf(fd));
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int rename(const char* from, const char* to) {
    if (g_record) {
        g_calls.push_back(std::string("rename ") + from + " " + to);
    }
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace {

TEST(SavedSchedule, IsOnTheDiskBeforeItTakesTheOldOnesPlace) {
    char tmpl[] = "/tmp/vantrelod-save-XXXXXX";
    const std::string dir = std::filesystem::canonical(::mkdtemp(tmpl));
    const std::string path = dir + "/schedule-shop-1.toml";
    const std::string temp = path + ".new-" + std::to_string(::getpid());
    for (const char* text : {"# first\n", "# second\n"}) {
        SCOPED_TRACE(text);
        g_calls.clear();
        std::string error;
        g_record = true;
        const bool saved = vantrelod::saveScheduleAtomically(path, text, &error);
        g_record = false;
        ASSERT_TRUE(saved) << error;
        const auto at = [&](const std::string& call) -> std::ptrdiff_t {
            return std::find(g_calls.begin(), g_calls.end(), call) - g_calls.begin();
        };
        const auto synced = at("fsync " + temp);
        const auto renamed = at("rename " + temp + " " + path);
        const auto folder = at("fsync " + dir);
        const auto end = static_cast<std::ptrdiff_t>(g_calls.size());
        EXPECT_LT(synced, renamed) << "renamed before it was synced";
        EXPECT_LT(renamed, end) << "never renamed";
        EXPECT_LT(renamed, folder) << "the folder was not synced after the rename";
        EXPECT_LT(folder, end);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
