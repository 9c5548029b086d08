/*
 * Supplies a node's identity material. Epochs are wall-clock milliseconds, which life_epoch makes
 * strictly increasing within the process. Random bytes come from getrandom, falling back to
 * /dev/urandom, and keys are drawn into a wiping buffer. A default node name is built from the
 * host name, trimmed of white space, cut to fit and given a six-digit hex suffix. decode_at and
 * is_white_space serve only trim_white_space.
 */
#include "net/identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/secret.hpp"
#include "platform/utf8.hpp"

namespace vostrel_net {

// Milliseconds since the Unix epoch, clamped to at least 1 and at most UINT64_MAX; for example, 2
// s and 5,000,000 ns give 2005. A clock before the epoch gives 1.
std::uint64_t start_epoch(const timespec& wall) {
    if (wall.tv_sec < 0) return 1;
    // The 128-bit product cannot overflow, so the clamp can compare against the 64-bit maximum
    // afterwards.
    const unsigned __int128 ms =
        (unsigned __int128)(std::uint64_t)wall.tv_sec * 1000 + (std::uint64_t)wall.tv_nsec / 1'000'000;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    if (ms > MAX) return MAX;
    return ms == 0 ? 1 : (std::uint64_t)ms;
}

std::uint64_t start_epoch() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 1;
    return start_epoch(now);
}

std::uint64_t life_epoch() {
    // Two lives of one name with one epoch would be one life to the peers:
    // the second's metadata and address claims would never win.
    static std::atomic<std::uint64_t> last{0};
    const std::uint64_t wall = start_epoch();
    std::uint64_t prev = last.load();
    std::uint64_t next = 0;
    do {
        // With last at 1000 and a clock reading of 900, the result is 1001. At the maximum the
        // value repeats instead of wrapping to zero.
        next = wall > prev ? wall : prev == std::numeric_limits<std::uint64_t>::max() ? prev : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

namespace {

// The errno text is kept, but the error code is always io_error, whatever errno was.
Error random_failure(int err) {
    std::string text = "reading the operating system's random source failed: ";
    text += std::strerror(err);
    return Error::io(std::make_error_code(std::errc::io_error), std::move(text));
}

// 0 on success, else the errno of the failure.
int read_urandom(std::uint8_t* p, std::size_t n) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        // A read returning zero bytes would otherwise loop forever, so it is reported as EIO.
        if (r == 0) {
            err = EIO;
            break;
        }
        p += r;
        n -= std::size_t(r);
    }
    ::close(fd);
    return err;
}

}  // namespace

// Fills the whole span or fails. getrandom may return fewer bytes than asked, so the loop
// continues from where it stopped.
vostrel_platform::expected<void, Error> random_bytes(std::span<std::uint8_t> out) {
    std::uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
        const ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A kernel without getrandom hands the remaining bytes to /dev/urandom; bytes already
            // filled are kept.
            if (errno == ENOSYS) {
                if (const int err = read_urandom(p, n))
                    return vostrel_platform::unexpected(random_failure(err));
                return {};
            }
            return vostrel_platform::unexpected(random_failure(errno));
        }
        p += r;
        n -= std::size_t(r);
    }
    return {};
}

vostrel_platform::expected<vostrel_proto::packet::Key, Error> generate_key() {
    using vostrel_proto::packet::Key;
    vostrel_platform::secret::Buffer buf(Key::SIZE);  // wiped when it goes
    if (auto r = random_bytes(buf.span()); !r) return vostrel_platform::unexpected(r.error());
    // Key::from_bytes receives a view of the buffer, and the buffer is wiped when generate_key
    // returns.
    return Key::from_bytes(std::span<const std::uint8_t, Key::SIZE>(buf.data(), Key::SIZE));
}

namespace {

// The code point starting at s[i] and its length; length 0 when the bytes
// there are not one well-formed UTF-8 character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    // For the bytes C3 A9, cp starts at 0x03, then becomes 0x03 << 6 | 0x29 = 0xE9 with length 2.
    // A stray continuation byte or a five-byte lead byte returns length 0.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) return {b0, 1};
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {0, 0};
    }
    // A character cut off by the end of the string counts as malformed.
    if (i + len > s.size()) return {0, 0};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    // The shift-and-mask decoding alone does not reject every bad sequence, so the slice must also
    // pass the platform's UTF-8 check.
    if (!vostrel_platform::valid_utf8(s.substr(i, len))) return {0, 0};
    return {cp, len};
}

bool is_white_space(char32_t c) {
    // The Unicode White_Space set, including the ASCII tab through carriage return range and the
    // no-break and ideographic spaces.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

// Trimming stops at the first malformed character from either end, so invalid bytes are never
// removed.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [cp, len] = decode_at(text, 0);
        if (len == 0 || !is_white_space(cp)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // The last character starts at most 3 continuation bytes back.
        std::size_t start = text.size() - 1;
        // Backs up over continuation bytes to the lead byte of the last character, at most 3 bytes
        // back.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto [cp, len] = decode_at(text, start);
        // If the character found does not end exactly at the end of the text, the tail is
        // malformed and trimming stops.
        if (len == 0 || start + len != text.size() || !is_white_space(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

// A variable that is unset stays nullopt. The file is read whole and is kept only if the read hit
// no stream error.
NameSources NameSources::from_system() {
    NameSources s;
    auto var = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    s.hostname = var("HOSTNAME");
    s.computername = var("COMPUTERNAME");
    std::ifstream f("/etc/hostname", std::ios::binary);
    if (f) {
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // A missing file leaves hostname_file unset.
        if (!f.bad()) s.hostname_file = std::move(text);
    }
    return s;
}

namespace {
constexpr std::size_t NAME_PREFIX_MAX = 57;
}

std::string default_name(const NameSources& sources, std::uint32_t random) {
    auto usable = [](const std::optional<std::string>& v) { return v && vostrel_platform::valid_utf8(*v); };
    std::string_view text;
    // The first present source that is valid UTF-8 wins, even when it trims to nothing; later
    // sources are then not tried, and the name falls back to "vostrel".
    if (usable(sources.hostname)) text = *sources.hostname;
    else if (usable(sources.computername)) text = *sources.computername;
    else if (usable(sources.hostname_file)) text = *sources.hostname_file;
    text = trim_white_space(text);
    if (text.empty()) text = "vostrel";
    // 57 bytes of prefix, plus the hyphen and 6 hex digits, give at most 64 bytes. The cut backs
    // up to a lead byte, so no character is split.
    if (text.size() > NAME_PREFIX_MAX) {
        std::size_t cut = NAME_PREFIX_MAX;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name(text);
    name += '-';
    // Only the low 24 bits are used: 0x12345678 gives the suffix "-345678".
    const std::uint32_t n = random & 0xFFFFFF;
    for (int shift = 20; shift >= 0; shift -= 4) name += HEX[(n >> shift) & 0xF];
    return name;
}

std::string default_name() {
    std::uint8_t b[4] = {};
    std::uint32_t random = 0;
    // The bytes are assembled little-endian. If reading them fails, random stays 0 and the suffix
    // is "000000".
    if (random_bytes(b))
        random = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                 std::uint32_t(b[3]) << 24;
    return default_name(NameSources::from_system(), random);
}

}  // namespace vostrel_net
