// Every message of the schema with every field set survives encode and decode unchanged; the
// names that decode errors and JSON use come out of the tables as the protocol spells them.
#include "proto/schema.h"
#include "table_cases.h"

namespace vantrel::proto {
namespace {

using namespace cases;

// Gives the number of passes a message needs for its widest oneof. The count starts at 1, so a
// message without oneofs still gets one pass.
std::size_t widest_oneof(const MessageInfo& info) {
    std::size_t widest = 1;
    for (std::size_t o = 0; o < info.oneof_count; ++o)
        widest = std::max(widest, info.oneofs[o].member_count);
    return widest;
}

TEST(RoundTrip, EveryMessageWithEveryFieldSet) {
    // Each pass builds a new Filler with an empty set of its own, so the names are gathered here
    // for the check at the end.
    std::set<std::string> seen;
    for (const MessageInfo* info : all_messages()) {
        // A choice per member of the widest oneof, so that every member of every oneof is set once
        // at each level of nesting.
        for (std::size_t choice = 0; choice < widest_oneof(*info); ++choice) {
            // Filler takes the choice modulo each oneof's member count, so narrower oneofs wrap
            // around: beside a five-member oneof, a two-member one gets members 0, 1, 0, 1, 0.
            SCOPED_TRACE(std::string(info->name) + " choice " + std::to_string(choice));
            AnyRecord original = make_record(*info);
            Filler filler{choice};
            filler.fill(*info, original.get());
            seen.insert(filler.seen.begin(), filler.seen.end());

            Bytes bytes = encode_message(*info, original.get());
            // The length is worked out apart from the encoding, so the two must agree for every
            // message and choice.
            EXPECT_EQ(bytes.size(), encoded_len(*info, original.get()));
            // Filler writes values that differ from the defaults, so only a message without fields
            // may encode to nothing.
            EXPECT_EQ(bytes.empty(), info->field_count == 0);

            AnyRecord decoded = make_record(*info);
            DecodeStatus status = decode_message(*info, decoded.get(), bytes);
            // A failed decode ends the whole test here, before the oneof check below.
            ASSERT_TRUE(status.ok()) << status.error().text();
            // The records are reached only through untyped pointers, so they are compared by their
            // encoded bytes: a field lost or altered in decoding shows up as different hex.
            EXPECT_EQ(to_hex(encode_message(*info, decoded.get())), to_hex(bytes));
        }
    }
    // Every oneof member was chosen somewhere.
    for (const MessageInfo* info : all_messages()) {
        for (std::size_t o = 0; o < info->oneof_count; ++o) {
            for (std::size_t m = 0; m < info->oneofs[o].member_count; ++m) {
                // The members table holds indexes into `fields`, not field numbers.
                const FieldInfo& member = info->fields[info->oneofs[o].members[m]];
                // The key must be built exactly as Filler::fill builds it, message name, dot,
                // member name, or the lookup misses.
                EXPECT_TRUE(seen.count(std::string(info->name) + "." + member.name))
                    << info->name << "." << member.name;
            }
        }
    }
}

// A context name is the last part of the path with its words recased: a run of capitals becomes
// one word (MQTTConfig gives MqttConfig), and an underscore starts a new word while digits stay
// inside theirs (SCD4X_config gives Scd4xConfig).
TEST(RoundTrip, ContextNamesFollowTheWordSplit) {
    struct Case {
        const char* path;
        const char* context;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"DeviceUIConfig", "DeviceUiConfig"},
             {"ModuleConfig.MQTTConfig", "MqttConfig"},
             {"ModuleConfig.TAKConfig", "TakConfig"},
             {"Config.NetworkConfig.IpV4Config", "IpV4Config"},
             {"Config.LoRaConfig", "LoRaConfig"},
             {"LoRaRegionPresetMap", "LoRaRegionPresetMap"},
             {"DisplayPalette.ColorRegion", "ColorRegion"},
             {"AdminMessage.OTAEvent", "OtaEvent"},
             {"AdminMessage.InputEvent", "InputEvent"},
             {"ModuleConfig.ZoziBeaconConfig.BroadcastTarget", "BroadcastTarget"},
             {"SCD4X_config", "Scd4xConfig"},
             {"SEN5X_config", "Sen5xConfig"},
             {"SCD30_config", "Scd30Config"},
             {"SHTXX_config", "ShtxxConfig"},
             {"DS248X_config", "Ds248xConfig"},
             {"SEN6X_config", "Sen6xConfig"},
             {"AS3935_config", "As3935Config"},
         }) {
        const MessageInfo* info = find_message(c.path);
        ASSERT_NE(info, nullptr) << c.path;
        EXPECT_STREQ(info->context_name, c.context) << c.path;
    }
    struct FieldCase {
        const char* path;
        std::uint32_t number;
        const char* context;
    };
    // A oneof member reports the name of its oneof, so FromRadio 9 gives payload_variant while
    // FromRadio 1 gives its own name. A field called type keeps the raw identifier form r#type.
    for (const FieldCase& c : std::initializer_list<FieldCase>{
             {"DeviceMetadata", 3, "can_shutdown"},
             {"DeviceMetadata", 11, "has_pkc"},
             {"DeviceMetadata", 10, "has_remote_hardware"},
             {"KeyVerificationFinal", 3, "is_sender"},
             {"FromRadio", 9, "payload_variant"},
             {"FromRadio", 1, "id"},
             {"AdminMessage", 101, "session_passkey"},
             {"AdminMessage", 104, "payload_variant"},
             {"RemoteHardwarePin", 3, "r#type"},
             {"Config.DisplayConfig", 12, "use_12h_clock"},
             {"Config.LoRaConfig", 13, "sx126x_rx_boosted_gain"},
         }) {
        const FieldInfo* field = find_message(c.path)->find_field(c.number);
        ASSERT_NE(field, nullptr) << c.path << " " << c.number;
        EXPECT_STREQ(field->context_name, c.context) << c.path << " " << c.number;
    }
}

