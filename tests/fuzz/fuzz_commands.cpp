// Command topics and payloads, as anyone who may publish to the broker sends
// them.
#include "check.h"
#include "daemon/commands.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string base =
        in.ConsumeBool() ? std::string("vantrelo/shop-1/") : in.ConsumeRandomLengthString(20);
    std::string topic;
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
        topic = base + "byte/set";
        break;
    case 1:
        topic = base + "channel/" + in.ConsumeRandomLengthString(3) + "/set";
        break;
    default:
        topic = in.ConsumeRandomLengthString(40);
        break;
    }
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const QByteArray payload(bytes.data(), static_cast<qsizetype>(bytes.size()));

    std::string why;
    const std::optional<vantrelod::Command> command =
        vantrelod::parseCommand(topic, payload, base, &why);
    const std::string what = "topic " + fuzz::quoted(topic) + " base " + fuzz::quoted(base) +
                             " payload " + fuzz::quoted(bytes);
    if (!command) {
        FUZZ_CHECK(!why.empty() && why.size() <= 80 && fuzz::printable(why),
                   what + " refused with " + fuzz::quoted(why));
        return 0;
    }
    const uint8_t mask = command->mask;
    const uint8_t values = command->values;
    FUZZ_CHECK(mask != 0 && (values & ~mask) == 0,
               what + " gave mask " + std::to_string(mask) + " values " + std::to_string(values));
    FUZZ_CHECK(bytes.size() <= static_cast<size_t>(vantrelod::kMaxPayload), what);
    if (topic == base + "byte/set") {
        FUZZ_CHECK(mask == 0xFF, what);
    } else {
        const std::string channel = base + "channel/";
        FUZZ_CHECK(topic.size() == channel.size() + 5 && topic.starts_with(channel) &&
                       topic.ends_with("/set"),
                   what);
        const char n = topic[channel.size()];
        FUZZ_CHECK(n >= '1' && n <= '8' && mask == 1u << (n - '1') && std::popcount(mask) == 1,
                   what + " gave mask " + std::to_string(mask));
    }
    return 0;
}
