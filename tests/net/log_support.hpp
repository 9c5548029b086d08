#pragma once
// The one log subscriber of this test binary: the process takes only one
// (the first installer wins), so every test file records through this one
// and reads only the targets and messages it cares about.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"

namespace vostrel_net_test {

struct Recorder : vostrel_platform::log::Subscriber {
    struct Line {
        vostrel_platform::log::Level level;
        std::string target;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string field(const std::string& name) const {
            for (const auto& f : fields)
                if (f.first == name) return f.second;
            return "<missing>";
        }
    };
    std::mutex mu;
    std::vector<Line> lines;

    bool register_callsite(const vostrel_platform::log::Callsite&) override { return true; }
    void event(const vostrel_platform::log::Record& r) override {
        Line l{r.site.level, r.site.target, r.site.message, {}};
        for (std::size_t i = 0; i < r.field_count; ++i)
            l.fields.emplace_back(std::string(r.fields[i].name), r.fields[i].value);
        std::lock_guard g(mu);
        lines.push_back(std::move(l));
    }
    void clear() {
        std::lock_guard g(mu);
        lines.clear();
    }
    std::vector<Line> of(const std::string& target) {
        std::lock_guard g(mu);
        std::vector<Line> out;
        for (const auto& l : lines)
            if (l.target == target) out.push_back(l);
        return out;
    }
    std::vector<Line> with(const std::string& target, const std::string& message) {
        std::vector<Line> out;
        for (auto& l : of(target))
            if (l.message == message) out.push_back(l);
        return out;
    }
};

// Installs the recorder (once) and empties it.
inline Recorder& recorder() {
    static auto r = std::make_shared<Recorder>();
    static const bool installed = vostrel_platform::log::set_global(r);
    EXPECT_TRUE(installed || vostrel_platform::log::global() == r.get())
        << "another log subscriber was installed first";
    r->clear();
    return *r;
}

}  // namespace vostrel_net_test
