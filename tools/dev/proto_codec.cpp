// `vantrel-dev decode <Message> <hex>` and `vantrel-dev encode <Message> <json>`: the protocol
// codec from the command line: records are printed by the protobuf JSON writer and read by
// the protocol JSON readers.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_command.h"
#include "json/json_parse.h"
#include "proto/codec.h"
#include "proto/json_read.h"
#include "proto/json_write.h"

namespace vantrel::dev {
namespace {

using proto::Bytes;
using proto::MessageInfo;
using Json = nlohmann::ordered_json;

// --- text forms ---

std::optional<Bytes> parse_hex(const std::string& text) {
    // high holds the first digit of a pair, or -1 when none is waiting. For "0a 1F" the digits 0
    // and a give 0 * 16 + 10 = 10, then 1 and F give 31. Spaces and colons are skipped wherever
    // they stand, even inside a pair.
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' || c == ':')
            continue;
        else
            return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // A digit left over means an odd count, which is refused. Empty text passes and gives zero
    // bytes, not nullopt.
    if (high >= 0) return std::nullopt;
    return out;
}

// Reports an unknown name itself, so callers only have to test for null and return 2.
const MessageInfo* message_arg(const std::string& name) {
    const MessageInfo* info = proto::find_message(name);
    if (info == nullptr) std::fprintf(stderr, "vantrel-dev: unknown message %s\n", name.c_str());
    return info;
}

// Turns hex into bytes, bytes into a record and the record into JSON. Input that can't be used
// (wrong count, unknown message, no hex) returns 2; bytes that don't decode, or a record that
// can't be written, return 1.
int decode_command(std::span<const std::string> args) {
    // --text (the default): compact, in declaration order; --pretty: indented; --tree: the
    // value tree as the interface gets it (sorted keys, floats widened to 64 bits).
    enum class Form { Text, Pretty, Tree } form = Form::Text;
    std::vector<std::string> rest;
    // Options may stand anywhere, and the last one wins. An unknown option is kept as a plain
    // argument, so it normally shows up as a wrong count below.
    for (const std::string& a : args) {
        if (a == "--text")
            form = Form::Text;
        else if (a == "--pretty")
            form = Form::Pretty;
        else if (a == "--tree")
            form = Form::Tree;
        else
            rest.push_back(a);
    }
    if (rest.size() != 2) {
        // Repeats the arguments' line of the registration at the end of the file; a new option has
        // to be added in both.
        std::fputs("usage: vantrel-dev decode [--text|--pretty|--tree] <Message> <hex>\n", stderr);
        return 2;
    }
    const MessageInfo* info = message_arg(rest[0]);
    if (info == nullptr) return 2;
    auto bytes = parse_hex(rest[1]);
    if (!bytes) {
        std::fputs("vantrel-dev: the input is not hex text\n", stderr);
        return 2;
    }
    // The record is created for the type info describes, and the same info must go with it into
    // each later call, since record.get() alone doesn't tell the type.
    proto::AnyRecord record = proto::make_record(*info);
    proto::DecodeStatus st = proto::decode_message(*info, record.get(), *bytes);
    if (!st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return 1;
    }
    std::string out;
    Status written;
    // The tree form builds a JSON value first and then prints it, while the other two write text
    // straight into out. Both leave their outcome in written, so one check serves all three forms.
    if (form == Form::Tree) {
        auto tree = proto::message_to_json(*info, record.get());
        if (tree) out = json::json_to_text(*tree);
        written = tree ? Status{} : Status{std::move(tree).error()};
    } else {
        written = proto::message_to_json_text(
            *info, record.get(), out,
            form == Form::Pretty ? json::JsonStyle::Indented : json::JsonStyle::Compact);
    }
    if (!written) {
        std::fprintf(stderr, "vantrel-dev: %s\n", written.message().c_str());
        return 1;
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

// The reverse of decode_command: JSON text to a value, the value into a record, the record to
// bytes. The JSON must arrive as a single argument, so it needs quoting in a shell. Text that
// isn't JSON returns 2; JSON that doesn't fit the message returns 1.
int encode_command(std::span<const std::string> args) {
    if (args.size() != 2) {
        std::fputs("usage: vantrel-dev encode <Message> <json>\n", stderr);
        return 2;
    }
    const MessageInfo* info = message_arg(args[0]);
    if (info == nullptr) return 2;
    auto json = vantrel::json::parse_json(args[1]);
    if (!json.ok()) {
        std::fprintf(stderr, "vantrel-dev: the input is not JSON: %s\n", json.message().c_str());
        return 2;
    }
    // Read by the protocol readers, with the error texts of the message's family.
    proto::AnyRecord record = proto::make_record(*info);
    Status read =
        proto::read_message_json(*info, *json, record.get(), proto::default_read_texts(*info));
    if (!read.ok()) {
        std::fprintf(stderr, "%s\n", read.message().c_str());
        return 1;
    }
    const Bytes out = proto::encode_message(*info, record.get());
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    // Each byte gives two digits, high half first: 0xA5 gives digits[10] and digits[5], "a5". The
    // output is lower case without separators, which parse_hex accepts, so it can be fed back to
    // decode.
    for (std::uint8_t b : out) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    std::printf("%s\n", hex.c_str());
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("decode",
                    "[--text|--pretty|--tree] <Message> <hex>\n"
                    "decodes a protocol message and prints it as protobuf JSON",
                    decode_command);
VANTREL_DEV_COMMAND("encode",
                    "<Message> <json>\nencodes a protocol message from JSON and prints its hex",
                    encode_command);

}  // namespace vantrel::dev
