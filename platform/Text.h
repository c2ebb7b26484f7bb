#pragma once
// UTF-16 <-> UTF-8 conversion for the operating-system boundary (file names on
// POSIX, console output). Invalid sequences become U+FFFD; never throws.
#include <string>
#include <string_view>

namespace plat {

std::string ToUtf8(std::u16string_view Text);
std::u16string FromUtf8(std::string_view Text);

// File names and paths of POSIX systems as text and back, without loss: a
// name's bytes need not be UTF-8. Valid UTF-8 becomes its text; every byte of
// an invalid sequence becomes the lone surrogate U+DC80..U+DCFF that carries
// it, and NameToNative gives the byte back (other lone surrogates become
// U+FFFD as in ToUtf8). Text without such surrogates converts as ToUtf8 does.
std::u16string NameFromNative(std::string_view Bytes);
std::string NameToNative(std::u16string_view Name);

// A name or path for people to read: every lone surrogate (a byte that is no
// text, see NameFromNative) shown as U+FFFD. Unchanged when there is none.
std::u16string DisplayName(std::u16string_view Name);

}  // namespace plat
