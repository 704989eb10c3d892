#include "foundation/Split.h"

namespace ktv {

void Split(std::string_view src, char Delimiter, TSplitArray &result)
{
    result.clear();
    if (src.empty())
        return;
    result.emplace_back();
    for (char c : src) {
        if (c == Delimiter)
            result.emplace_back();
        else
            result.back().push_back(c);
    }
}

} // namespace ktv
