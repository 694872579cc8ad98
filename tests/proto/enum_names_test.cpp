// The enumeration tables hold exactly the protocol's value lists: every name with its number,
// nothing more. A typo in a name or a number is the likeliest fault of a hand-written schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "proto/names.h"

namespace vantrel::proto {
namespace {

// Checks the enum tables behind find_enum against lists written out by hand as text. Each entry
// gives an enum path and its values; parse turns the values into a map from name to number, and
// the tests compare that map with the table in both directions. A second test scans numbers to
// show that unlisted ones are not known, and a third ties the C++ enumerators to the same numbers.
// A new enum value therefore has to be added to the text here as well as to the table.
struct ExpectedEnum {
    // Handed to find_enum unchanged, so it must be spelled as the lookup expects, with dots
    // between nested names, as in "Routing.Error".
    const char* path;
    // Items are split at commas and may have blanks in front of the name. Names and numbers must
    // each be unique within one list, since the test looks values up both ways.
    const char* values;  // "NAME=number, ..."
};

// Adjacent string literals join into one, so each line that continues a list must end in a comma
// inside its quotes; without it, two items would run together. Gaps in the numbering are meant to
// be checked too: PortNum goes from 13 straight to 32.
const ExpectedEnum kExpected[] = {
    {"PortNum",
     "UNKNOWN_APP=0, TEXT_MESSAGE_APP=1, REMOTE_HARDWARE_APP=2, POSITION_APP=3, NODEINFO_APP=4, "
     "ROUTING_APP=5, ADMIN_APP=6, TEXT_MESSAGE_COMPRESSED_APP=7, WAYPOINT_APP=8, AUDIO_APP=9, "
     "DETECTION_SENSOR_APP=10, ALERT_APP=11, KEY_VERIFICATION_APP=12, REMOTE_SHELL_APP=13, "
     "REPLY_APP=32, "
     "IP_TUNNEL_APP=33, PAXCOUNTER_APP=34, STORE_FORWARD_PLUSPLUS_APP=35, NODE_STATUS_APP=36, "
     "ZOZI_BEACON_APP=37, PAGING_APP=38, SERIAL_APP=64, STORE_FORWARD_APP=65, RANGE_TEST_APP=66, "
     "TELEMETRY_APP=67, ZPS_APP=68, SIMULATOR_APP=69, TRACEROUTE_APP=70, NEIGHBORINFO_APP=71, "
     "ATAK_PLUGIN=72, MAP_REPORT_APP=73, POWERSTRESS_APP=74, LORAWAN_BRIDGE=75, "
     "RETICULUM_TUNNEL_APP=76, "
     "CAYENNE_APP=77, ATAK_PLUGIN_V2=78, LORA_OTA_APP=79, GROUPALARM_APP=112, PRIVATE_APP=256, "
     "ATAK_FORWARDER=257, MAX=511"},
    {"HardwareModel",
     "UNSET=0, TLORA_V2=1, TLORA_V1=2, TLORA_V2_1_1P6=3, TBEAM=4, HELTEC_V2_0=5, TBEAM_V0P7=6, "
     "T_ECHO=7, "
     "TLORA_V1_1P3=8, RAK4631=9, HELTEC_V2_1=10, HELTEC_V1=11, LILYGO_TBEAM_S3_CORE=12, "
     "RAK11200=13, "
     "NANO_G1=14, TLORA_V2_1_1P8=15, TLORA_T3_S3=16, NANO_G1_EXPLORER=17, NANO_G2_ULTRA=18, "
     "LORA_TYPE=19, "
     "WIPHONE=20, WIO_WM1110=21, RAK2560=22, HELTEC_HRU_3601=23, HELTEC_WIRELESS_BRIDGE=24, "
     "STATION_G1=25, "
     "RAK11310=26, MAKERFABS_TRACKER=27, MAKERFABS_RESERVED=28, CANARYONE=29, RP2040_LORA=30, "
     "STATION_G2=31, LORA_RELAY_V1=32, T_ECHO_PLUS=33, PPR=34, GENIEBLOCKS=35, NRF52_UNKNOWN=36, "
     "PORTDUINO=37, ANDROID_SIM=38, DIY_V1=39, NRF52840_PCA10059=40, DR_DEV=41, M5STACK=42, "
     "HELTEC_V3=43, "
     "HELTEC_WSL_V3=44, BETAFPV_2400_TX=45, BETAFPV_900_NANO_TX=46, RPI_PICO=47, "
     "HELTEC_WIRELESS_TRACKER=48, HELTEC_WIRELESS_PAPER=49, T_DECK=50, T_WATCH_S3=51, "
     "PICOMPUTER_S3=52, "
     "HELTEC_HT62=53, EBYTE_ESP32_S3=54, ESP32_S3_PICO=55, CHATTER_2=56, "
     "HELTEC_WIRELESS_PAPER_V1_0=57, "
     "HELTEC_WIRELESS_TRACKER_V1_0=58, UNPHONE=59, TD_LORAC=60, CDEBYTE_EORA_S3=61, "
     "TWC_ZOZI_V4=62, "
     "NRF52_PROMICRO_DIY=63, RADIOMASTER_900_BANDIT_NANO=64, HELTEC_CAPSULE_SENSOR_V3=65, "
     "HELTEC_VISION_MASTER_T190=66, HELTEC_VISION_MASTER_E213=67, HELTEC_VISION_MASTER_E290=68, "
     "HELTEC_ZOZI_NODE_T114=69, SENSECAP_INDICATOR=70, TRACKER_T1000_E=71, RAK3172=72, WIO_E5=73, "
     "RADIOMASTER_900_BANDIT=74, ME25LS01_4Y10TD=75, RP2040_FEATHER_RFM95=76, "
     "M5STACK_COREBASIC=77, "
     "M5STACK_CORE2=78, RPI_PICO2=79, M5STACK_CORES3=80, SEEED_XIAO_S3=81, MS24SF1=82, "
     "TLORA_C6=83, "
     "WISMESH_TAP=84, ROUTASTIC=85, ZOZI_TAB=86, MESHLINK=87, XIAO_NRF52_KIT=88, THINKNODE_M1=89, "
     "THINKNODE_M2=90, T_ETH_ELITE=91, HELTEC_SENSOR_HUB=92, MUZI_BASE=93, HELTEC_ZOZI_POCKET=94, "
     "SEEED_SOLAR_NODE=95, NOMADSTAR_METEOR_PRO=96, CROWPANEL=97, LINK_32=98, "
     "SEEED_WIO_TRACKER_L1=99, "
     "SEEED_WIO_TRACKER_L1_EINK=100, MUZI_R1_NEO=101, T_DECK_PRO=102, T_LORA_PAGER=103, "
     "M5STACK_RESERVED=104, WISMESH_TAG=105, RAK3312=106, THINKNODE_M5=107, HELTEC_ZOZI_SOLAR=108, "
     "T_ECHO_LITE=109, HELTEC_V4=110, M5STACK_C6L=111, M5STACK_CARDPUTER_ADV=112, "
     "HELTEC_WIRELESS_TRACKER_V2=113, T_WATCH_ULTRA=114, THINKNODE_M3=115, WISMESH_TAP_V2=116, "
     "RAK3401=117, RAK6421=118, THINKNODE_M4=119, THINKNODE_M6=120, MESHSTICK_1262=121, "
     "TBEAM_1_WATT=122, "
     "T5_S3_EPAPER_PRO=123, TBEAM_BPF=124, MINI_EPAPER_S3=125, TDISPLAY_S3_PRO=126, "
     "HELTEC_ZOZI_NODE_T096=127, ZOZI_TRACKER_X1=128, THINKNODE_M7=129, THINKNODE_M8=130, "
     "THINKNODE_M9=131, HELTEC_V4_R8=132, HELTEC_ZOZI_NODE_T1=133, STATION_G3=134, "
     "T_IMPULSE_PLUS=135, "
     "T_ECHO_CARD=136, SEEED_WIO_TRACKER_L2=137, CROWPANEL_P4=138, HELTEC_ZOZI_TOWER_V2=139, "
     "MESHNOLOGY_W10=140, HELTEC_RC32=141, HELTEC_RC52=142, HELTEC_RCC6=143, "
     "SEEED_WIO_TRACKER_L1_PRO_1W=144, MESHNOLOGY_W12=145, MESHPAGER_X2=146, T_CONNECT_PRO=147, "
     "AXIOMETA_GENESIS_MINI=148, MAKERFABS_NOMAD_TERMINAL=149, THINKNODE_MX=150, NODARA=151, "
     "HELTEC_ZOZI_POCKET_V2=152, PRIVATE_HW=255"},
    {"FirmwareEdition",
     "VANILLA=0, SMART_CITIZEN=1, OPEN_SAUCE=16, DEFCON=17, BURNING_MAN=18, HAMVENTION=19, FAB=20, "
     "DRAGON_CON=21, CCC=22, DIY_EDITION=127"},
    {"Routing.Error",
     "NONE=0, NO_ROUTE=1, GOT_NAK=2, TIMEOUT=3, NO_INTERFACE=4, MAX_RETRANSMIT=5, NO_CHANNEL=6, "
     "TOO_LARGE=7, NO_RESPONSE=8, DUTY_CYCLE_LIMIT=9, BAD_REQUEST=32, NOT_AUTHORIZED=33, "
     "PKI_FAILED=34, "
     "PKI_UNKNOWN_PUBKEY=35, ADMIN_BAD_SESSION_KEY=36, ADMIN_PUBLIC_KEY_UNAUTHORIZED=37, "
     "RATE_LIMIT_EXCEEDED=38, PKI_SEND_FAIL_PUBLIC_KEY=39"},
    {"ZoziPacket.Priority",
     "UNSET=0, MIN=1, BACKGROUND=10, DEFAULT=64, RELIABLE=70, RESPONSE=80, HIGH=100, ALERT=110, "
     "ACK=120, "
     "MAX=127"},
    {"ZoziPacket.Delayed", "NO_DELAY=0, DELAYED_BROADCAST=1, DELAYED_DIRECT=2"},
    {"ZoziPacket.TransportMechanism",
     "TRANSPORT_INTERNAL=0, TRANSPORT_LORA=1, TRANSPORT_LORA_ALT1=2, TRANSPORT_LORA_ALT2=3, "
     "TRANSPORT_LORA_ALT3=4, TRANSPORT_MQTT=5, TRANSPORT_MULTICAST_UDP=6, TRANSPORT_API=7, "
     "TRANSPORT_UNICAST_UDP=8"},
    {"ZoziPacket.AckProofStatus",
     "ACK_PROOF_ABSENT=0, ACK_PROOF_VALID=1, ACK_PROOF_INVALID=2, ACK_PROOF_NO_KEY=3"},
    {"ZoziPacket.SlotParity", "SLOT_PARITY_UNSET=0, SLOT_PARITY_EVEN=1, SLOT_PARITY_ODD=2"},
    {"XModem.Control", "NUL=0, SOH=1, STX=2, EOT=4, ACK=6, NAK=21, CAN=24, CTRLZ=26"},
    {"Position.LocSource", "LOC_UNSET=0, LOC_MANUAL=1, LOC_INTERNAL=2, LOC_EXTERNAL=3"},
    {"Position.AltSource",
     "ALT_UNSET=0, ALT_MANUAL=1, ALT_INTERNAL=2, ALT_EXTERNAL=3, ALT_BAROMETRIC=4"},
    {"StoreAndForward.RequestResponse",
     "UNSET=0, ROUTER_ERROR=1, ROUTER_HEARTBEAT=2, ROUTER_PING=3, ROUTER_PONG=4, ROUTER_BUSY=5, "
     "ROUTER_HISTORY=6, ROUTER_STATS=7, ROUTER_TEXT_DIRECT=8, ROUTER_TEXT_BROADCAST=9, "
     "CLIENT_ERROR=64, "
     "CLIENT_HISTORY=65, CLIENT_STATS=66, CLIENT_PING=67, CLIENT_PONG=68, CLIENT_ABORT=106"},
    {"HardwareMessage.Type",
     "UNSET=0, WRITE_GPIOS=1, WATCH_GPIOS=2, GPIOS_CHANGED=3, READ_GPIOS=4, READ_GPIOS_REPLY=5"},
    {"Config.DeviceConfig.Role",
     "CLIENT=0, CLIENT_MUTE=1, ROUTER=2, ROUTER_CLIENT=3, REPEATER=4, TRACKER=5, SENSOR=6, TAK=7, "
     "CLIENT_HIDDEN=8, LOST_AND_FOUND=9, TAK_TRACKER=10, ROUTER_LATE=11, CLIENT_BASE=12"},
};

// Splits the list at commas and each item at its equals sign. An item without an equals sign makes
// std::stoi throw, because the whole item is then read as a number, so a malformed list ends the
// test instead of passing with fewer values.
std::map<std::string, std::int32_t> parse(const std::string& list) {
    std::map<std::string, std::int32_t> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        // Skips the blank that follows each comma. For " TEXT_MESSAGE_APP=1", start is 1 and eq is
        // 17, so the name is the 16 characters between them and the number is read from position
        // 18.
        const auto start = item.find_first_not_of(' ');
        const auto eq = item.find('=');
        out.emplace(item.substr(start, eq - start), std::stoi(item.substr(eq + 1)));
    }
    return out;
}

// Equal maps prove that neither side has a name the other lacks, and the lookups then prove that
// name_of and number_of agree with the table.
TEST(EnumNames, TablesMatchTheValueLists) {
    for (const ExpectedEnum& e : kExpected) {
        const EnumInfo* info = find_enum(e.path);
        // Stops the whole test at the first path that is not found, as info is dereferenced right
        // after.
        ASSERT_NE(info, nullptr) << e.path;
        const auto expected = parse(e.values);
        // Copying into a map sorts by name, so the order of values in the table does not affect
        // the comparison.
        std::map<std::string, std::int32_t> actual;
        for (std::size_t i = 0; i < info->value_count; ++i)
            actual.emplace(info->values[i].name, info->values[i].number);
        EXPECT_EQ(actual, expected) << e.path;
        // Walks the expected list rather than the table, so the lookups are tested against numbers
        // that do not come from the code under test.
        for (const auto& [name, number] : expected) {
            // This direction needs unique numbers: if two names shared one, name_of could match
            // only one of them.
            EXPECT_EQ(info->name_of(number), name) << e.path;
            EXPECT_EQ(info->number_of(name), number) << e.path;
        }
    }
}

// Asks known about listed and unlisted numbers alike and expects a yes exactly for the listed
// ones. XModem.Control, for example, must know 2 and 4 but not 3.
TEST(EnumNames, UnlistedNumbersHaveNoName) {
    for (const ExpectedEnum& e : kExpected) {
        const EnumInfo* info = find_enum(e.path);
        ASSERT_NE(info, nullptr) << e.path;
        const auto expected = parse(e.values);
        // The range starts below zero and ends at 1099, well past 511, the greatest number in the
        // lists. It also catches a lookup that narrows to a byte: 256 would turn into 0, which
        // HardwareModel lists, while 256 itself is not listed there.
        for (std::int32_t n = -3; n < 1100; ++n)
            EXPECT_EQ(
                info->known(n),
                expected.end() != std::find_if(expected.begin(), expected.end(),
                                               [n](const auto& kv) { return kv.second == n; }))
                << e.path << " " << n;
        // The low 16 bits of INT32_MIN are all zero, so a lookup that cut the number short would
        // find 0, a value present in every list above.
        EXPECT_FALSE(info->known(INT32_MIN));
        EXPECT_FALSE(info->known(INT32_MAX));
    }
}

// The static_asserts fail the build rather than the run, so an enumerator with a wrong number is
// noticed before any test starts.
TEST(EnumNames, CppEnumeratorsCarryTheNumbers) {
    static_assert(static_cast<int>(PortNum::MAX) == 511);
    static_assert(static_cast<int>(HardwareModel::PRIVATE_HW) == 255);
    static_assert(static_cast<int>(Routing::Error::PKI_SEND_FAIL_PUBLIC_KEY) == 39);
    static_assert(static_cast<int>(ZoziPacket::Priority::MAX) == 127);
    // Reaches the table through the C++ type instead of the path string, which shows that
    // Routing::Error leads to a table with the right names.
    EXPECT_EQ(enum_info_of<Routing::Error>().name_of(32), "BAD_REQUEST");
}

}  // namespace
}  // namespace vantrel::proto
