// What the entry points tell on standard error, over a backend of the test's
// own: a base that cannot be driven is reported, once, with its reason.
#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace winio::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Serves 0x378 only; the other bases fail with a reason that can change.
class OneBaseBackend final : public Backend {
public:
    explicit OneBaseBackend(std::map<int, std::string>* reasons) : m_reasons(reasons) {}
    bool init(std::string*) override { return true; }
    void shutdown() override {}
    bool read(uint16_t port, uint8_t* value) override {
        *value = 0x5A;
        return lptBaseIndex(port) == 1;
    }
    bool write(uint16_t port, uint8_t) override { return lptBaseIndex(port) == 1; }
    std::string refusal(uint16_t port) const override {
        const int i = lptBaseIndex(port);
        return i == 1 || !m_reasons->count(i) ? std::string() : m_reasons->at(i);
    }

private:
    std::map<int, std::string>* m_reasons;
};

class LibraryReports : public testing::Test {
protected:
    Library library{[this](const char*, std::string*) -> std::unique_ptr<Backend> {
                        return std::make_unique<OneBaseBackend>(&reasons);
                    },
                    [this](const std::string& text) { said.push_back(text); }};
    std::map<int, std::string> reasons{{0, "0x278: held by lp0"}, {2, ""}};
    std::vector<std::string> said;
};

TEST_F(LibraryReports, UnusableBaseOnceWhileTheOtherWorks) {
    ASSERT_TRUE(library.initialize(nullptr));
    EXPECT_THAT(said, IsEmpty());
    EXPECT_TRUE(library.setPortVal(0x378, 1, 1));
    uint32_t value = 0;
    // The status poll reads the chosen port again and again.
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
        EXPECT_EQ(value, 0u);
        EXPECT_FALSE(library.setPortVal(0x27A, 1, 1));
    }
    EXPECT_THAT(said, ElementsAre("0x278: held by lp0"));
    // A new reason is news; a base with nothing to tell stays quiet.
    reasons[0] = "0x278: held by ppdev0";
    EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
    EXPECT_FALSE(library.getPortVal(0x3BC, &value, 1));
    EXPECT_THAT(said, ElementsAre("0x278: held by lp0", "0x278: held by ppdev0"));
    EXPECT_TRUE(library.getPortVal(0x378, &value, 1));
    EXPECT_EQ(value, 0x5Au);
}

TEST_F(LibraryReports, AfterARestartTheReasonIsToldAgain) {
    ASSERT_TRUE(library.initialize(nullptr));
    uint32_t value = 0;
    EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
    library.shutdown();
    ASSERT_TRUE(library.initialize(nullptr));
    EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
    EXPECT_THAT(said, ElementsAre("0x278: held by lp0", "0x278: held by lp0"));
}

} // namespace
} // namespace winio::test
