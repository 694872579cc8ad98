/*
 * Simulates an ESP chip on a serial line, with its ROM loader, its flash in memory and, once the
 * firmware runs, a simulated radio. EspRomSim takes bytes in receive(), cuts them into SLIP
 * frames, carries out each command in handle() and queues the answers in out_, which take_output()
 * empties. The modem lines, through set_lines(), decide whether a reset ends in the loader or in
 * the firmware. One mutex guards this state: the public methods take it and the private helpers
 * expect it to be held. EspSimPty connects the chip to a pty from its own thread, and EspSimPort
 * does so in-process without one.
 */
#include "sim/esp_rom_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "firmware/downloads.h"
#include "firmware/esp_loader.h"
#include "firmware/esp_protocol.h"
#include "sim/fd_io.h"

namespace vantrel::sim {

namespace esp = firmware::esp;

namespace {

// Queued ahead of any answer when the chip starts in its loader. It is plain ASCII, so it holds no
// SLIP end byte (0xC0) that a reader could take for the start of a frame.
constexpr std::string_view kDownloadBootText =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 "
    "(DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n";
constexpr std::string_view kAppBootText =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "I (29) boot: ESP-IDF second stage bootloader\r\nI (412) main_task: Started\r\n";

// Makes a view, not a copy: the text has to outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view t) {
    return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// The B constants aren't the speeds themselves on every platform, so they are mapped one by one.
// An unlisted speed gives 0, which differs from the chip's 115200, and receive() then drops the
// bytes.
std::uint32_t termios_baud(speed_t s) {
    switch (s) {
        case B9600:
            return 9600;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B921600:
            return 921600;
        default:
            return 0;
    }
}

}  // namespace

// The parameter has been moved from after the first initializer, so the others read config_.
// Members are initialized in the order of their declaration, which means config_ must stay
// declared ahead of mode_, flash_ and radio_.
EspRomSim::EspRomSim(EspSimConfig config)
    : config_(std::move(config)),
      mode_(config_.starts_in_download_mode ? Mode::download : Mode::app),
      flash_(config_.flash_size, config_.initial_fill),
      radio_(config_.radio) {
    // Content longer than the flash is cut to its size; what it doesn't cover keeps initial_fill.
    const std::size_t held = std::min(config_.held_at_start.size(), flash_.size());
    std::copy_n(config_.held_at_start.begin(), held, flash_.begin());
    // The first start is done here and not through boot(), so it isn't counted in resets_.
    push(text_bytes(mode_ == Mode::download ? kDownloadBootText : kAppBootText));
    if (mode_ == Mode::app) radio_.connection_started();
}

EspRomSim::~EspRomSim() {
    // inflateEnd() frees what inflateInit() allocated, so it is called just when a stream is open.
    if (zs_open_) inflateEnd(&zs_);
}

// Appends to the queue and wakes a thread in wait_output(). Apart from the constructor, callers
// hold mutex_.
void EspRomSim::push(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    output_cv_.notify_all();
}

// Ends a reset, or starts the firmware after a FLASH_END. The speed goes back to 115200 and a
// half-received frame or unfinished write is forgotten, while the flash and the registers keep
// their content.
void EspRomSim::boot(bool download) {
    ++resets_;
    expected_baud_ = 115200;
    writing_ = deflating_ = false;
    in_frame_.clear();
    in_slip_ = slip_escaped_ = false;
    mode_ = download ? Mode::download : Mode::app;
    push(text_bytes(download ? kDownloadBootText : kAppBootText));
    if (!download) radio_.connection_started();
}

// Models the usual two-transistor reset circuit: EN is low for RTS without DTR, IO0 for DTR
// without RTS. With (dtr, rts), going from (0,1) to (1,0) releases EN while IO0 is low and boots
// the loader; going from (0,1) to (0,0) boots the firmware. A step through (1,1) also releases EN,
// with IO0 high, so it starts the firmware: both lines have to change in one call to reach the
// loader.
void EspRomSim::set_lines(bool dtr, bool rts) {
    std::lock_guard lock(mutex_);
    // Worked out before dtr_ and rts_ are overwritten, because the boot depends on the change of
    // EN and not on its level.
    const bool en_was_low = rts_ && !dtr_;
    dtr_ = dtr;
    rts_ = rts;
    const bool en_low = rts && !dtr;
    const bool io0_low = dtr && !rts;
    if (en_low && !en_was_low) {
        mode_ = Mode::reset;
    } else if (!en_low && en_was_low) {
        boot(io0_low);
    }
}

// Moves the radio output that is due by SimClock's present time into out_.
void EspRomSim::pump_radio() {
    for (auto& chunk : radio_.take_output(SimClock::now())) push(chunk);
}

// Firmware mode passes the bytes to the radio whatever their speed; the loader checks the speed,
// and in reset the bytes are lost. A frame may be spread over several calls, as in_frame_,
// in_slip_ and slip_escaped_ keep their values in between.
void EspRomSim::receive(std::span<const std::uint8_t> bytes, std::uint32_t line_baud) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (mode_ == Mode::app) {
        radio_.receive(bytes);
        pump_radio();
        return;
    }
    if (mode_ != Mode::download) return;
    // Bytes at another speed than the chip's arrive as garbage: dropped.
    if (line_baud != expected_baud_) return;
    for (std::uint8_t b : bytes) {
        // Outside a frame everything up to an end byte is skipped, so line noise before a request
        // does no harm.
        if (!in_slip_) {
            if (b == esp::kSlipEnd) {
                in_slip_ = true;
                in_frame_.clear();
            }
            continue;
        }
        if (b == esp::kSlipEnd) {
            // Two end bytes in a row are no empty frame: the second one counts as the start. This
            // lets reception recover after a stray end byte.
            if (in_frame_.empty()) continue;
            speeds_.push_back(line_baud);
            // The frame is moved out before it is handled, because a command can lead to boot(),
            // which clears in_frame_ while handle() still has a view of the bytes.
            auto frame = std::exchange(in_frame_, {});
            in_slip_ = false;
            handle(frame);
            // The command may have started the firmware or hung up; the rest of this chunk is then
            // no longer meant for the loader.
            if (closed_ || mode_ != Mode::download) return;
            continue;
        }
        if (slip_escaped_) {
            slip_escaped_ = false;
            // After an escape byte, kSlipEscEnd stands for an end byte, and any other value is
            // taken as an escaped escape byte.
            in_frame_.push_back(b == esp::kSlipEscEnd ? esp::kSlipEnd : esp::kSlipEsc);
        } else if (b == esp::kSlipEsc) {
            slip_escaped_ = true;
        } else if (in_frame_.size() < esp::kMaxPacket) {
            in_frame_.push_back(b);
        }
    }
}

