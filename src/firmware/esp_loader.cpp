/*
 * Talks to the ROM bootloader of an ESP32-family chip over a serial port, blocking the calling
 * thread while it waits for answers. connect has to come first: it syncs, names the chip, attaches
 * the flash and tells the ROM its size before handing out a loader. Impl keeps what later calls
 * share: the port, queued frames, the status length, and whether the flash may have changed.
 * write_flash compresses an image and sends it in numbered packets; outside the secure download
 * mode it then compares MD5 digests and restarts the chip.
 */
#include "firmware/esp_loader.h"

#include <fmt/format.h>
#include <zlib.h>

#include <deque>
#include <future>

#include "firmware/downloads.h"
#include "firmware/esp_protocol.h"
#include "log/log.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::firmware {

namespace {

const log::Target esp_loader_log{"vantrel_zozi_lib::flash"};

using std::chrono::milliseconds;

constexpr std::uint32_t kMaxFlashBytes = 16u << 20;  // what the ROM's three-byte addresses reach

// Rounds up to whole erase blocks: one byte takes a full block, an exact multiple stays as it is,
// and 0 stays 0.
std::uint32_t erase_blocks_bytes(std::size_t size) {
    return static_cast<std::uint32_t>((size + esp::kEraseBlock - 1) / esp::kEraseBlock *
                                      esp::kEraseBlock);
}

// Two digits a byte, in lower case, so a raw digest takes the same form as the hex text flash_md5
// lowercases.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Adds a share of `per_mb` in proportion to the bytes: with 1000 ms per MiB, 512 KiB adds 500 ms.
// The product is taken before the division, so sizes under 1 MiB still count; fractions of a
// millisecond are dropped.
milliseconds scaled(milliseconds base, milliseconds per_mb, std::size_t bytes) {
    const auto extra = per_mb.count() * static_cast<long long>(bytes) / (1 << 20);
    return base + milliseconds(extra);
}

Result<Bytes> deflate_image(const Bytes& data) {
    // compressBound gives the worst case, so data that doesn't shrink still fits. compress2 then
    // puts the real length in `size`, and the buffer is cut to it below.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        return fail("The firmware image couldn't be compressed.");
    out.resize(size);
    return out;
}

}  // namespace

// Gives one wait per packet of `block` bytes, sized by what the packet unpacks to rather than by
// its own length, because long runs of equal bytes compress to very little yet take their full
// time to write. A packet that unpacks to 256 KiB gets command_wait plus a quarter of
// write_per_mb. `block` must be above 0, or the loop wouldn't advance.
std::vector<milliseconds> defl_data_waits(const Bytes& z, std::size_t block,
                                          const EspLoaderTiming& timing) {
    std::vector<milliseconds> waits;
    z_stream zs{};
    // If zlib can't start, the packets still get an entry each, of the bare command_wait, so
    // write_flash can index the list by packet number.
    const bool open = inflateInit(&zs) == Z_OK;
    std::vector<std::uint8_t> plain(64 * 1024);
    for (std::size_t at = 0; at < z.size(); at += block) {
        const std::size_t len = std::min(block, z.size() - at);
        std::size_t unpacked = 0;
        if (open) {
            // zlib's input pointer isn't const by default, but inflate doesn't write through it.
            // The one stream runs on across packets, since a later packet can't be unpacked
            // without the state left by those before it.
            zs.next_in = const_cast<std::uint8_t*>(z.data() + at);
            zs.avail_in = static_cast<uInt>(len);
            int r = Z_OK;
            // All the output this packet's input gives, as the ROM unpacks it on arrival.
            do {
                zs.next_out = plain.data();
                zs.avail_out = static_cast<uInt>(plain.size());
                r = inflate(&zs, Z_NO_FLUSH);
                // The output itself is thrown away and just its length counted. A full buffer
                // means more may be pending even with the input used up: 150 KiB comes out as 64,
                // 64 and 22. If the output ended exactly at a full buffer, the extra call makes no
                // progress and its return code ends the loop.
                unpacked += plain.size() - zs.avail_out;
            } while ((r == Z_OK) && (zs.avail_in > 0 || zs.avail_out == 0));
        }
        waits.push_back(scaled(timing.command_wait, timing.write_per_mb, unpacked));
    }
    if (open) inflateEnd(&zs);
    return waits;
}

