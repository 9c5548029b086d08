#pragma once
// A small structured logging facade: static callsites with a level, a target
// (the module path), a fixed message and named fields, and one process-wide
// subscriber installed once (the first installer wins). Interest is cached
// per callsite and rebuilt on request.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace vostrel_platform::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr std::uint8_t rank(Level l) { return static_cast<std::uint8_t>(l); }

// One named field, its value already in text form.
struct Field {
    std::string_view name;
    std::string value;
};

struct Callsite {
    Level level;
    const char* target;
    const char* message;
    // The generation the cached answer belongs to, and the answer.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> enabled{false};
};

struct Record {
    const Callsite& site;
    const Field* fields;
    std::size_t field_count;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    // Asked once per callsite per generation.
    virtual bool register_callsite(const Callsite& site) = 0;
    virtual void event(const Record& record) = 0;
};

// Installs the process-wide subscriber unless one is installed already;
// true when this call installed it.
bool set_global(std::shared_ptr<Subscriber> subscriber);
Subscriber* global();
// Makes every callsite ask the subscriber again.
void rebuild_interest();

bool enabled(Callsite& site);
void dispatch(Callsite& site, std::initializer_list<Field> fields);

// Field values: text as it is, numbers and flags in their usual text form,
// anything with a to_string() member or a text() member through it.
inline std::string value(std::string_view s) { return std::string(s); }
inline std::string value(const std::string& s) { return s; }
inline std::string value(const char* s) { return s; }
inline std::string value(bool b) { return b ? "true" : "false"; }
template <class T>
requires std::is_integral_v<T> std::string value(T v) { return std::to_string(v); }
template <class T>
requires requires(const T& t) { t.to_string(); }
std::string value(const T& v) { return v.to_string(); }
template <class T>
requires requires(const T& t) { t.text(); }
std::string value(const T& v) { return v.text(); }

}  // namespace vostrel_platform::log

// VOSTREL_LOG(Info, "vostrel_net", "node started", ("name", n), ("addr", a))
#define VOSTREL_LOG_FIELD(pair) VOSTREL_LOG_FIELD_ pair
#define VOSTREL_LOG_FIELD_(name, v) \
    ::vostrel_platform::log::Field { name, ::vostrel_platform::log::value(v) }
#define VOSTREL_LOG_FIELDS0()
#define VOSTREL_LOG_FIELDS1(a) VOSTREL_LOG_FIELD(a)
#define VOSTREL_LOG_FIELDS2(a, b) VOSTREL_LOG_FIELD(a), VOSTREL_LOG_FIELD(b)
#define VOSTREL_LOG_FIELDS3(a, b, c) VOSTREL_LOG_FIELD(a), VOSTREL_LOG_FIELD(b), VOSTREL_LOG_FIELD(c)
#define VOSTREL_LOG_FIELDS4(a, b, c, d) \
    VOSTREL_LOG_FIELD(a), VOSTREL_LOG_FIELD(b), VOSTREL_LOG_FIELD(c), VOSTREL_LOG_FIELD(d)
#define VOSTREL_LOG_PICK(_0, _1, _2, _3, _4, name, ...) name
#define VOSTREL_LOG(level, target, message, ...)                                                           \
    do {                                                                                                   \
        static ::vostrel_platform::log::Callsite vostrel_log_site{::vostrel_platform::log::Level::level,   \
                                                                  target, message};                        \
        if (::vostrel_platform::log::enabled(vostrel_log_site))                                            \
            ::vostrel_platform::log::dispatch(                                                             \
                vostrel_log_site,                                                                          \
                {VOSTREL_LOG_PICK(_0 __VA_OPT__(, ) __VA_ARGS__, VOSTREL_LOG_FIELDS4, VOSTREL_LOG_FIELDS3, \
                                  VOSTREL_LOG_FIELDS2, VOSTREL_LOG_FIELDS1,                                \
                                  VOSTREL_LOG_FIELDS0)(__VA_ARGS__)});                                     \
    } while (0)
