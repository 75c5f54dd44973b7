// Text to time (the period edits, the service's schedule) under random
// separators and designators.
#include "check.h"
#include "platform/timeparse.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <vector>

namespace {

using platform::TimeParseSettings;
using platform::tryParseTimeMs;

constexpr int kMsPerDay = 86'400'000;

std::string show(const QString& text) {
    return fuzz::quoted(text.toStdString());
}

std::string show(std::optional<int> ms) {
    return ms ? std::to_string(*ms) : std::string("none");
}

std::string show(const TimeParseSettings& s) {
    return "separator " + show(s.separator) + ", decimal " + show(s.decimalSeparator) + ", am " +
           show(s.amDesignator) + ", pm " + show(s.pmDesignator);
}

void checkRange(const QString& text, const TimeParseSettings& s, std::optional<int> ms) {
    FUZZ_CHECK(!ms || (*ms >= 0 && *ms < kMsPerDay),
               show(text) + " gave " + show(ms) + " with " + show(s));
}

QString digits(FuzzedDataProvider& in) {
    const int zeros = in.ConsumeIntegralInRange(0, 3);
    const int value = in.ConsumeIntegralInRange(0, 1200);
    return QString(zeros, u'0') + QString::number(value);
}

// One of the words read at that place: the settings' or every machine's.
QString oneOf(FuzzedDataProvider& in, std::initializer_list<QString> words) {
    return *(words.begin() + in.ConsumeIntegralInRange<size_t>(0, words.size() - 1));
}

// Blanks go between the parts only if the words are parts of their own: a
// separator that is no text runs the numbers together, a digit in a word
// runs into the number beside it, and a word with a blank at its edge
// reaches into the blanks around it. (A locale can still give such words:
// fuzz_timetext lists what the reader then misreads.)
bool partsStayApart(const TimeParseSettings& s) {
    for (const QString& word : {s.separator, s.decimalSeparator, s.amDesignator, s.pmDesignator}) {
        if (word.startsWith(u' ') || word.endsWith(u' ')) {
            return false;
        }
        for (QChar c : word) {
            if (c >= u'0' && c <= u'9') {
                return false;
            }
        }
    }
    return !s.separator.isEmpty() && !s.decimalSeparator.isEmpty();
}

QString marker(FuzzedDataProvider& in, const TimeParseSettings& s) {
    QString word =
        oneOf(in, {s.amDesignator, s.pmDesignator, QStringLiteral("AM"), QStringLiteral("PM")});
    // Designators are read in any case.
    return in.ConsumeBool() ? word.toLower() : word;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TimeParseSettings s;
    s.separator = QString::fromUtf8(in.ConsumeRandomLengthString(4));
    s.decimalSeparator = QString::fromUtf8(in.ConsumeRandomLengthString(4));
    s.amDesignator = QString::fromUtf8(in.ConsumeRandomLengthString(6));
    s.pmDesignator = QString::fromUtf8(in.ConsumeRandomLengthString(6));

    const bool apart = partsStayApart(s);
    if (!in.ConsumeBool()) {
        const QString text = QString::fromUtf8(in.ConsumeRemainingBytesAsString());
        const std::optional<int> ms = tryParseTimeMs(text, s);
        checkRange(text, s, ms);
        // Blanks may end a time.
        const QString trailed = text + QStringLiteral("  ");
        FUZZ_CHECK(!apart || tryParseTimeMs(trailed, s) == ms, show(text) + " gave " + show(ms) +
                                                                   ", " + show(trailed) +
                                                                   " another, with " + show(s));
        return 0;
    }

    // A time built from its parts: [marker] hour [sep minute [sep second
    // [decimal fraction]]] [marker].
    std::vector<QString> parts;
    if (in.ConsumeBool()) {
        parts.push_back(marker(in, s));
    }
    parts.push_back(digits(in));
    const int more = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < more; ++i) {
        parts.push_back(i < 2 ? oneOf(in, {s.separator, QStringLiteral(":")})
                              : oneOf(in, {s.decimalSeparator, QStringLiteral(".")}));
        parts.push_back(digits(in));
    }
    if (in.ConsumeBool()) {
        parts.push_back(marker(in, s));
    }
    QString tight;
    QString blanked;
    for (const QString& part : parts) {
        tight += part;
        blanked += QString(in.ConsumeIntegralInRange(0, 2), u' ') + part;
    }
    blanked += QString(in.ConsumeIntegralInRange(0, 2), u' ');

    const std::optional<int> ms = tryParseTimeMs(tight, s);
    checkRange(tight, s, ms);
    const std::optional<int> msBlanked = tryParseTimeMs(blanked, s);
    checkRange(blanked, s, msBlanked);
    FUZZ_CHECK(!apart || msBlanked == ms, show(tight) + " gave " + show(ms) + ", " + show(blanked) +
                                              " gave " + show(msBlanked) + ", with " + show(s));
    return 0;
}