// Names the chip from the value connect reads at kChipMagicAddress. Several values can mean the
// same chip; an unknown one gives nothing, and connect then stops before it sends a flash command.
std::optional<std::string> chip_by_magic(std::uint32_t magic) {
    switch (magic) {
        case 0x00F01D83:
            return "esp32";
        case 0x000007C6:
            return "esp32s2";
        case 0x00000009:
            return "esp32s3";
        case 0x6921506F:
        case 0x1B31506F:
        case 0x4881606F:
        case 0x4361606F:
            return "esp32c3";
        case 0x6F51306F:
        case 0x7C41A06F:
            return "esp32c2";
        case 0x2CE0806F:
            return "esp32c6";
        case 0xD7B73E80:
            return "esp32h2";
        default:
            return std::nullopt;
    }
}

// Names the chip from the id in its security info, which connect asks for when the magic register
// can't be read. These ids are a separate numbering from the magic values above.
std::optional<std::string> chip_by_id(std::uint32_t id) {
    switch (id) {
        case 2:
            return "esp32s2";
        case 5:
            return "esp32c3";
        case 9:
            return "esp32s3";
        case 12:
            return "esp32c2";
        case 13:
            return "esp32c6";
        case 16:
            return "esp32h2";
        case 18:
            return "esp32p4";
        case 20:
            return "esp32c61";
        case 23:
            return "esp32c5";
        default:
            return std::nullopt;
    }
}

// The state of one connection and the command exchange over it. One command is in flight at a
// time: `refused` and the queued frames describe the latest exchange, so a caller has to look at
// them before sending the next.
struct EspLoader::Impl {
    std::unique_ptr<platform::FlashPort> port;
    std::shared_ptr<runtime::Clock> clock;
    EspLoaderTiming timing;
    std::optional<platform::UsbDetails> usb;
    esp::SlipDecoder decoder;
    // Frames received but not yet handed out, as one read can bring several. They are dropped
    // together with the port's input before a SYNC and after a baud change.
    std::deque<Bytes> frames;
    // How many bytes at the end of an answer's data are its status, 2 or 4. sync_once sets it, and
    // await_response needs it to split the payload from the status.
    std::size_t status_len = 2;
    bool left_rom = false;  // the chip runs its firmware now
    // Tells a refusal from silence or a lost connection, which all come back as errors. begin and
    // flash_md5 treat the refusal differently.
    bool refused = false;   // the last answer awaited was a refusal
    // Stays set for the life of the connection once true.
    bool changed = false;   // a begin was taken: the ROM may have erased

    // Blocks this thread (one of the blocking pool's) until `d` has passed on the clock.
    void pause(milliseconds d) const {
        if (d.count() <= 0) return;
        // The callback shares ownership of the promise because the wait may end, and this function
        // return, while set_value is still finishing.
        auto woken = std::make_shared<std::promise<void>>();
        auto passed = woken->get_future();
        clock->schedule(clock->now() + d, [woken] { woken->set_value(); });
        passed.wait();
    }

    // Lines the port can't set are passed over: the chip may be in download mode already.
    void lines(bool dtr, bool rts) {
        auto set = port->set_modem_lines(dtr, rts);
        if (!set) esp_loader_log.debug("ESP32 reset: {}", set.message());
    }

    // Here DTR drives IO0 and RTS drives EN, and a set line pulls its pin low. The chip looks at
    // IO0 as it comes out of reset: low means download mode, high means its firmware.
    void reset_into_loader() {
        const bool native_usb = usb && usb->vid == 0x303A && usb->pid == 0x1001;
        if (native_usb) {
            lines(false, false);
            pause(timing.reset_hold);
            lines(true, false);  // IO0 low
            pause(timing.reset_hold);
            lines(false, true);  // EN low
            lines(false, true);
            pause(timing.reset_hold);
            lines(false, false);
            return;
        }
        lines(false, true);  // EN low, IO0 high
        pause(timing.reset_hold);
        lines(true, false);  // EN rises while IO0 is low: download mode
        // IO0 has to stay low until the chip has left reset and sampled it; let go too early, the
        // chip would start its firmware instead.
        pause(timing.boot_hold);
        lines(false, false);
    }

