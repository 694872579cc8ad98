// The destination rule, the settings lookup and the two command-line commands, against a Radio
// whose connection slot holds a session with a known picture.
#include "changes/destination.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/fake_shell.h"
#include "changes/commands/changes_commands.h"
#include "json/json_parse.h"
#include "runtime/run_util.h"

namespace vantrel::changes {
namespace {

// The JSON requests below have to spell these numbers in decimal, 287454020 for kOwn and 169552957
// for kRemote, while the expected command lines show them as eight hex digits, such as !0a1b2c3d.
// A new value here means changing both spellings by hand.
constexpr std::uint32_t kOwn = 0x11223344;
constexpr std::uint32_t kRemote = 0x0a1b2c3d;

TEST(Destination, TheRule) {
    struct Case {
        std::optional<std::uint32_t> dest, own, effective;
    };
    // An empty result stands for the own radio. A destination is dropped only when it equals a
    // known own number, so kOwn against kOwn gives nothing, while kOwn with no known number stays
    // as it is. Zero is passed on as an ordinary number and isn't taken for an absent one.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, kOwn, std::nullopt},
        {kOwn, kOwn, std::nullopt},
        {kRemote, kOwn, kRemote},
        {kOwn, std::nullopt, kOwn},  // before the radio has reported its own node
        {0, std::nullopt, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(effective_destination(c.dest, c.own), c.effective);
}

proto::Channel channel(std::int32_t index, std::string name) {
    proto::Channel ch;
    ch.index = index;
    // Index 0 gets the primary role and any other index the secondary one, as the Meshtastic
    // schema numbers them.
    ch.role = index == 0 ? 1 : 2;
    ch.settings = proto::ChannelSettings{};
    ch.settings->name = std::move(name);
    return ch;
}

// A test starts with the connection slot empty and has to call connect() itself, so the same
// fixture serves the cases with and without a radio. The session is shared with the slot, which
// lets a test change the picture after connecting and see the effect in the next lookup.
struct Connected : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<radio::Radio> radio;
    std::shared_ptr<radio::Session> session = std::make_shared<radio::Session>();
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();

    void SetUp() override {
        radio::RadioEnv env;
        env.executor = io.get_executor();
        env.clock = std::make_shared<runtime::ManualClock>();
        radio = std::make_shared<radio::Radio>(std::move(env));
        // The picture says "Own" and "Home" while the kept remote records say "Far" twice, so the
        // text of a lookup shows which of the two sources answered.
        session->picture.channels = {channel(0, "Home")};
        session->picture.my_info = proto::MyNodeInfo{};
        session->picture.my_info->my_node_num = kOwn;
        proto::NodeInfo own;
        own.num = kOwn;
        own.user = proto::User{};
        own.user->long_name = "Own";
        session->picture.nodes[kOwn] = own;
        // A read of the own node number too, which the own radio's picture overrides.
        for (std::uint32_t node : {kRemote, kOwn}) {
            radio::RemoteSettings kept;
            kept.node = node;
            kept.owner = proto::User{};
            kept.owner->long_name = "Far";
            kept.channels = {channel(0, "Far")};
            kept.metadata = proto::DeviceMetadata{};
            radio->remote_settings[node] = kept;
        }
        app->shell = std::make_shared<app::FakeShell>();
        app->executor = io.get_executor();
        // The commands are handed only the table, the app and the request, so this is how they
        // reach the same Radio that connect() and the tests change.
        app->states.manage(radio);
        register_changes_commands(table);
    }
    // Fills the slot directly, so no link is opened and the target is only data. The slot gets the
    // fixture's own session pointer, not a copy of the picture.
    void connect() {
        radio->slot =
            radio::ActiveConnection{link::TcpTarget{"sim", 4403}, session, link::make_stop_flag()};
    }

    // Turns a lookup into one line for comparing: "err" and the message, or the owner's long name
    // followed by the channel names. The own radio set up above gives "Own Home".
    std::string lookup(std::optional<std::uint32_t> dest) {
        auto joined = runtime::testing::run_to_end(io, radio_settings_for(radio, dest));
        if (!joined) return "join failed";
        auto& r = *joined;
        if (!r) return "err " + r.message();
        std::string out = r->owner ? r->owner->long_name : "(no owner)";
        // The settings are read without a check, so a channel put into a test needs them filled
        // in, as channel() does.
        for (const auto& ch : r->channels) out += " " + ch.settings->name;
        return out;
    }

    // Sends one command through the dispatcher and runs the io context until it has no work left.
    // The reply is written into a local variable, so the command has to be finished by the time
    // run() returns. The arguments must be valid JSON.
    std::string call(std::string name, std::string_view args) {
        std::optional<Result<std::string>> out;
        auto body = json::parse_json(args);
        EXPECT_TRUE(body.ok());
        app::CommandRequest req{std::move(name), *body, app::Reply([&out](Result<std::string> r) {
                                    out.emplace(std::move(r));
                                })};
        app::handle_request(table, app, std::move(req));
        // An io context that ran out of work stays stopped. Without the restart, the second call
        // in a test would return from run() at once and give "no reply".
        io.restart();
        io.run();
        if (!out) return "no reply";
        return *out ? "ok " + **out : "err " + out->message();
    }
};

TEST_F(Connected, SettingsLookup) {
    EXPECT_EQ(lookup(std::nullopt), "err No radio connected");
    EXPECT_EQ(lookup(kRemote), "err No radio connected");
    connect();
    EXPECT_EQ(lookup(std::nullopt), "Own Home");
    // The own number also has a kept record saying "Far", so this shows that the number is
    // compared with the own one before the kept records are searched.
    EXPECT_EQ(lookup(kOwn), "Own Home");
    EXPECT_EQ(lookup(kRemote), "Far Far");
    EXPECT_EQ(lookup(7), "err Load that node's settings first");
    // The owner is found through the node entry of the own number, the channels are not. Clearing
    // the nodes therefore loses the name and keeps "Home".
    session->picture.nodes.clear();
    EXPECT_EQ(lookup(std::nullopt), "(no owner) Home");
    session->picture.my_info.reset();  // not reported yet: every destination is remote
    // With the own number unknown, kOwn is no longer recognised and its kept record answers. A
    // lookup without a destination still goes to the picture.
    EXPECT_EQ(lookup(kOwn), "Far Far");
    EXPECT_EQ(lookup(std::nullopt), "(no owner) Home");
}

TEST_F(Connected, CliCommands) {
    // Channel 0 is given the name the own radio already has, so it adds no line there. The remote
    // node calls that channel "Far", so the same change gives a --ch-set line.
    const std::string changes =
        R"("changes":[{"kind":"owner","field":"isLicensed","value":true},)"
        R"({"kind":"channel","channel":{"index":0,"role":"PRIMARY","settings":{"name":"Home"}}}])";
    EXPECT_EQ(call("cli_commands", "{" + changes + "}"), "err No radio connected");
    connect();
    const std::string own_lines = R"(ok ["meshtastic --set-ham Own"])";
    // No destination, a null one and the own number in decimal must all give the same lines,
    // without --dest.
    EXPECT_EQ(call("cli_commands", "{" + changes + "}"), own_lines);
    EXPECT_EQ(call("cli_commands", R"({"dest":null,)" + changes + "}"), own_lines);
    EXPECT_EQ(call("cli_commands", R"({"dest":287454020,)" + changes + "}"), own_lines);
    EXPECT_EQ(call("cli_commands", R"({"dest":169552957,)" + changes + "}"),
              R"(ok ["meshtastic --dest !0a1b2c3d --set-ham Far",)"
              R"("meshtastic --dest !0a1b2c3d --ch-set name Home --ch-index 0"])");
    // never read: every enabled channel is new, the owner not known
    EXPECT_EQ(call("cli_commands", R"({"dest":7,)" + changes + "}"),
              R"(ok ["meshtastic --dest !00000007 --set-ham ''",)"
              R"("meshtastic --dest !00000007 --ch-add Home"])");
    EXPECT_EQ(call("cli_commands", R"({"changes":[]})"), "ok []");
    EXPECT_EQ(call("cli_commands", "{}"),
              "err invalid args `changes` for command `cli_commands`: command cli_commands "
              "missing required key changes");
    EXPECT_EQ(call("cli_commands", R"({"changes":[{"kind":"owner"}]})"),
              "err invalid args `changes` for command `cli_commands`: missing field `field`");
    // The list of changes is valid here, so the message can only come from the destination, which
    // has to fit an unsigned 32-bit number.
    EXPECT_EQ(call("cli_commands", R"({"dest":-1,"changes":[]})"),
              "err invalid args `dest` for command `cli_commands`: invalid value: integer `-1`, "
              "expected u32");
}

TEST_F(Connected, ActionCli) {
    struct Case {
        std::string args, out;
    };
    // These cases run without connect(), so the own number isn't known and 287454020 keeps its
    // --dest !11223344. An action may be a plain string or an object with the name as its key and
    // null as its value. Where both arguments are wrong, the destination is the one reported.
    const Case cases[] = {
        {R"({"action":"factoryResetConfig"})", R"(ok "meshtastic --factory-reset")"},
        {R"({"dest":169552957,"action":"reboot"})", R"(ok "meshtastic --dest !0a1b2c3d --reboot")"},
        {R"({"dest":287454020,"action":{"shutdown":null}})",
         R"(ok "meshtastic --dest !11223344 --shutdown")"},
        {R"({"action":"factoryResetDevice"})", R"(ok "meshtastic --factory-reset-device")"},
        {R"({"action":"resetNodeDb"})", R"(ok "meshtastic --reset-nodedb")"},
        {R"({"action":"setTime"})", R"(ok "meshtastic --set-time")"},
        {R"({"action":"enterDfu"})", R"(ok "meshtastic --enter-dfu")"},
        {R"({"action":"REBOOT"})",
         "err invalid args `action` for command `action_cli`: unknown variant `REBOOT`, expected "
         "one of `reboot`, `shutdown`, `factoryResetConfig`, `factoryResetDevice`, "
         "`resetNodeDb`, `setTime`, `enterDfu`"},
        {R"({"dest":"x","action":"nope"})",
         "err invalid args `dest` for command `action_cli`: invalid type: string \"x\", "
         "expected u32"},
        {"{}",
         "err invalid args `action` for command `action_cli`: command action_cli missing "
         "required key action"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("action_cli", c.args), c.out) << c.args;
}

}  // namespace
}  // namespace vantrel::changes
