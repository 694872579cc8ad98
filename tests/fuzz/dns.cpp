// The DNS message reader for multicast DNS answers and the writer: a message that reads is
// written (names compressed) as bytes that read back as the same questions and records.
#include "fuzz_target.h"
#include "net/dns_message.h"

VANTREL_FUZZ_TARGET(dns) {
    using namespace vantrel;
    auto message = net::parse_dns_message({data, size});
    if (!message) return 0;
    auto written = net::build_dns_message(*message);
    // The writer refuses what doesn't fit (a message grown past the packet ceiling by
    // compression pointers written out, a record over 64 KiB).
    if (!written) return 0;
    auto again = net::parse_dns_message(*written);
    fuzz::check(again.ok(), "a written message does not read back: " +
                                (again.ok() ? std::string() : again.message()));
    fuzz::check(again->id == message->id && again->flags == message->flags &&
                    again->questions == message->questions && again->records == message->records,
                "a written message reads back as another");
    return 0;
}
