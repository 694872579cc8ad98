// Per message: a record with every field set (the first member of each oneof chosen) is written
// with exactly the message's keys, in declaration order in text and byte order in the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "proto/engine.h"
#include "proto/json_write.h"
#include "proto/schema.h"

namespace vantrel::proto {
namespace {

// Scans the value table in its stored order and returns the first number that isn't 0, so a table
// of 0, 3, 1 gives 3. The number always comes from the enumeration's own table, or is 0 when that
// table is empty or holds nothing else.
std::int32_t first_nonzero_value(const EnumInfo& e) {
    for (std::size_t i = 0; i < e.value_count; ++i)
        if (e.values[i].number != 0) return e.values[i].number;
    return 0;  // an enumeration with only its zero value is never written
}

// Declared ahead because the two functions call each other: set_value fills a message through
// fill, and fill hands scalar values and oneof members back to set_value. The depth argument is
// what ends this recursion.
void fill(const MessageInfo& info, void* record, int depth);

// One non-default value of a field into `v`.
void set_value(const FieldInfo& f, void* v, int depth) {
    // The casts below are unchecked, so `v` must point at a live object of exactly the C++ type
    // its case names. Each value differs from the type's zero or empty default, because a plain
    // field left at its default is not written and its key would be missing from the output.
    switch (f.type) {
        case FieldType::Double:
            *static_cast<double*>(v) = 1.5;
            break;
        case FieldType::Float:
            *static_cast<float*>(v) = 1.5f;
            break;
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            *static_cast<std::int64_t*>(v) = -1;
            break;
        case FieldType::Uint64:
        case FieldType::Fixed64:
            *static_cast<std::uint64_t*>(v) = 1;
            break;
        case FieldType::Uint32:
        case FieldType::Fixed32:
            *static_cast<std::uint32_t*>(v) = 1;
            break;
        case FieldType::Bool:
            *static_cast<bool*>(v) = true;
            break;
        case FieldType::String:
            *static_cast<std::string*>(v) = "x";
            break;
        case FieldType::Bytes:
            *static_cast<Bytes*>(v) = {1};
            break;
        // Reached only for a oneof member, since fill deals with message fields itself before it
        // gets to set_held. `v` is then the nested record that the oneof has just constructed.
        case FieldType::Message:
            fill(*f.message, v, depth + 1);
            break;
        // Enumeration fields are stored as a 32-bit integer, which is why fill can send them
        // through set_held<std::int32_t> and still have the value picked here from the field's own
        // table.
        case FieldType::Enum:
            *static_cast<std::int32_t*>(v) = first_nonzero_value(*f.enumeration);
            break;
        // Takes the field types not named above, which are all treated as signed 32-bit integers.
        // A new type with other storage needs its own case here and in fill's switch, or four
        // bytes would be written into the wrong kind of object.
        default:
            *static_cast<std::int32_t*>(v) = -1;
            break;
    }
}

// Puts one value into a field according to how the record holds it: as std::vector<T>, as
// std::optional<T>, or as a bare T. T must be the member's real element type, because `slot` is an
// untyped pointer and the cast trusts the caller's choice. Oneof members must not come here; fill
// skips them.
template <class T>
void set_held(const FieldInfo& f, void* slot, int depth) {
    // Appends exactly one element, which is enough to make a list non-empty and so have its key
    // written. The value is built in a local and then assigned over the new element.
    if (f.presence == Presence::Repeated) {
        auto& list = *static_cast<std::vector<T>*>(slot);
        list.emplace_back();
        T v{};
        set_value(f, &v, depth);
        list.back() = v;
    } else if (f.presence == Presence::Optional) {
        // The value is completed before it is assigned, and that assignment is what makes the
        // optional engaged.
        T v{};
        set_value(f, &v, depth);
        *static_cast<std::optional<T>*>(slot) = v;
    } else {
        // A plain member already exists inside the record, so set_value can write straight into
        // it.
        set_value(f, slot, depth);
    }
}

// Works in two passes over the type-erased record: first the ordinary fields, through each field's
// member pointer, then one chosen member for each oneof. The record must be of the type `info`
// describes. Calling it twice on one record would add a second element to every repeated field, so
// the test starts from a fresh record for each message.
void fill(const MessageInfo& info, void* record, int depth) {
    // Bounds the recursion for message types that contain themselves. With the test starting at 0,
    // records at depths 0 to 6 are filled, while one at depth 7 is created by its parent but left
    // empty. The key comparison looks at the top level only, so that cut doesn't affect it.
    if (depth > 6) return;
    for (const FieldInfo& f : info.field_span()) {
        // Members of a oneof are alternatives of one shared holder, so they can't be set one after
        // another like separate fields. The loop at the end picks one of them instead.
        if (f.presence == Presence::Oneof) continue;
        void* slot = f.member(record);
        // Nested messages have no C++ type at this point, so the schema's own functions create the
        // object, either as a new list element or inside the optional, and return its address to
        // be filled. Creating it already makes the field present, even for a message without
        // fields.
        if (f.type == FieldType::Message) {
            void* nested = f.presence == Presence::Repeated ? f.message->vector_push(slot)
                                                            : f.message->optional_emplace(slot);
            fill(*f.message, nested, depth + 1);
            continue;
        }
        // Turns the runtime field type into the template argument for set_held. The grouping has
        // to agree with the switch in set_value: T decides how the slot is accessed here, and the
        // same type decides the cast there.
        switch (f.type) {
            case FieldType::Double:
                set_held<double>(f, slot, depth);
                break;
            case FieldType::Float:
                set_held<float>(f, slot, depth);
                break;
            case FieldType::Int64:
            case FieldType::Sint64:
            case FieldType::Sfixed64:
                set_held<std::int64_t>(f, slot, depth);
                break;
            case FieldType::Uint64:
            case FieldType::Fixed64:
                set_held<std::uint64_t>(f, slot, depth);
                break;
            case FieldType::Uint32:
            case FieldType::Fixed32:
                set_held<std::uint32_t>(f, slot, depth);
                break;
            case FieldType::Bool:
                // std::vector<bool> packs its elements into bits and has no real bool objects
                // inside, so the repeated case pushes the value directly. It is the same `true`
                // that set_value would give.
                if (f.presence == Presence::Repeated)
                    static_cast<std::vector<bool>*>(slot)->push_back(true);
                else
                    set_held<bool>(f, slot, depth);
                break;
            case FieldType::String:
                set_held<std::string>(f, slot, depth);
                break;
            case FieldType::Bytes:
                set_held<Bytes>(f, slot, depth);
                break;
            // Covers the signed 32-bit types and enumerations alike. For an enumeration, set_value
            // still takes its Enum case and writes a number from the table instead of -1.
            default:
                set_held<std::int32_t>(f, slot, depth);
                break;
        }
    }
    // Alternatives are numbered from 1 in emplace but from 0 in `members`, so emplace(record, 1)
    // and members[0] name the same one. `members` holds indexes into the message's field table.
    // The two must change together, or the value would be written through a pointer to a different
    // type.
    for (std::size_t k = 0; k < info.oneof_count; ++k) {
        const OneofInfo& o = info.oneofs[k];
        void* v = o.emplace(record, 1);
        set_value(info.fields[o.members[0]], v, depth);
    }
}

// Splits on runs of whitespace, so "id packet" gives two keys and an empty string gives an empty
// list. That empty list is how a message with no fields is expected to write no keys.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The keys of a compact object, in the order written (top level only).
std::vector<std::string> text_keys(const std::string& text) {
    // ordered_json keeps members in the order they appear in the text. The default nlohmann::json
    // sorts its keys, which would hide a wrong writing order. Text that isn't valid JSON makes
    // parse throw, and the test then fails.
    const auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> out;
    for (const auto& item : ordered.items()) out.push_back(item.key());
    return out;
}

// One row of the table: a message's schema name and the keys expected at its top level, separated
// by spaces.
struct KeyCase {
    // Nested messages are looked up with their parent's name and a dot, as in
    // "Config.DeviceConfig".
    const char* message;
    // Keys stand in the order the text writer must produce; the test derives the tree's order from
    // them by sorting.
    const char* keys;
};

// Adjacent literals are joined with nothing between them, so every continued line must end in a
// space; without it "hopStart" and "publicKey" would become one key. A oneof adds only its first
// member's key, and nested keys aren't compared, so nested messages and other alternatives need
// rows of their own. A field added to a message must be added here at its place in the order.
const KeyCase kCases[] = {
    {"FromRadio", "id packet"},
    {"ZoziPacket",
     "from to channel id rxTime rxSnr hopLimit wantAck priority rxRssi delayed viaMqtt hopStart "
     "publicKey pkiEncrypted nextHop relayNode txAfter transportMechanism xeddsaSigned "
     "ackProofStatus slotParity decoded"},
    {"Data",
     "portnum payload wantResponse dest source requestId replyId emoji bitfield xeddsaSignature"},
    {"LogRecord", "message time source level"},
    {"QueueStatus", "res free maxlen zoziPacketId"},
    {"XModem", "control seq crc16 buffer"},
    {"MqttClientProxyMessage", "topic retained data"},
    {"FileInfo", "fileName sizeBytes"},
    {"ClientNotification", "replyId time level message keyVerificationNumberInform"},
    {"KeyVerificationNumberInform", "nonce remoteLongname securityNumber"},
    {"KeyVerificationNumberRequest", "nonce remoteLongname"},
    {"KeyVerificationFinal", "nonce remoteLongname isSender verificationCharacters"},
    {"DuplicatedPublicKey", ""},
    {"LowEntropyKey", ""},
    {"LockdownStatus", "state lockReason bootsRemaining validUntilEpoch backoffSeconds"},
    {"LoRaRegionPresetMap", "groups regionGroups"},
    {"LoRaPresetGroup", "presets defaultPreset licensedOnly"},
    {"LoRaRegionPresets", "region groupIndex"},
    {"DisplayFrame",
     "width height format frameId offset totalSize data rectX rectY rectWidth rectHeight "
     "paletteSignature"},
    {"DisplayPalette", "signature defaultOnColor defaultOffColor regionOffset regionTotal regions"},
    {"DisplayPalette.ColorRegion", "x y width height onColor offColor"},
    {"NodeInfo",
     "num user position snr lastHeard deviceMetrics channel viaMqtt hopsAway isFavorite isIgnored "
     "isKeyManuallyVerified isMuted hasXeddsaSigned heardOnCurrentLora"},
    {"User", "id longName shortName macaddr hwModel isLicensed role publicKey isUnmessagable"},
    {"Position",
     "latitudeI longitudeI altitude time locationSource altitudeSource timestamp "
     "timestampMillisAdjust altitudeHae altitudeGeoidalSeparation PDOP HDOP VDOP gpsAccuracy "
     "groundSpeed groundTrack fixQuality fixType satsInView sensorId nextUpdate seqNumber "
     "precisionBits"},
    {"DeviceMetrics", "batteryLevel voltage channelUtilization airUtilTx uptimeSeconds"},
    {"Telemetry", "time deviceMetrics"},
    {"EnvironmentMetrics",
     "temperature relativeHumidity barometricPressure gasResistance voltage current iaq distance "
     "lux whiteLux irLux uvLux windDirection windSpeed weight windGust windLull radiation "
     "rainfall1h rainfall24h soilMoisture soilTemperature oneWireTemperature adcVoltageCh0 "
     "adcVoltageCh1 adcVoltageCh2 adcVoltageCh3 adcVoltageCh4 adcVoltageCh5 adcVoltageCh6 "
     "adcVoltageCh7 oneWireTemperatureCh0 oneWireTemperatureCh1 oneWireTemperatureCh2 "
     "oneWireTemperatureCh3 oneWireTemperatureCh4 oneWireTemperatureCh5 oneWireTemperatureCh6 "
     "oneWireTemperatureCh7 lightningStrikeCount1h lightningDistanceKm"},
    {"AirQualityMetrics",
     "pm10Standard pm25Standard pm100Standard pm10Environmental pm25Environmental "
     "pm100Environmental particles03um particles05um particles10um particles25um particles50um "
     "particles100um co2 co2Temperature co2Humidity formFormaldehyde formHumidity "
     "formTemperature pm40Standard particles40um pmTemperature pmHumidity pmVocIdx pmNoxIdx "
     "particlesTps pmStatusFlags"},
    {"PowerMetrics",
     "ch1Voltage ch1Current ch2Voltage ch2Current ch3Voltage ch3Current ch4Voltage ch4Current "
     "ch5Voltage ch5Current ch6Voltage ch6Current ch7Voltage ch7Current ch8Voltage ch8Current"},
    {"LocalStats",
     "uptimeSeconds channelUtilization airUtilTx numPacketsTx numPacketsRx numPacketsRxBad "
     "numOnlineNodes numTotalNodes numRxDupe numTxRelay numTxRelayCanceled heapTotalBytes "
     "heapFreeBytes numTxDropped noiseFloor"},
    {"HealthMetrics", "heartBpm spO2 temperature"},
    {"HostMetrics",
     "uptimeSeconds freememBytes diskfree1Bytes diskfree2Bytes diskfree3Bytes load1 load5 load15 "
     "userString"},
    {"TrafficManagementStats",
     "packetsInspected positionDedupDrops nodeinfoCacheHits rateLimitDrops unknownPacketDrops "
     "hopExhaustedPackets routerHopsPreserved"},
    {"SoilWaterMetrics",
     "soilPh ph electricalConductivity salinity nitrogen phosphorus potassium dissolvedOxygen orp "
     "chemicalOxygenDemand turbidity nitrate ammonium biochemicalOxygenDemand solarIrradiance"},
    {"Waypoint",
     "id latitudeI longitudeI expire lockedTo name description icon geofenceRadius boundingBox "
     "notifyOnEnter notifyOnExit notifyFavoritesOnly"},
    {"BoundingBox", "longitudeWestI latitudeSouthI longitudeEastI latitudeNorthI"},
    {"MyNodeInfo",
     "myNodeNum rebootCount minAppVersion deviceId pioEnv firmwareEdition nodedbCount"},
    {"DeviceMetadata",
     "firmwareVersion deviceStateVersion canShutdown hasWifi hasBluetooth hasEthernet role "
     "positionFlags hwModel hasRemoteHardware hasPKC excludedModules hasXeddsa display"},
    {"DisplayInfo", "width height format panelClass hasTouch"},
    {"Config", "device"},
    {"Config.DeviceConfig",
     "role serialEnabled buttonGpio buzzerGpio rebroadcastMode nodeInfoBroadcastSecs "
     "doubleTapAsButtonPress isManaged disableTripleClick tzdef ledHeartbeatDisabled buzzerMode"},
    {"Config.PositionConfig",
     "positionBroadcastSecs positionBroadcastSmartEnabled fixedPosition gpsEnabled "
     "gpsUpdateInterval gpsAttemptTime positionFlags rxGpio txGpio broadcastSmartMinimumDistance "
     "broadcastSmartMinimumIntervalSecs gpsEnGpio gpsMode"},
    {"Config.PowerConfig",
     "isPowerSaving onBatteryShutdownAfterSecs adcMultiplierOverride waitBluetoothSecs sdsSecs "
     "lsSecs minWakeSecs deviceBatteryInaAddress powermonEnables"},
    {"Config.NetworkConfig",
     "wifiEnabled wifiSsid wifiPsk ntpServer ethEnabled addressMode ipv4Config rsyslogServer "
     "enabledProtocols ipv6Enabled"},
    {"Config.NetworkConfig.IpV4Config", "ip gateway subnet dns"},
    // "gpsFormat" has no value but its default, so it is never written.
    {"Config.DisplayConfig",
     "screenOnSecs autoScreenCarouselSecs compassNorthTop flipScreen units oled displaymode "
     "headingBold wakeOnTapOrMotion compassOrientation use12hClock useLongNodeName "
     "enableMessageBubbles"},
    {"Config.LoRaConfig",
     "usePreset modemPreset bandwidth spreadFactor codingRate frequencyOffset region hopLimit "
     "txEnabled txPower channelNum overrideDutyCycle sx126xRxBoostedGain overrideFrequency "
     "paFanDisabled ignoreIncoming ignoreMqtt configOkToMqtt femLnaMode serialHalOnly"},
    {"Config.BluetoothConfig", "enabled mode fixedPin"},
    {"Config.SecurityConfig",
     "publicKey privateKey adminKey isManaged serialEnabled debugLogApiEnabled "
     "adminChannelEnabled packetSignaturePolicy"},
    {"Config.SessionkeyConfig", ""},
    {"LocalConfig", "device position power network display lora bluetooth version security"},
    {"ModuleConfig", "mqtt"},
    {"ModuleConfig.MQTTConfig",
     "enabled address username password encryptionEnabled jsonEnabled tlsEnabled root "
     "proxyToClientEnabled mapReportingEnabled mapReportSettings"},
    {"ModuleConfig.MapReportSettings",
     "publishIntervalSecs positionPrecision shouldReportLocation"},
    {"ModuleConfig.SerialConfig",
     "enabled echo rxd txd baud timeout mode overrideConsoleSerialPort"},
    {"ModuleConfig.ExternalNotificationConfig",
     "enabled outputMs output outputVibra outputBuzzer active alertMessage alertMessageVibra "
     "alertMessageBuzzer alertBell alertBellVibra alertBellBuzzer usePwm nagTimeout "
     "useI2sAsBuzzer"},
    {"ModuleConfig.StoreForwardConfig",
     "enabled heartbeat records historyReturnMax historyReturnWindow isServer"},
    {"ModuleConfig.RangeTestConfig", "enabled sender save clearOnReboot"},
    {"ModuleConfig.TelemetryConfig",
     "deviceUpdateInterval environmentUpdateInterval environmentMeasurementEnabled "
     "environmentScreenEnabled environmentDisplayFahrenheit airQualityEnabled airQualityInterval "
     "powerMeasurementEnabled powerUpdateInterval powerScreenEnabled healthMeasurementEnabled "
     "healthUpdateInterval healthScreenEnabled deviceTelemetryEnabled airQualityScreenEnabled"},
    {"ModuleConfig.CannedMessageConfig",
     "rotary1Enabled inputbrokerPinA inputbrokerPinB inputbrokerPinPress inputbrokerEventCw "
     "inputbrokerEventCcw inputbrokerEventPress updown1Enabled enabled allowInputSource sendBell"},
    {"ModuleConfig.AudioConfig", "codec2Enabled pttPin bitrate i2sWs i2sSd i2sDin i2sSck"},
    {"ModuleConfig.RemoteHardwareConfig", "enabled allowUndefinedPinAccess availablePins"},
    {"RemoteHardwarePin", "gpioPin name type"},
    {"ModuleConfig.NeighborInfoConfig", "enabled updateInterval transmitOverLora"},
    {"ModuleConfig.AmbientLightingConfig", "ledState current red green blue"},
    {"ModuleConfig.DetectionSensorConfig",
     "enabled minimumBroadcastSecs stateBroadcastSecs sendBell name monitorPin "
     "detectionTriggerType usePullup"},
    {"ModuleConfig.PaxcounterConfig",
     "enabled paxcounterUpdateInterval wifiThreshold bleThreshold"},
    {"ModuleConfig.StatusMessageConfig", "nodeStatus"},
    {"ModuleConfig.TrafficManagementConfig",
     "positionMinIntervalSecs nodeinfoDirectResponseMaxHops rateLimitWindowSecs "
     "rateLimitMaxPackets unknownPacketThreshold"},
    {"ModuleConfig.TAKConfig", "team role"},
    {"ModuleConfig.ZoziBeaconConfig",
     "flags broadcastOfferFrequencySlot broadcastMessage broadcastOfferChannel "
     "broadcastOfferRegion broadcastOfferPreset broadcastIntervalSecs broadcastTargets"},
    {"ModuleConfig.ZoziBeaconConfig.BroadcastTarget", "preset region channelIndex frequencySlot"},
    {"LocalModuleConfig",
     "mqtt serial externalNotification storeForward rangeTest telemetry cannedMessage audio "
     "remoteHardware neighborInfo ambientLighting detectionSensor paxcounter statusmessage "
     "trafficManagement tak zoziBeacon version"},
    {"Channel", "index settings role"},
    {"ChannelSettings",
     "channelNum psk name id uplinkEnabled downlinkEnabled moduleSettings useAead"},
    {"ModuleSettings", "positionPrecision isMuted"},
    {"DeviceUIConfig",
     "version screenBrightness screenTimeout screenLock settingsLock pinCode theme alertEnabled "
     "bannerEnabled ringToneId language nodeFilter nodeHighlight calibrationData mapData "
     "compassMode screenRgbColor isClockfaceAnalog gpsFormat"},
    {"NodeFilter",
     "unknownSwitch offlineSwitch publicKeySwitch hopsAway positionSwitch nodeName channel"},
    {"NodeHighlight", "chatSwitch positionSwitch telemetrySwitch iaqSwitch nodeName"},
    {"Map", "home style followGps"},
    {"GeoPoint", "zoom latitude longitude"},
};

// Fills one record per message and runs it through both writers, so text and tree are checked
// against the same data and the same key list.
TEST(JsonWriteKeys, EveryFieldSetGivesTheMessagesKeysInOrder) {
    for (const KeyCase& c : kCases) {
        // Adds the message name to any failure below, since all rows share the same assertions.
        SCOPED_TRACE(c.message);
        // A name the schema doesn't know gives a null pointer. ASSERT leaves the whole test, so
        // later rows aren't run after such a failure, whereas a failed EXPECT on the keys lets the
        // loop go on.
        const MessageInfo* info = find_message(c.message);
        ASSERT_NE(info, nullptr);
        AnyRecord record = make_record(*info);
        fill(*info, record.get(), 0);
        const std::vector<std::string> expected = words(c.keys);

        std::string out;
        Status st = message_to_json_text(*info, record.get(), out);
        ASSERT_TRUE(st) << st.message();
        EXPECT_EQ(text_keys(out), expected);

        // The same record is written again, this time as a JSON tree, without passing through the
        // text.
        auto tree = message_to_json(*info, record.get());
        ASSERT_TRUE(tree) << tree.message();
        std::vector<std::string> tree_keys;
        for (const auto& item : tree->items()) tree_keys.push_back(item.key());
        // Sorts a copy because the tree yields its keys in byte order, where capitals come before
        // small letters. For "Position" the text has PDOP HDOP VDOP in the middle, while the tree
        // starts with HDOP PDOP VDOP.
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(tree_keys, sorted);
    }
}

// Telemetry, waypoints and channel settings are written without a failure case: none of them
// holds an enumeration anywhere inside.
bool holds_enum(const MessageInfo& info, int depth = 0) {
    // Ends the recursion for self-containing types; depths 0 to 8 are searched, and anything
    // deeper counts as holding no enumeration.
    if (depth > 8) return false;
    // Works on the schema alone and needs no record. Unlike fill, it doesn't skip oneof members,
    // so every alternative is searched and not just the first.
    for (const FieldInfo& f : info.field_span()) {
        if (f.type == FieldType::Enum) return true;
        if (f.type == FieldType::Message && holds_enum(*f.message, depth + 1)) return true;
    }
    return false;
}

// Guards the assumption behind writers that can't report an error. If one of these messages gains
// an enumeration, directly or through a nested message, this fails and shows that its writer needs
// a failure case.
TEST(JsonWriteKeys, InfallibleWritersHoldNoEnumeration) {
    EXPECT_FALSE(holds_enum(info_of<Telemetry>()));
    EXPECT_FALSE(holds_enum(info_of<Waypoint>()));
    EXPECT_FALSE(holds_enum(info_of<ChannelSettings>()));
    EXPECT_FALSE(holds_enum(info_of<DeviceMetrics>()));
}

}  // namespace
}  // namespace vantrel::proto
