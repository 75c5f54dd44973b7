// Text from outside as a log line shows it (topics, payloads): one quoted
// line of printable ASCII that gives back what was sent, up to the cut.
#include "check.h"
#include "daemon/commands.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t limit = in.ConsumeIntegralInRange<size_t>(4, 200);
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string shown = vantrelod::shownText(text, limit);
    const std::string what = fuzz::quoted(text) + " shown as " + fuzz::quoted(shown);

    const std::string ellipsis = "…";
    const bool cut =
        shown.size() >= 2 + ellipsis.size() &&
        shown.compare(shown.size() - 1 - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
    FUZZ_CHECK(shown.size() >= 2 && shown.front() == '\'' && shown.back() == '\'', what);
    const std::string inner = shown.substr(1, shown.size() - 2 - (cut ? ellipsis.size() : 0));
    FUZZ_CHECK(inner.size() <= limit, what);
    // Undo the escapes: what is left must be the start of the text.
    std::string back;
    for (size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        FUZZ_CHECK(c >= 0x20 && c < 0x7F && c != '\'', what);
        if (c == '\\') {
            FUZZ_CHECK(i + 3 < inner.size() && inner[i + 1] == 'x', what);
            back += static_cast<char>(std::stoi(inner.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            back += c;
        }
    }
    FUZZ_CHECK(cut ? text.compare(0, back.size(), back) == 0 && back.size() < text.size()
                   : back == text,
               what);
    return 0;
}
