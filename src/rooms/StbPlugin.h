#pragma once
// The set-top-box plugin (see StbPluginAbi.h) loaded for each call and
// unloaded after it, the way the boxes' own component is created and
// released per command, so a plugin installed or replaced while the terminal
// runs is picked up by the next command.
//
// A library that cannot be loaded, or lacks the function, counts as a
// component that cannot be created: nothing is sent and no failure is
// reported. Any thread; blocks for as long as the plugin does.

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace ktv {

class StbPlugin {
public:
    // An empty path: no plugin installed.
    explicit StbPlugin(std::filesystem::path library = {});

    // What a call came to: Sent, or NoPlugin when the plugin is missing. An
    // error holds the plugin's failure text.
    enum class Outcome { Sent, NoPlugin };

    // command 0: song ordering on, 1: off.
    [[nodiscard]] tl::expected<Outcome, std::string> operationRoom(const std::string &roomIp, int command) const;
    // Channel 99, mode 0, kind "CAPTION".
    [[nodiscard]] tl::expected<Outcome, std::string> sendCaptions(const std::string &roomIp,
                                                                   const std::string &caption) const;

    const std::filesystem::path &library() const { return m_library; }

private:
    std::filesystem::path m_library;
};

} // namespace ktv
