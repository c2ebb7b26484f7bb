#pragma once
// UTF-16 <-> UTF-8 conversion for the operating-system boundary (file names on
// POSIX, console output). Invalid sequences become U+FFFD; never throws.
#include <string>
#include <string_view>

namespace plat {

std::string ToUtf8(std::u16string_view Text);
std::u16string FromUtf8(std::string_view Text);

}  // namespace plat