    // Writes one SLIP-framed command without waiting for an answer. sync_once and hard_reset call
    // it directly, since the first handles silence itself and the second ends with a command that
    // gets no answer.
    Status send(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t checksum) {
        std::vector<std::uint8_t> framed;
        esp::slip_encode(esp::command_packet(op, data, checksum), framed);
        auto wrote = port->write_all(framed);
        if (!wrote) return prefixed("The connection to the radio was lost (", wrote, ").");
        return {};
    }

    // The next frame before `deadline`; nothing when the line stays quiet.
    Result<std::optional<Bytes>> next_frame(runtime::TimePoint deadline) {
        std::uint8_t buf[4096];
        for (;;) {
            // Queued frames go out before the clock is looked at, so one that has already arrived
            // is returned even when the deadline has passed.
            if (!frames.empty()) {
                Bytes f = std::move(frames.front());
                frames.pop_front();
                return std::optional<Bytes>(std::move(f));
            }
            // Checked between reads, so the wait can overrun by about one read time-out, which
            // connect sets to 50 ms.
            if (clock->now() >= deadline) return std::optional<Bytes>();
            auto r = port->read(buf);
            if (r.status == platform::ReadStatus::failed)
                return fail(fmt::format("The connection to the radio was lost ({}).", r.error));
            // A read that brought nothing isn't an error: the loop goes round to the deadline
            // check.
            if (r.status != platform::ReadStatus::data) continue;
            for (auto& piece : decoder.feed(std::span(buf, r.count))) {
                if (piece.frame)
                    frames.push_back(std::move(piece.bytes));
                else
                    esp_loader_log.debug("ESP32 boot text: {}",
                                         utf8::decode_lossy(std::string_view(
                                             reinterpret_cast<const char*>(piece.bytes.data()),
                                             piece.bytes.size())));
            }
        }
    }

    // The answer to `op` within `wait`, or why there was none.
    Result<esp::Response> await_response(std::uint8_t op, milliseconds wait) {
        // Fixed once for the whole wait, so stray frames skipped below don't lengthen it.
        const auto deadline = clock->now() + wait;
        for (;;) {
            auto got = VANTREL_TRY_VALUE(next_frame(deadline));
            if (!got)
                return fail(
                    fmt::format("The radio's bootloader didn't answer {}.", esp::op_name(op)));
            auto r = esp::parse_response(*got);
            if (!r || r->op != op) continue;  // extra SYNC answers, stray frames
            if (r->data.size() < 2)
                return fail(fmt::format("The radio's bootloader answered {} without a status.",
                                        esp::op_name(op)));
            // The status sits at the end, after the payload. With a 4-byte status, an MD5 answer
            // of 36 bytes gives 32: the flag is byte 32, the reason byte 33 and the digest bytes 0
            // to 31. An answer shorter than status_len is read as status from its first byte; the
            // size check above keeps the reason byte in range.
            const std::size_t at = r->data.size() >= status_len ? r->data.size() - status_len : 0;
            refused = r->data[at] != 0;
            if (refused)
                return fail(fmt::format("The radio's bootloader refused {}: {}.", esp::op_name(op),
                                        esp::code_text(r->data[at + 1])));
            // Cuts the status off, so callers can judge an answer by its payload length alone, as
            // flash_md5 and connect do.
            r->data.resize(at);
            return std::move(*r);
        }
    }

    Result<esp::Response> command(std::uint8_t op, std::span<const std::uint8_t> data,
                                  std::uint32_t checksum, milliseconds wait) {
        // Cleared before sending, so that a failed send or a silent radio isn't mistaken for the
        // refusal of an earlier command.
        refused = false;
        VANTREL_TRY(send(op, data, checksum));
        return await_response(op, wait);
    }

    // A begin, which makes the ROM erase the region it names: a begin the ROM refused changed
    // nothing; one it took, or left unanswered, may have.
    Status begin(std::uint8_t op, const std::vector<std::uint32_t>& words, milliseconds wait) {
        auto r = command(op, words, wait);
        // A send that failed counts as a change too, because part or all of the command may have
        // reached the ROM.
        if (r || !refused) changed = true;
        if (!r) return std::move(r).error();
        return {};
    }

