#pragma once
// File creation that never replaces an existing file, for files that several
// programs create on demand and share (lock and move files).
//
// Thread safety: may be called from any thread.
#include <cstdint>
#include <string>

namespace plat {

// Creates Path only when nothing of that name exists, writes the Size bytes
// of Data into it and closes it; other openers may have the file open already
// while the bytes are written. Returns 1 when created, 0 when the name exists
// already (last file error 80), -1 on any other failure (last file error
// set; a file created but not written whole is removed again).
int CreateNewFileWith(const std::u16string& Path, const void* Data, int64_t Size);

}  // namespace plat
