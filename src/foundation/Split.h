#pragma once
// Split: cut a byte text at every occurrence of a one-byte delimiter.
// n delimiters give n + 1 pieces (a trailing delimiter gives a trailing empty
// piece); an empty text gives no pieces at all.

#include <string>
#include <string_view>
#include <vector>

namespace ktv {

using TSplitArray = std::vector<std::string>;

void Split(std::string_view src, char Delimiter, TSplitArray &result);

} // namespace ktv