    // For commands made of 32-bit words, packed in the order given. Their checksum is 0; the
    // packets of image data carry a real one.
    Result<esp::Response> command(std::uint8_t op, const std::vector<std::uint32_t>& words,
                                  milliseconds wait) {
        std::vector<std::uint8_t> data;
        for (auto w : words) esp::put_u32(data, w);
        return command(op, data, 0, wait);
    }

    Result<std::uint32_t> read_reg(std::uint32_t address) {
        const auto r = VANTREL_TRY_VALUE(command(esp::kReadReg, {address}, timing.command_wait));
        return r.value;
    }

    Status write_reg(std::uint32_t address, std::uint32_t value) {
        // The mask of all ones makes the ROM replace the whole register; the last word asks for no
        // delay.
        VANTREL_TRY(command(esp::kWriteReg, {address, value, 0xFFFFFFFF, 0}, timing.command_wait));
        return {};
    }

    // The flash's JEDEC id, read through the SPI controller (the ROM has no command for it);
    // the controller's USR registers are put back as they were.
    Result<std::uint32_t> read_flash_id(const esp::SpiFlashRegs& spi) {
        // Saved first, because the read below reprograms both registers and the ROM uses the same
        // controller for its own flash access.
        const auto usr = VANTREL_TRY_VALUE(read_reg(spi.base + spi.usr));
        const auto usr2 = VANTREL_TRY_VALUE(read_reg(spi.base + spi.usr2));
        VANTREL_TRY(write_reg(spi.base + spi.mosi_dlen, 0));
        // The length register holds the number of bits less one, so 24 bits are written as 23.
        VANTREL_TRY(write_reg(spi.base + spi.miso_dlen, 24 - 1));  // three bytes back
        VANTREL_TRY(write_reg(spi.base + spi.usr, esp::kSpiUsrCommand | esp::kSpiUsrMiso));
        // The top four bits hold the command's length in bits less one: 7 stands for the 8-bit
        // command in the low bits.
        VANTREL_TRY(write_reg(spi.base + spi.usr2, (7u << 28) | esp::kFlashReadId));
        // Clears the data register, so that leftover bits can't pass for an id.
        VANTREL_TRY(write_reg(spi.base + spi.w0, 0));
        VANTREL_TRY(write_reg(spi.base, esp::kSpiUserStart));
        bool done = false;
        // The controller clears the start bit when the transfer is over. Ten reads bound the wait,
        // and each is a full round trip over the serial line.
        for (int i = 0; i < 10 && !done; ++i) {
            const auto cmd = VANTREL_TRY_VALUE(read_reg(spi.base));
            done = (cmd & esp::kSpiUserStart) == 0;
        }
        if (!done) return fail("The radio's flash didn't answer the read of its id.");
        const auto id = VANTREL_TRY_VALUE(read_reg(spi.base + spi.w0));
        VANTREL_TRY(write_reg(spi.base + spi.usr, usr));
        VANTREL_TRY(write_reg(spi.base + spi.usr2, usr2));
        // The id is the low three bytes; the register's top byte isn't part of it.
        return id & 0xFFFFFF;
    }

    // One SYNC round; learns the length of the status from the answer.
    Result<bool> sync_once() {
        // Old input is dropped so that a late answer or boot text isn't taken for the answer to
        // this round.
        port->discard_input();
        frames.clear();
        VANTREL_TRY(send(esp::kSync, esp::sync_payload(), 0));
        const auto deadline = clock->now() + timing.sync_wait;
        for (;;) {
            auto got = VANTREL_TRY_VALUE(next_frame(deadline));
            // Silence is a plain false, not an error, so connect can try again; a lost connection
            // still ends it at once.
            if (!got) return false;
            auto r = esp::parse_response(*got);
            if (!r || r->op != esp::kSync) continue;
            // SYNC answers carry no payload, so the length of their data is the length of the
            // status: 4 bytes or more give 4, fewer give 2.
            status_len = r->data.size() >= 4 ? 4 : 2;
            return true;
        }
    }
};

EspLoader::EspLoader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to destroy it.
EspLoader::~EspLoader() = default;