// Builds the response, wraps it in SLIP and queues it. status_len comes from the configuration
// because chips differ in how many status bytes end a response.
void EspRomSim::answer(std::uint8_t op, std::uint32_t value, std::span<const std::uint8_t> data,
                       bool ok, std::uint8_t code) {
    if (!ok) ++refusals_;
    std::vector<std::uint8_t> framed;
    esp::slip_encode(esp::response_packet(op, value, data, ok, code, config_.status_len), framed);
    push(framed);
}

// Runs one command with mutex_ held. A request that parses is recorded in ops_ even if it is
// refused afterwards. Sizes are checked before word() is used, since word(i) reads the four bytes
// from 4 * i on: word(3) needs 16 bytes of data.
void EspRomSim::handle(std::span<const std::uint8_t> frame) {
    auto command = esp::parse_command(frame);
    if (!command) return;  // the ROM ignores what isn't a request
    const std::uint8_t op = command->op;
    const auto& d = command->data;
    ops_.push_back(op);
    const auto word = [&](std::size_t i) { return esp::get_u32(d, 4 * i); };
    const auto ok = [&](std::uint32_t value = 0) { answer(op, value, {}, true, 0); };
    const auto refuse = [&](std::uint8_t code) { answer(op, 0, {}, false, code); };

    switch (op) {
        case esp::kSync:
            if (d != esp::sync_payload()) return refuse(esp::kInvalidMessage);
            // A client has to discard the three extra answers, or it would take them for the
            // answers to its next commands.
            for (int i = 0; i < 4; ++i) ok();  // the ROM answers a SYNC more than once
            return;
        case esp::kReadReg:
            if (d.size() != 4) return refuse(esp::kInvalidMessage);
            if (config_.secure_download) return refuse(esp::kFailedToAct);
            if (word(0) == esp::kChipMagicAddress) return ok(config_.magic);
            // Looked up with contains() first, so that reading an unknown register gives 0 without
            // adding an entry.
            return ok(regs_.contains(word(0)) ? regs_[word(0)] : 0);
        case esp::kGetSecurityInfo: {
            // A chip_id of 0 stands for a chip that doesn't know this command.
            if (config_.chip_id == 0) return refuse(esp::kInvalidMessage);
            std::vector<std::uint8_t> info;
            esp::put_u32(info, config_.secure_download ? 1u : 0u);
            // The flags take 4 bytes and are padded to 12, so the chip id sits at offset 12; with
            // the last word the answer is 20 bytes long.
            info.resize(12, 0);
            esp::put_u32(info, config_.chip_id);
            esp::put_u32(info, 0);
            return answer(op, 0, info, true, 0);
        }
        case esp::kSpiAttach:
            return ok();
        case esp::kSpiSetParams:
            if (d.size() != 24) return refuse(esp::kInvalidMessage);
            claimed_size_ = word(1);
            return ok();
        case esp::kWriteReg: {
            if (d.size() != 16) return refuse(esp::kInvalidMessage);
            if (config_.secure_download) return refuse(esp::kFailedToAct);
            const std::uint32_t at = word(0);
            std::uint32_t& reg = regs_[at];
            // The words are address, value and mask, and just the bits in the mask change: 0xF0
            // written with 0x0A under mask 0x0F becomes 0xFA. The register is stored before
            // run_spi_command(), which looks at the new value.
            reg = (reg & ~word(2)) | (word(1) & word(2));
            run_spi_command(at);
            return ok();
        }
        case esp::kChangeBaudrate:
            if (d.size() != 8) return refuse(esp::kInvalidMessage);
            ok();
            // Takes effect from the next receive() on, so the client has to send this command at
            // the old speed and switch its own side afterwards.
            expected_baud_ = word(0);
            return;
        case esp::kFlashBegin:
        case esp::kFlashDeflBegin: {
            // The first word is the region to erase; FLASH_DEFL_BEGIN takes it in whole erase
            // blocks (only a stub loader takes the exact byte count there).
            if (d.size() < 16) return refuse(esp::kInvalidMessage);
            const std::size_t size = word(0);
            const std::size_t offset = word(3);
            if (op == esp::kFlashDeflBegin && size % esp::kEraseBlock != 0)
                return refuse(esp::kInvalidMessage);
            if (offset + size > addressable()) return refuse(esp::kInvalidMessage);
            // The erase is rounded up to whole blocks and ends at the last address: one block plus
            // one byte erases two blocks.
            const std::size_t erase_end =
                std::min(addressable(), offset + (size + esp::kEraseBlock - 1) / esp::kEraseBlock *
                                                     esp::kEraseBlock);
            // The remainder matters when the claimed size is larger than the real one: with 4 MiB
            // of flash and 8 MiB claimed, address 0x400000 lands on byte 0.
            for (std::size_t at = offset; at < erase_end; ++at) flash_[at % flash_.size()] = 0xFF;
            // Set when a single begin command covers the flash from its first byte to its last;
            // several partial erases don't count.
            if (offset == 0 && erase_end >= flash_.size()) erased_ = true;
            writing_ = true;
            deflating_ = op == esp::kFlashDeflBegin;
            // From here a new write starts at sequence 0, and one that was still open is given up.
            write_offset_ = offset;
            write_size_ = size;
            write_done_ = 0;
            block_size_ = word(2);
            next_seq_ = 0;
            // An earlier stream is ended before zs_ is zeroed, since its memory could not be freed
            // afterwards.
            if (zs_open_) inflateEnd(&zs_);
            zs_ = z_stream{};
            zs_open_ = deflating_ && inflateInit(&zs_) == Z_OK;
            return ok();
        }
        case esp::kFlashData:
        case esp::kFlashDeflData: {
            // The data command must match the begin command, compressed or plain. Its first 16
            // bytes are a header with the block's length and sequence number.
            if (!writing_ || deflating_ != (op == esp::kFlashDeflData) || d.size() < 16)
                return refuse(esp::kInvalidMessage);
            std::vector<std::uint8_t> block(d.begin() + 16, d.end());
            if (block.size() != word(0)) return refuse(esp::kInvalidMessage);
            // Counts blocks over all writes, including those refused below. A block that is sent
            // again gets a new index, so a fault set for one index strikes once and the retry goes
            // through.
            const std::size_t index = blocks_++;
            // Changed before the checksum is compared, so it is refused like a block damaged on
            // the line.
            if (config_.corrupt_block == index && !block.empty()) block[0] ^= 0x5A;
            if (esp::data_checksum(block) != command->checksum) return refuse(esp::kInvalidCrc);
            std::uint32_t seq = word(1);
            if (config_.stale_sequence_at == index) seq = next_seq_ + 1;
            // next_seq_ stays as it was on a refusal, so the client can send the same block again.
            if (seq != next_seq_) return refuse(esp::kInvalidMessage);
            ++next_seq_;
            if (deflating_) {
                std::vector<std::uint8_t> plain(64 * 1024);
                zs_.next_in = block.data();
                zs_.avail_in = static_cast<uInt>(block.size());
                // The stream lives on in zs_ between blocks, so compressed data may be split at
                // any byte. Each round unpacks up to 64 KiB and goes on while input is left.
                while (zs_.avail_in > 0) {
                    zs_.next_out = plain.data();
                    zs_.avail_out = static_cast<uInt>(plain.size());
                    const int r = inflate(&zs_, Z_NO_FLUSH);
                    if (r != Z_OK && r != Z_STREAM_END) return refuse(esp::kDeflateError);
                    const std::size_t got = plain.size() - zs_.avail_out;
                    // Checked before program(), so data that unpacks to more than the begin
                    // command announced doesn't reach the flash beyond that region.
                    if (write_done_ + got > write_size_) return refuse(esp::kDeflateError);
                    program(write_offset_ + write_done_, std::span(plain).first(got));
                    write_done_ += got;
                    if (r == Z_STREAM_END) break;
                }
            } else {
                // Plain blocks are placed by number: from offset 0x10000 with blocks of 0x400
                // bytes, number 2 goes to 0x10800.
                const std::size_t at = write_offset_ + seq * block_size_;
                if (at + block.size() > addressable()) return refuse(esp::kFlashWriteError);
                program(at, block);
            }
            ok();
            // The block is answered first, so the client sees it accepted and then loses the
            // device.
            if (config_.hang_up_after_blocks && blocks_ >= *config_.hang_up_after_blocks)
                closed_ = true;
            return;
        }
        case esp::kFlashEnd:
        case esp::kFlashDeflEnd:
            writing_ = false;
            if (d.size() >= 4 && word(0) == 1) return boot(false);  // run the firmware, unanswered
            ok();
            return;
        case esp::kSpiFlashMd5: {
            if (d.size() != 16) return refuse(esp::kInvalidMessage);
            if (config_.secure_download) return refuse(esp::kFailedToAct);
            const std::size_t at = word(0);
            const std::size_t size = word(1);
            if (at + size > addressable()) return refuse(esp::kFlashReadLengthError);
            std::vector<std::uint8_t> read(size);
            for (std::size_t i = 0; i < size; ++i) read[i] = flash_[(at + i) % flash_.size()];
            std::string hex = firmware::firmware_md5_hex(read);
            // Swaps the first digit for a different one, so the answer is still well-formed hex
            // but can't match.
            if (config_.wrong_md5) hex[0] = hex[0] == '0' ? '1' : '0';
            return answer(op, 0, text_bytes(hex), true, 0);
        }
        default:
            // Among them the stub loader's commands (0xD0 to 0xD3), which the ROM doesn't know.
            return refuse(esp::kInvalidMessage);
    }
}

