// The README's examples, run against the programs, so the README cannot
// drift from what they do: the vantrelo-relay transcripts line by line, the
// time forms the weekly mode (and the service) accept and refuse, and the
// clock's text in the locales it names.
#include "platform/convert.h"
#include "platform/dialogs.h"
#include "platform/timeparse.h"
#include "platform/timetext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QString>

#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Replays what the README promises and compares it with what the programs do. One test cuts the
// console blocks out of the README, keeps those that drive the command-line tool and plays each in
// order: every tool command runs as a child process, and its captured output is matched with the
// lines below it. The other two tests take quoted times from the README's prose and put them
// through the platform's time parser and clock formatter. Some tests change this process's
// environment, which the tool's child processes inherit apart from the variables that are filtered
// out for them.
extern char** environ;

namespace {

// A README that cannot be opened gives an empty string instead of an error here; the tests then
// fail because they find no transcripts or no sentences in it.
std::string readme() {
    std::ifstream in(README_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ```console blocks, each as its lines.
std::vector<std::vector<std::string>> consoleBlocks() {
    // The fences must stand alone on their line, exactly as compared here. A closing fence counts
    // only inside a console block, so blocks of other languages pass by without adding anything.
    std::vector<std::vector<std::string>> blocks;
    std::istringstream in(readme());
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "```console") {
            inside = true;
            // Opened at the fence, so back() has a block to add to as soon as lines follow.
            blocks.emplace_back();
        } else if (inside && line == "```") {
            inside = false;
        } else if (inside) {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

struct Run {
    // Stays -1 when the program could not be started or was ended by a signal, so neither can pass
    // for an exit code.
    int status = -1;
    std::string output; // standard output and error, as a terminal shows them
};

// Runs the tool under test with the words of a README command. args must hold at least the
// command's name, which is dropped: the binary at CLI_BIN takes its place.
Run runTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        // A variable set by the transcript replaces the inherited one instead of standing beside
        // it. WINIO_BACKEND is left out in any case, so a block that does not export it runs
        // without it, even after the test has set it in its own process.
        if (key != "WINIO_BACKEND" && env.count(key) == 0) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& [k, v] : env) {
        envStrings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    // The pointers go into the strings' own storage, so they are taken only once envStrings is
    // complete; a later push_back could move the strings and leave them dangling. The same holds
    // for argStrings below.
    for (std::string& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {CLI_BIN};
    argStrings.insert(argStrings.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    // mkstemp writes the chosen name over the X's, which is why this is a writable array and why
    // tmpl can later be opened and unlinked by name.
    char tmpl[] = "/tmp/vantrelo-readme-XXXXXX";
    const int fd = mkstemp(tmpl);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams go to one open file and share its write position, so their lines stand in the
    // order they were written. With a file, the child can also be waited for before anything is
    // read; a full pipe would block it.
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    pid_t pid = -1;
    Run run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    std::ifstream in(tmpl);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    unlink(tmpl);
    return run;
}

// Splits at white space only. Quotes mean nothing here, so a quoted argument with a space in it
// would come out as two words.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// What differs from run to run in a line: process numbers and temporary paths.
std::string pattern(const std::string& line) {
    // Escaping comes first, so that the line matches itself literally. Done after the replacements
    // below, it would escape their wildcards too.
    static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
    std::string p = std::regex_replace(line, kSpecial, R"(\$&)");
    // Searches the escaped text, hence the backslash before each parenthesis. "(vantrelo, process
    // 4242)" becomes a pattern that also takes "(readme_test, process 17)": the name is left open
    // as well, because here another program may be the one holding the box.
    p = std::regex_replace(p, std::regex(R"(\\\([a-z_]+, process [0-9]+\\\))"),
                           R"(\([^,]+, process [0-9]+\))");
    p = std::regex_replace(p, std::regex(R"(/tmp/[^ ;]*)"), R"(/[^ ;]*)");
    return p;
}

// Plays one block as a shell would, for the commands the README uses.
void replay(const std::vector<std::string>& block, std::map<std::string, std::string> env) {
    // The exit status of the last tool run that was settled, which "echo $?" is compared with.
    int last = 0;
    std::string expected, command;
    // Compares line by line, each README line as a pattern for the whole program line. The ASSERT
    // leaves only this lambda, so after a missing line the replay still goes on to the next
    // command.
    auto settle = [&](const std::string& got) {
        std::istringstream want(expected), have(got);
        std::string w, h;
        while (std::getline(want, w)) {
            ASSERT_TRUE(std::getline(have, h)) << command << ": missing line\n  " << w;
            EXPECT_TRUE(std::regex_match(h, std::regex(pattern(w))))
                << command << ":\n  README:  " << w << "\n  program: " << h;
        }
        EXPECT_FALSE(std::getline(have, h)) << command << ": more than the README shows: " << h;
    };
    // A command's output stands below it in the README, so its result waits here until the next
    // prompt or the block's end shows that all expected lines have been gathered.
    std::optional<Run> pending;
    // Settles the command before the current prompt. For "$ vantrelo-relay on 2", some output, "$
    // echo $?" and "1", the second prompt checks the output and stores the status in last; the
    // call after the loop then compares "1" with it. Before the first prompt there is nothing to
    // settle.
    auto finish = [&] {
        if (pending) {
            settle(pending->output);
            last = pending->status;
            pending.reset();
        } else if (command == "echo $?") {
            settle(std::to_string(last) + "\n");
        }
        expected.clear();
    };
    for (const std::string& line : block) {
        if (!line.starts_with("$ ")) {
            expected += line + "\n";
            continue;
        }
        // Must come before command is overwritten, since finish() uses it to tell what the
        // gathered lines belong to.
        finish();
        command = line.substr(2);
        const std::vector<std::string> w = words(command);
        if (w[0] == "export") {
            const auto eq = w[1].find('=');
            // env is this replay's own copy, so an export lasts to the end of its block and does
            // not reach the next one.
            env[w[1].substr(0, eq)] = w[1].substr(eq + 1);
        } else if (w[0] == "vantrelo-relay") {
            pending = runTool(w, env);
        } else {
            ASSERT_EQ(command, "echo $?") << "a command the replay does not know";
        }
    }
    // No prompt follows the last command, so it is settled here.
    finish();
}

// Holds the virtual box, as the window would.
class Holder {
public:
    // Failures are EXPECTs because a constructor cannot return from an ASSERT; the null check
    // keeps a symbol that was not found from being called.
    Holder() {
        m_library = dlopen(WINIO_LIB, RTLD_NOW | RTLD_LOCAL);
        auto init = reinterpret_cast<bool (*)()>(dlsym(m_library, "InitializeWinIo"));
        EXPECT_TRUE(init != nullptr && init());
    }
    ~Holder() {
        // The box is let go before dlclose, which may unmap the function that does it.
        reinterpret_cast<void (*)()>(dlsym(m_library, "ShutdownWinIo"))();
        dlclose(m_library);
    }

private:
    void* m_library = nullptr;
};

// True for a block with at least one vantrelo-relay command and no command that replay() does not
// know. Output lines are not looked at, and a block of exports alone does not count.
bool isToolBlock(const std::vector<std::string>& block) {
    bool tool = false;
    for (const std::string& line : block) {
        if (line.starts_with("$ ")) {
            const std::vector<std::string> w = words(line.substr(2));
            if (w[0] != "vantrelo-relay" && w[0] != "echo" && w[0] != "export") {
                return false;
            }
            // The listing shows this machine's ports: the kernel test checks it.
            if (w.size() > 1 && w[1] == "ports") {
                return false;
            }
            tool = tool || w[0] == "vantrelo-relay";
        }
    }
    return tool;
}

TEST(Readme, TheToolsTranscriptsAreWhatTheToolPrints) {
    int played = 0;
    for (const auto& block : consoleBlocks()) {
        if (!isToolBlock(block)) {
            continue;
        }
        // Safe to take: a block that passed isToolBlock() has at least one line. It also chooses
        // the setup below.
        const std::string first = block.front();
        SCOPED_TRACE(first);
        std::map<std::string, std::string> env;
        if (first == "$ vantrelo-relay on 2") {
            // The refusal: the box is held, as by the window.
            setenv("WINIO_BACKEND", "sim", 1);
            // Lives until the end of this branch, so the box stays held for the whole replay and
            // is free again for the next block.
            Holder holder;
            env["WINIO_BACKEND"] = "sim";
            replay(block, env);
        } else if (std::find(block.begin(), block.end(), "$ export WINIO_BACKEND=sim") ==
                   block.end()) {
            // Without a parallel port: true only on a machine that has none.
            if (std::filesystem::exists("/proc/sys/dev/parport")) {
                continue;
            }
            replay(block, env);
        } else {
            replay(block, env);
        }
        ++played;
    }
    EXPECT_EQ(played, 3) << "a transcript was not found";
}

// The sentence after "Accepted times:" lists forms in `backticks`; those in
// the parenthesis after "A text that is no time" must be refused.
TEST(Readme, TheTimeFormsTheWeeklyModeAcceptsAndRefuses) {
    const std::string text = readme();
    const auto from = text.find("Accepted times:");
    const auto refusedAt = text.find("A text that is no", from);
    const auto end = text.find(')', refusedAt);
    ASSERT_NE(from, std::string::npos);
    // Checking the end is enough for the middle phrase too: a find that starts from npos gives
    // npos again, so a missing phrase carries through to end.
    ASSERT_NE(end, std::string::npos);
    // Collects the backticked items between two positions of the README. Among the accepted forms
    // an item without a digit is taken for prose and skipped; the refused ones are all kept, since
    // "abc" has no digit.
    auto ticked = [&](size_t a, size_t b) {
        std::vector<std::string> out;
        std::string part = text.substr(a, b - a);
        // A form may be wrapped over two README lines, where the line break stands for a space.
        std::replace(part.begin(), part.end(), '\n', ' ');
        for (size_t at = part.find('`'); at != std::string::npos;) {
            const size_t close = part.find('`', at + 1);
            const std::string item = part.substr(at + 1, close - at - 1);
            if (item.find_first_of("0123456789") != std::string::npos || a == refusedAt) {
                out.push_back(item);
            }
            at = part.find('`', close + 1);
        }
        return out;
    };
    const std::vector<std::string> accepted = ticked(from, refusedAt);
    const std::vector<std::string> refused = ticked(refusedAt, end);
    EXPECT_GE(accepted.size(), 7u);
    EXPECT_EQ(refused, (std::vector<std::string>{"abc", "24:00", "17:05x"}));
    for (const std::string& t : accepted) {
        EXPECT_TRUE(platform::tryParseTimeMs(QString::fromStdString(t), {})) << "'" << t << "'";
    }
    for (const std::string& t : refused) {
        EXPECT_FALSE(platform::tryParseTimeMs(QString::fromStdString(t), {})) << "'" << t << "'";
        // The box the README quotes, "…" standing for the text.
        const auto quoted = text.find("in a box \"", end);
        ASSERT_NE(quoted, std::string::npos);
        // 10 is the length of the searched text up to and including its opening quote, so the box
        // text runs from there to the next quote.
        std::string box = text.substr(quoted + 10, text.find('"', quoted + 10) - quoted - 10);
        box.replace(box.find("…"), std::string("…").size(), t);
        try {
            platform::StrToTime(QString::fromStdString(t));
            ADD_FAILURE() << "'" << t << "' converted";
        } catch (const platform::EConvertError& e) {
            EXPECT_EQ(platform::exceptionBoxText(QString::fromUtf8(e.what())).toStdString(), box);
        }
    }
}

// Each time in `backticks` after "The time must be typed exactly as the
// clock" is what the clock shows at that time in the locales named before it
// (made here with localedef, as a user's system has them).
TEST(Readme, TheClockTextsPerLocaleAreWhatTheClockShows) {
    const std::string text = readme();
    const auto from = text.find("The time must be typed exactly as the clock");
    const auto end = text.find("A text of another form", from);
    ASSERT_NE(end, std::string::npos);
    std::string part = text.substr(from, end - from);
    // The locales made here, gone whichever way the test ends.
    struct Locales {
        Locales() {
            char name[] = "/tmp/vantrelo-readme-locales-XXXXXX";
            dir = mkdtemp(name);
            // Makes the C library look for locales in this directory, so the ones made below are
            // found without being installed on the system.
            setenv("LOCPATH", dir.c_str(), 1);
        }
        ~Locales() {
            unsetenv("LC_ALL");
            unsetenv("LOCPATH");
            std::filesystem::remove_all(dir);
        }
        std::string dir;
    } made;
    const std::string& dir = made.dir;
    // The locales named since the last time in the text. A time is checked against all of them,
    // then the list is emptied for the next group.
    std::vector<std::string> locales;
    int checked = 0;
    for (size_t at = part.find('`'); at != std::string::npos;) {
        const size_t close = part.find('`', at + 1);
        const std::string item = part.substr(at + 1, close - at - 1);
        at = part.find('`', close + 1);
        // An item ending in ".UTF-8" is a locale name, any other a time. "de_DE.UTF-8" is built
        // from the source "de_DE"; C.UTF-8 is not built here.
        if (item.size() > 6 && item.compare(item.size() - 6, 6, ".UTF-8") == 0) {
            locales.push_back(item);
            if (item != "C.UTF-8") {
                const std::string make = "localedef -i " + item.substr(0, item.size() - 6) +
                                         " -f UTF-8 " + dir + "/" + item + " >/dev/null 2>&1";
                (void)std::system(make.c_str()); // warns (exit 1) on some sources
            }
            continue;
        }
        ASSERT_FALSE(locales.empty()) << "no locale named for `" << item << "`";
        // Read as the first locale reads its own clock.
        setenv("LC_ALL", locales.front().c_str(), 1);
        const platform::TimeFormat first = platform::timeFormatFromLocale();
        platform::TimeParseSettings settings;
        settings.separator = first.separator;
        settings.decimalSeparator = first.decimalSeparator;
        const std::optional<int> ms =
            platform::tryParseTimeMs(QString::fromStdString(item), settings);
        ASSERT_TRUE(ms) << "`" << item << "` is no time in " << locales.front();
        platform::DateTime t;
        // Takes the milliseconds apart again: 61,530,000 gives hour 17, 1025 minutes % 60 = 5 and
        // 61,530 seconds % 60 = 30, which is 17:05:30.
        t.hour = *ms / 3'600'000;
        t.minute = *ms / 60'000 % 60;
        t.second = *ms / 1000 % 60;
        for (const std::string& locale : locales) {
            setenv("LC_ALL", locale.c_str(), 1);
            const QString shown = platform::formatTimeText(t, platform::timeFormatFromLocale());
            EXPECT_EQ(shown.toStdString(), item) << "in " << locale;
            ++checked;
        }
        locales.clear();
    }
    // Counts pairs of a time and a locale, so a reworded README that leaves the loop little to
    // check fails here.
    EXPECT_GE(checked, 6);
}

} // namespace