Result<std::unique_ptr<EspLoader>> EspLoader::connect(std::unique_ptr<platform::FlashPort> port,
                                                      EspConnectOptions options,
                                                      std::shared_ptr<runtime::Clock> clock,
                                                      EspLoaderTiming timing) {
    auto impl = std::make_unique<Impl>();
    impl->port = std::move(port);
    impl->clock = std::move(clock);
    impl->timing = timing;
    impl->usb = std::move(options.usb);
    // Short enough that next_frame gets back to its deadline check even on a quiet line.
    impl->port->set_read_timeout(milliseconds(50));

    bool synced = false;
    // At least one attempt is made whatever the timing says. With 3 connect and 5 sync attempts,
    // up to 15 SYNCs go out, with a reset before each group of five if resets are asked for;
    // without them the SYNCs are simply repeated.
    for (int attempt = 0; attempt < std::max(1, timing.connect_attempts) && !synced; ++attempt) {
        if (options.reset) impl->reset_into_loader();
        for (int i = 0; i < std::max(1, timing.sync_attempts) && !synced; ++i) {
            synced = VANTREL_TRY_VALUE(impl->sync_once());
        }
    }
    if (!synced)
        return fail(
            "The radio's bootloader didn't answer. It may not be in download mode, or the port "
            "belongs to something else.");

    std::unique_ptr<EspLoader> loader(new EspLoader(std::move(impl)));
    Impl& c = *loader->impl_;
    auto magic = c.command(esp::kReadReg, {esp::kChipMagicAddress}, timing.command_wait);
    std::optional<std::string> chip;
    if (magic) {
        chip = chip_by_magic(magic->value);
        if (!chip)
            return fail(fmt::format("Vantrel doesn't know this chip (magic value 0x{:08X}).",
                                    magic->value));
    } else {
        // A chip in its secure download mode refuses register reads but tells its id.
        auto info =
            c.command(esp::kGetSecurityInfo, std::vector<std::uint32_t>{}, timing.command_wait);
        // When this fails as well, the error of the magic read is returned, as the first sign of
        // what went wrong.
        if (!info) return std::move(magic).error();
        // The id is the 32-bit word at bytes 12 to 15, so the payload must have at least 16 bytes.
        if (info->data.size() >= 16) chip = chip_by_id(esp::get_u32(info->data, 12));
        if (!chip) chip = "esp32s2";  // the one chip whose answer carries no id
        loader->secure_ = true;
    }
    loader->chip_ = *chip;

    VANTREL_TRY(c.command(esp::kSpiAttach, {esp::kSpiAttachDefaultPins, esp::kSpiAttachNotLegacy},
                          timing.command_wait));
    // A chip in its secure download mode allows no register access: it keeps the largest size.
    const auto spi = loader->secure_ ? std::nullopt : esp::spi_flash_regs(loader->chip_);
    if (spi) {
        const auto id = VANTREL_TRY_VALUE(c.read_flash_id(*spi));
        // A size the id doesn't tell leaves flash_size_known_ false and flash_size_ at its
        // default, which is what the ROM is then told below.
        if (auto size = esp::flash_size_by_id(id)) {
            loader->flash_size_ = *size;
            loader->flash_size_known_ = true;
        } else
            esp_loader_log.info("ESP32 flash id 0x{:06X} tells no size; taking {} MiB", id,
                                kMaxFlashBytes >> 20);
    }
    VANTREL_TRY(
        c.command(esp::kSpiSetParams,
                  {esp::kSpiParamsFlashId, loader->flash_size_, esp::kSpiParamsBlockBytes,
                   esp::kSpiParamsSectorBytes, esp::kSpiParamsPageBytes, esp::kSpiParamsStatusMask},
                  timing.command_wait));
    // The order matters: the command and its answer travel at the old rate, and the port switches
    // after that. Bytes caught during the change are garbage, so input and queued frames are
    // dropped once the line has settled.
    if (options.baud && *options.baud != loader->baud_) {
        VANTREL_TRY(c.command(esp::kChangeBaudrate, {*options.baud, 0}, timing.command_wait));
        auto set = c.port->set_baud(*options.baud);
        if (!set)
            return prefixed(fmt::format("The port couldn't switch to {} baud: ", *options.baud),
                            set);
        c.pause(timing.baud_settle);
        c.port->discard_input();
        c.frames.clear();
        loader->baud_ = *options.baud;
    }
    esp_loader_log.info("ESP32 bootloader connected: {} at {} baud{}", loader->chip_, loader->baud_,
                        loader->secure_ ? " (secure download mode)" : "");
    return loader;
}

