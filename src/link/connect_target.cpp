#include "link/connect_target.h"

#include <nlohmann/json.hpp>

#include "json/json_integer.h"
#include "util/text.h"

namespace vantrel::link {

namespace {

std::string text_field(const Json& v, const char* key) {
    const Json* member = vantrel::json::json_member(v, key);
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

// The kind as a refusal shows it: a text from outside may be megabytes long.
std::string shown_kind(const std::string& kind) {
    return one_line(kind, 64);
}

}  // namespace

Result<ConnectTarget> connect_target_from_json(const Json& v) {
    const std::string kind = text_field(v, "kind");
    if (kind == "serial") return ConnectTarget(SerialTarget{text_field(v, "port")});
    if (kind == "ble") return ConnectTarget(BleTarget{text_field(v, "id"), text_field(v, "name")});
    if (kind.empty())
        return fail("The connection target names no type; its \"kind\" is serial, tcp or ble");
    if (kind != "tcp") return fail("Unknown connection type " + shown_kind(kind));
    TcpTarget t{text_field(v, "host"), kDefaultTcpPort};
    if (t.host.empty()) return fail("A TCP connection needs a host");
    // A missing, negative or non-integer port leaves the default.
    if (const Json* port = vantrel::json::json_member(v, "port")) {
        const auto read = vantrel::json::read_json_integer<std::uint16_t>(*port);
        const std::string digits = vantrel::json::json_integer_digits(*port);
        if (read.value) t.port = *read.value;
        // Narrowing would silently reach a different port.
        else if (read.fault == vantrel::json::IntegerFault::out_of_range &&
                 !digits.starts_with('-'))
            return fail("Invalid TCP port " + digits);
    }
    return ConnectTarget(std::move(t));
}

}  // namespace vantrel::link
