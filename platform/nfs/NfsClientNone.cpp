// NfsClient where the build has no NFS client library: nothing connects.
#include "platform/Files.h"
#include "platform/NfsClient.h"

namespace plat {

// Only a placeholder type: Open here never creates one.
class NfsFile {};

struct NfsConnection::TState {};

// Always false in this build, so callers can skip Mount.
bool NfsAvailable() { return false; }

std::string NfsLastError() { return "this build has no NFS client"; }

// Every argument is ignored and every call fails the same way.
std::unique_ptr<NfsConnection> NfsConnection::Mount(const std::string&, const std::string&,
                                                    const std::string&, int32_t) {
  // Sets the file layer's last error so that LastFileError reports why Mount returned null.
  SetLastFileError(kErrPathNotFound);
  return nullptr;
}

NfsConnection::~NfsConnection() = default;
// Every operation below fails at once: Open returns null, Read, Write and Lock return -1, the rest
// return false. None of them touches the last error, unlike Mount.
NfsFile* NfsConnection::Open(const std::string&, bool, bool, bool, bool, bool) { return nullptr; }
void NfsConnection::Close(NfsFile*) {}
int64_t NfsConnection::Read(NfsFile*, uint64_t, void*, uint64_t) { return -1; }
int64_t NfsConnection::Write(NfsFile*, uint64_t, const void*, uint64_t) { return -1; }
bool NfsConnection::Stat(NfsFile*, NfsStat&) { return false; }
bool NfsConnection::Stat(const std::string&, NfsStat&) { return false; }
bool NfsConnection::Truncate(NfsFile*, uint64_t) { return false; }
bool NfsConnection::Sync(NfsFile*) { return false; }
int32_t NfsConnection::Lock(NfsFile*, uint64_t, uint64_t) { return -1; }
bool NfsConnection::Unlock(NfsFile*, uint64_t, uint64_t) { return false; }
bool NfsConnection::Renew(NfsFile*) { return false; }
bool NfsConnection::MakeDirectory(const std::string&) { return false; }
bool NfsConnection::RemoveDirectory(const std::string&) { return false; }
bool NfsConnection::Remove(const std::string&) { return false; }
bool NfsConnection::Rename(const std::string&, const std::string&) { return false; }
bool NfsConnection::List(const std::string&, std::vector<NfsDirEntry>&) { return false; }

}  // namespace plat