TEST(RoundTrip, EnumeratorsKeepTheirNames) {
    // The C++ enumerators end in an underscore, but the table names for the same numbers, 40 and
    // 10, do not.
    static_assert(static_cast<int>(LogRecord::Level::ERROR_) == 40);
    static_assert(static_cast<int>(LogRecord::Level::DEBUG_) == 10);
    struct Case {
        const char* path;
        std::int32_t number;
        const char* name;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"LogRecord.Level", 40, "ERROR"},
             {"LogRecord.Level", 10, "DEBUG"},
             {"Team", 0, "Unspecifed_Color"},
             {"MemberRole", 0, "Unspecifed"},
             {"ModuleConfig.CannedMessageConfig.InputEventChar", 10, "SELECT"},
             {"Language", 30, "SIMPLIFIED_CHINESE"},
             {"Config.LoRaConfig.RegionCode", 37, "ITU2_125CM"},
             {"Config.LoRaConfig.ModemPreset", 16, "MEDIUM_TURBO"},
             {"AdminMessage.ModuleConfigType", 16, "MESHBEACON_CONFIG"},
             {"ExcludedModules", 262144, "MESHBEACON_CONFIG"},
             {"OTAMode", 2, "OTA_WIFI"},
         }) {
        // The enum is found before the number because names repeat across enums: MESHBEACON_CONFIG
        // is 16 in one and 262144 in another.
        const EnumInfo* info = find_enum(c.path);
        ASSERT_NE(info, nullptr) << c.path;
        // The spelling must match exactly, including Unspecifed. An unlisted number would give an
        // empty optional, which equals no name.
        EXPECT_EQ(info->name_of(c.number), std::optional<std::string_view>(c.name))
            << c.path << " " << c.number;
    }
    // Language has an enumerator at 30, so 22 lies in a gap: a number below the highest one is not
    // known for that reason alone.
    EXPECT_FALSE(find_enum("Language")->known(22));
    EXPECT_FALSE(find_enum("ModuleConfig.CannedMessageConfig.InputEventChar")->known(21));
}

TEST(RoundTrip, DeclarationOrderFollowsTheJsonKeys) {
    auto declared = [](const char* path) {
        const MessageInfo* info = find_message(path);
        std::vector<std::uint32_t> numbers;
        // Each entry of declaration_order is an index into `fields`, which is turned into a field
        // number here.
        for (std::size_t i = 0; i < info->field_count; ++i)
            numbers.push_back(info->fields[info->declaration_order[i]].number);
        return numbers;
    };
    EXPECT_EQ(declared("ModuleConfig.ExternalNotificationConfig"),
              (std::vector<std::uint32_t>{1, 2, 3, 8, 9, 4, 5, 10, 11, 6, 12, 13, 7, 14, 15}));
    // Field 8 is declared after 18, so sorting by number would give a different order.
    EXPECT_EQ(declared("LocalModuleConfig"),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                          18, 8}));
    EXPECT_EQ(declared("AdminMessage").front(), 101u);
}

}  // namespace
}  // namespace vantrel::proto