// How long an erase up to `up_to`, or of the whole flash size when absent, may take before its
// silence counts as a failure.
std::chrono::milliseconds EspLoader::erase_limit(std::optional<std::uint32_t> up_to) const {
    return scaled(impl_->timing.command_wait, impl_->timing.erase_per_mb,
                  up_to.value_or(flash_size_));
}

// After a failed erase or write, false means the ROM took no begin, so this connection erased
// nothing; true means the old firmware may be gone.
bool EspLoader::flash_changed() const {
    return impl_->changed;
}

Status EspLoader::erase_flash(std::optional<std::uint32_t> up_to) {
    // No data follows: the ROM erases the region and waits for the next command.
    const std::uint32_t size = up_to.value_or(flash_size_);
    // The bytes to erase, no packets to follow, the packet size, and the start at offset 0.
    std::vector<std::uint32_t> begin = {size, 0, esp::kFlashBlock, 0};
    // The ROMs of the later chips expect this fifth word, while the first ESP32's takes four.
    if (chip_ != "esp32") begin.push_back(0);  // not encrypted
    return impl_->begin(esp::kFlashBegin, begin, erase_limit(size));
}

Status EspLoader::write_flash(const std::vector<EspFlashEntry>& entries,
                              EspWriteProgress& progress) {
    Impl& c = *impl_;
    for (const auto& entry : entries) {
        const Bytes z = VANTREL_TRY_VALUE(deflate_image(entry.data));
        // Counts packets of compressed data, rounded up: 2.5 blocks' worth makes three, the last
        // one half full. defl_data_waits splits the data the same way, so waits[i] belongs to
        // packet i.
        const std::size_t blocks = (z.size() + esp::kFlashBlock - 1) / esp::kFlashBlock;
        const auto waits = defl_data_waits(z, esp::kFlashBlock, c.timing);
        progress.on_segment_start(entry.offset, blocks);
        // The ROM takes the first word as the region to erase, in whole erase blocks.
        std::vector<std::uint32_t> begin = {erase_blocks_bytes(entry.data.size()),
                                            static_cast<std::uint32_t>(blocks), esp::kFlashBlock,
                                            entry.offset};
        if (chip_ != "esp32") begin.push_back(0);  // not encrypted
        VANTREL_TRY(
            c.begin(esp::kFlashDeflBegin, begin,
                    scaled(c.timing.command_wait, c.timing.erase_per_mb, entry.data.size())));
        for (std::size_t i = 0; i < blocks; ++i) {
            const std::size_t at = i * esp::kFlashBlock;
            const std::size_t len = std::min<std::size_t>(esp::kFlashBlock, z.size() - at);
            const auto block = std::span(z).subspan(at, len);
            std::vector<std::uint8_t> data;
            // A packet starts with four words, 16 bytes: its data length, its number counted from
            // 0, and two zeros.
            data.reserve(16 + len);
            esp::put_u32(data, static_cast<std::uint32_t>(len));
            esp::put_u32(data, static_cast<std::uint32_t>(i));
            esp::put_u32(data, 0);
            esp::put_u32(data, 0);
            data.insert(data.end(), block.begin(), block.end());
            // The checksum covers the compressed bytes without the 16-byte header. The next packet
            // goes out after this one is answered, so a failure stops the write at that point.
            VANTREL_TRY(c.command(esp::kFlashDeflData, data, esp::data_checksum(block), waits[i]));
            progress.on_blocks_written(i + 1);
        }
        if (!secure_) {
            progress.on_check_start();
            VANTREL_TRY(check_written(entry));
        }
        progress.on_segment_done(false);
    }
    if (secure_) return {};
    // Each entry checked right after its own write says nothing of what a later one did to it:
    // one that lands on it (a flash smaller than the layout wraps its addresses) would pass.
    if (entries.size() > 1) {
        progress.on_recheck_start();
        // On a 4 MiB flash, for example, an image sent to 0x410000 lands at 0x10000. Its own check
        // reads through the same wrapped address and passes; checking the image at 0x10000 again
        // is what shows the damage.
        for (const auto& entry : entries) VANTREL_TRY(check_written(entry, true));
    }
    return hard_reset();
}

