#pragma once
// One label in the TSPL command language of the label printers that take
// split production tickets: the set-up commands, one TEXT command per
// printed field stacked downwards, and the PRINT command. Each command is a
// text ending in CR LF, sent to the printer as a "text" line record. A value
// type, used by one thread at a time.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ktv {

class TsplLabel {
public:
    // Label settings of the logical printer ("tagPrinter"): "width" and
    // "height" in millimetres, "left" the x of every text, "top" the y of the
    // first. Fails when "top" is not a number; an empty "top" is 0.
    [[nodiscard]] static tl::expected<TsplLabel, std::string> fromSettings(const nlohmann::ordered_json &tagPrinter);

    TsplLabel(std::string width, std::string height, std::string left, double top);

    // SIZE, GAP, SPEED, DENSITY, DIRECTION and CLS, in that order.
    std::vector<std::string> header() const;
    // The TEXT command of the next field, in the printer font TSS24.BF2,
    // doubled in height when `doubleHeight`. Each field sits below the
    // previous one: 30 dots after a normal field, 50 between two double
    // ones, 52 after a double one.
    std::string text(std::string_view lineText, bool doubleHeight);
    // "PRINT 1,1": print one copy of the label.
    static std::string print();

private:
    std::string m_width;
    std::string m_height;
    std::string m_left;
    double m_y;
    bool m_first = true;
    bool m_lastDouble = false;
};

} // namespace ktv