// Combines with AND: 0x3C on an erased 0xFF gives 0x3C, but on a leftover 0xF0 it gives 0x30.
void EspRomSim::program(std::size_t at, std::span<const std::uint8_t> bytes) {
    // Flash only clears bits: what wasn't erased first comes out spoiled.
    for (std::size_t i = 0; i < bytes.size(); ++i) flash_[(at + i) % flash_.size()] &= bytes[i];
}

// The bound for erasing, writing and hashing. With wraps_past_end it is the size the client
// claimed, which may exceed flash_, so users of these addresses take the remainder by
// flash_.size().
std::size_t EspRomSim::addressable() const {
    // The ROM knows the flash only by what SPI_SET_PARAMS told it.
    if (config_.wraps_past_end && claimed_size_ != 0) return claimed_size_;
    return flash_.size();
}

// Plays the SPI controller for a client that reads the flash id through registers. It acts when
// the base register was just written with the start bit set, so usr2 must be filled in before.
// Other flash commands finish too, but leave w0 unchanged.
void EspRomSim::run_spi_command(std::uint32_t written) {
    const auto chip = firmware::chip_by_magic(config_.magic);
    const auto spi = chip ? firmware::esp::spi_flash_regs(*chip) : std::nullopt;
    if (!spi || written != spi->base || !(regs_[spi->base] & esp::kSpiUserStart)) return;
    if ((regs_[spi->base + spi->usr2] & 0xFF) == esp::kFlashReadId) {
        std::uint32_t capacity = 0;
        while ((std::size_t{1} << capacity) < flash_.size()) ++capacity;
        // The capacity byte is the exponent of the size: 4 MiB is 2^22, so it is 0x16 and the id
        // reads 0x1640EF. A configured flash_id replaces the whole value.
        regs_[spi->base + spi->w0] = config_.flash_id.value_or(0xEF | 0x40 << 8 | capacity << 16);
    }
    regs_[spi->base] &= ~esp::kSpiUserStart;  // done at once
}

