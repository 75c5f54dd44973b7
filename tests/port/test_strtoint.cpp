/*
 * Runs one table of texts through TryStrToInt and StrToInt to show that they agree: where the
 * first gives no value, the second has to throw an EConvertError that quotes the text.
 */
#include "port/strtoint.h"

#include "platform/convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
    const char* text;
    std::optional<int32_t> value;
};

// Leading blanks are skipped, trailing ones refused. Hexadecimal takes no minus sign and ends at
// 0x7fffffff, so 0x80000000 is refused and does not wrap to a negative number.
const Case kCases[] = {
    {"0x378", 888},
    {"0x3bc", 956},
    {"0X3BC", 956},
    {"0x278", 632},
    {"x1F", 31},
    {"X1f", 31},
    {"$ff", 255},
    {"200", 200},
    {"+200", 200},
    {"-5", -5},
    {"0", 0},
    {"  42", 42},
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    {"0x7fffffff", 2147483647},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"0x80000000", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"0x", std::nullopt},
    {"$", std::nullopt},
    {"-", std::nullopt},
    {"300 ", std::nullopt},
    {"12a", std::nullopt},
    {"abc", std::nullopt},
    {"0x3bg", std::nullopt},
    {"- 5", std::nullopt},
    {"-0x10", std::nullopt},
    {"1.5", std::nullopt},
};

TEST(StrToInt, ConvertsOrRefusesEachText) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        EXPECT_EQ(port::TryStrToInt(c.text), c.value);
        if (c.value) {
            EXPECT_EQ(port::StrToInt(c.text), *c.value);
        } else {
            try {
                port::StrToInt(c.text);
                // ADD_FAILURE lets the loop go on to the remaining texts.
                ADD_FAILURE() << "no conversion error";
            } catch (const platform::EConvertError& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("'") + c.text + "' is not a valid integer value");
            }
        }
    }
}

} // namespace
