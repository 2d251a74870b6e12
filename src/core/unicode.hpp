// Unicode rules the program applies to user text: White_Space trimming, case folding to
// lower case, UTF-8 validity.
#pragma once

#include <string>
#include <string_view>

namespace brivex {

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;
// True for code points with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;
// `text` without leading and trailing White_Space. `text` must be valid UTF-8.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
[[nodiscard]] inline bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }
// Full lower-case mapping, independent of the locale.
[[nodiscard]] std::string to_lower(std::string_view text);
// Invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

}  // namespace brivex