// Hands over the queue and leaves it empty. Radio output that has become due joins it here, so it
// appears when somebody asks.
std::vector<std::uint8_t> EspRomSim::take_output() {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::app) pump_radio();
    return std::exchange(out_, {});
}

// Returns false when the limit passes with nothing queued. Radio output that comes due meanwhile
// doesn't wake it, so a caller should try take_output() either way.
bool EspRomSim::wait_output(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return output_cv_.wait_for(lock, limit, [&] { return !out_.empty() || closed_; });
}

bool EspRomSim::wants_close() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

EspRomSim::Mode EspRomSim::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

std::vector<std::uint8_t> EspRomSim::flash(std::size_t offset, std::size_t size) const {
    std::lock_guard lock(mutex_);
    // The offset is limited first so that the subtraction can't wrap; a range past the end comes
    // back shorter or empty.
    offset = std::min(offset, flash_.size());
    size = std::min(size, flash_.size() - offset);
    return {flash_.begin() + static_cast<std::ptrdiff_t>(offset),
            flash_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

std::uint32_t EspRomSim::claimed_flash_size() const {
    std::lock_guard lock(mutex_);
    return claimed_size_;
}

std::vector<std::uint32_t> EspRomSim::speeds_seen() const {
    std::lock_guard lock(mutex_);
    return speeds_;
}

std::vector<std::uint8_t> EspRomSim::ops_seen() const {
    std::lock_guard lock(mutex_);
    return ops_;
}

std::size_t EspRomSim::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::size_t EspRomSim::refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
}

bool EspRomSim::erased() const {
    std::lock_guard lock(mutex_);
    return erased_;
}

// --- the pty ---

Result<std::unique_ptr<EspSimPty>> EspSimPty::start(EspRomSim& sim,
                                                    std::chrono::milliseconds busy_for) {
    auto pty = PtyPair::open();
    if (!pty.ok()) return std::move(pty).error();
    auto slave_fd = pty->open_raw_slave();
    if (!slave_fd.ok()) return std::move(slave_fd).error();
    const int slave = *slave_fd;
    // From here the object owns the slave end, so the failed lock below closes it through the
    // destructor. The slave stays open as long as the object, whether or not the program has its
    // side open.
    std::unique_ptr<EspSimPty> s(new EspSimPty(sim, std::move(*pty), slave));
    // An exclusive lock makes the port look taken by another program until run() releases it;
    // LOCK_NB reports a failure instead of waiting.
    if (busy_for.count() > 0 && ::flock(slave, LOCK_EX | LOCK_NB) != 0)
        return fail("Couldn't lock the simulated chip's pty", std::strerror(errno));
    const auto free_at = std::chrono::steady_clock::now() + busy_for;
    s->thread_ = std::thread([p = s.get(), free_at] { p->run(free_at); });
    return s;
}

EspSimPty::~EspSimPty() {
    // The thread uses slave_ and this object, so it is stopped and joined before the descriptor is
    // closed. Its poll waits 5 ms at most, which keeps the join short.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(slave_);
}

void EspSimPty::run(std::chrono::steady_clock::time_point free_at) {
    const int fd = pty_.master_fd();
    std::uint8_t buf[8192];
    // With a busy_for of zero, free_at has already passed, and there is no lock to release.
    bool locked = std::chrono::steady_clock::now() < free_at;
    while (!stop_.load()) {
        if (locked && std::chrono::steady_clock::now() >= free_at) {
            ::flock(slave_, LOCK_UN);
            locked = false;
        }
        // Output is written before the hang-up is looked at, so the answer to the last block still
        // reaches the program.
        auto out = sim_.take_output();
        if (!out.empty() && !write_fd(fd, out)) break;
        if (sim_.wants_close()) {
            pty_.close_master();  // the program's port sees the hang-up
            return;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            // Keeps the loop from spinning when poll() reports the descriptor over and over with
            // nothing to read.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The pty keeps the speed the program's side set, so the chip sees it with each chunk.
        termios tio{};
        ::tcgetattr(fd, &tio);
        // If tcgetattr() fails, the zeroed settings give speed 0, and the loader drops the chunk.
        sim_.receive(std::span(buf, static_cast<std::size_t>(n)), termios_baud(cfgetispeed(&tio)));
    }
}

// --- the in-process port ---

platform::ReadOutcome EspSimPort::read(std::span<std::uint8_t> buffer) {
    // pending_ keeps what didn't fit the caller's buffer, and the chip is asked again once that is
    // used up. With 10 bytes pending and room for 4, the next read gets the other 6.
    if (pending_.empty()) {
        // With a clock the test runs in simulated time, so there is no real waiting; the timeout
        // is added to the clock below if nothing came.
        if (!clock_) sim_.wait_output(timeout_);
        pending_ = sim_.take_output();
    }
    if (pending_.empty()) {
        // Reported after the last bytes have been read, so a hang-up doesn't hide the answer
        // before it.
        if (sim_.wants_close())
            return {platform::ReadStatus::failed, 0, "the device was disconnected"};
        if (clock_) clock_->advance(timeout_);
        return {};
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return {platform::ReadStatus::data, n, {}};
}

Status EspSimPort::write_all(std::span<const std::uint8_t> bytes) {
    if (sim_.wants_close()) return fail("the device was disconnected");
    // Succeeds even when the chip drops the bytes for their speed, as a real serial port can't
    // tell either.
    sim_.receive(bytes, baud_);
    return {};
}

Status EspSimPort::set_baud(std::uint32_t baud) {
    // Changes this side alone. The chip has its own speed and compares it with the one passed
    // along with each write.
    baud_ = baud;
    return {};
}

Status EspSimPort::set_modem_lines(bool dtr, bool rts) {
    // Both lines change in one step, which the way into the loader depends on.
    sim_.set_lines(dtr, rts);
    return {};
}

void EspSimPort::discard_input() {
    // Clears both places where input can wait: the rest of the last read and the chip's own queue.
    pending_.clear();
    (void)sim_.take_output();
}

}  // namespace vantrel::sim