Status EspLoader::check_written(const EspFlashEntry& entry, bool again) {
    const auto digest =
        VANTREL_TRY_VALUE(flash_md5(entry.offset, static_cast<std::uint32_t>(entry.data.size())));
    // A digest the ROM refused to give counts as a failed check, the same as one that differs.
    // Both sides cover the unpacked image.
    if (digest && *digest == firmware_md5_hex(entry.data)) return {};
    if (again)
        return fail(fmt::format(
            "Once every image was written, the one at 0x{:X} no longer held what was sent: a "
            "later image landed on it, as happens on a flash smaller than the firmware's layout.",
            entry.offset));
    return fail(fmt::format(
        "The check of what was written at 0x{:X} failed: the radio holds something other than "
        "what was sent.",
        entry.offset));
}

// Has the ROM hash a region of flash. There are three results: a lower-case hex digest, nothing
// when the ROM refused, and an error when the connection or the answer failed. The wait grows with
// the size, since the region is read before the answer comes.
Result<std::optional<std::string>> EspLoader::flash_md5(std::uint32_t offset, std::uint32_t size) {
    Impl& c = *impl_;
    auto md5 = c.command(esp::kSpiFlashMd5, {offset, size, 0, 0},
                         scaled(c.timing.command_wait, c.timing.md5_per_mb, size));
    if (!md5) {
        if (c.refused) return std::optional<std::string>();
        return std::move(md5).error();
    }
    // The digest may come as 32 hex characters or as 16 raw bytes; both end up as the same
    // 32-character text.
    if (md5->data.size() == 32)
        return std::optional(ascii_lowercase(std::string(md5->data.begin(), md5->data.end())));
    if (md5->data.size() == 16) return std::optional(hex_lower(md5->data));
    return fail(fmt::format("The radio's bootloader answered SPI_FLASH_MD5 with {} bytes.",
                            md5->data.size()));
}

// A flash that is too small wraps its addresses, so a sample at its size reads the same as the
// start. For an end at 9 MiB, with the smallest flash at 4 MiB, the samples are at 4 and 8 MiB: an
// 8 MiB flash differs at the first and matches at the second. False means not shown, not proven
// too small: an erased flash reads alike everywhere and gives false too.
Result<bool> EspLoader::shows_flash_up_to(std::uint64_t end) {
    // The start holds the bootloader and the partition table on a flashed radio.
    constexpr std::uint32_t kSample = 0x10000;
    const auto start = VANTREL_TRY_VALUE(flash_md5(0, kSample));
    if (!start) return false;
    for (std::uint64_t at = kSmallestKnownFlash; at < end && at < kMaxFlashBytes; at *= 2) {
        const auto there = VANTREL_TRY_VALUE(flash_md5(static_cast<std::uint32_t>(at), kSample));
        if (!there || *there == *start) return false;
    }
    // Reached when no sample matched the start, or when the end needed none; an end past the ROM's
    // address range is turned down even so.
    return end <= kMaxFlashBytes;
}

Status EspLoader::hard_reset() {
    Impl& c = *impl_;
    // Once the firmware was started by command, the ROM is no longer there to answer another one.
    if (c.left_rom) return {};
    // EN low with IO0 left high, so the chip starts its firmware when the lines are released
    // rather than entering download mode again.
    auto low = c.port->set_modem_lines(false, true);
    if (low) {
        c.pause(c.timing.reset_hold);
        (void)c.port->set_modem_lines(false, false);
        return {};
    }
    // No modem lines: an empty write, then the ROM's "run the firmware", which it doesn't answer.
    std::vector<std::uint32_t> begin = {0, 0, esp::kFlashBlock, 0};
    if (chip_ != "esp32") begin.push_back(0);
    // Sent through command rather than Impl::begin: it names no bytes to erase, so it mustn't mark
    // the flash as changed.
    VANTREL_TRY(c.command(esp::kFlashBegin, begin, c.timing.command_wait));
    std::vector<std::uint8_t> run;
    esp::put_u32(run, 1);
    VANTREL_TRY(c.send(esp::kFlashEnd, run, 0));
    (void)c.port->flush();
    c.left_rom = true;
    return {};
}

}  // namespace vantrel::firmware
