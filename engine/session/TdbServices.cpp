/*
 * Builds the services object, routes its log sink to LogMessage and runs its log file. SetLogLevel
 * rotates the station's log files and opens or closes number 1. LogMessage appends formatted lines
 * at FLogPos. CloseLogFile resets handle, position and level together, so a level of 0 always
 * means the file is closed.
 */
#include "engine/session/TdbServices.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include "engine/storage/TdbCodePages.h"
#include "platform/Files.h"

namespace tdb {

namespace {

// Pads on the left only: "Services" (8 characters) at width 20 gets 12 spaces, while text of Width
// or more comes back unchanged.
std::u16string RightAligned(std::u16string Text, size_t Width) {
  if (Text.size() < Width) Text.insert(0, Width - Text.size(), u' ');
  return Text;
}

// Local date and time as "dd.mm.yyyy hh:nn:ss".
std::u16string NowText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  {
    // std::localtime shares one buffer in the process.
    static std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    // When localtime fails, local stays zeroed and the text reads "00.01.1900 00:00:00".
    if (const std::tm* t = std::localtime(&now)) local = *t;
  }
  return TdbFormat(u"%.2d.%.2d.%.4d %.2d:%.2d:%.2d",
                   {local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                    local.tm_min, local.tm_sec});
}

bool FileExists(const std::u16string& Path) {
  const uint32_t attr = plat::FileAttributes(Path);
  // A directory with the log file's name does not count, so rotation skips that number.
  return attr != plat::kFileAttrInvalid && (attr & plat::kFileAttrDirectory) == 0;
}

}  // namespace

TTdbServices::TTdbServices(int16_t SessionHdl) : FSessionHdl(SessionHdl) {
  ClearLastError();
  FLogSink = [this](int Level, const std::u16string& Subsystem, const std::u16string& Msg) {
    LogMessage(static_cast<int16_t>(Level), Subsystem, Msg);
  };
}

TTdbServices::~TTdbServices() {
  FLogSink = nullptr;
  CloseLogFile();
}

std::u16string TTdbServices::LogFileName(int Sequence) const {
  return FPrivateDir + TdbFormat(u"TdbLog%u_%.2d.txt", {FStation, Sequence});
}

void TTdbServices::SetLogLevel(int16_t Value) {
  if (Value < 0) Value = 0;
  if (Value > kTdbMaxLogLevel) Value = kTdbMaxLogLevel;
  if (FLogLevel == 0 && Value > 0) {
    // Works from the oldest number down, so each rename targets a name just freed: _05 is deleted,
    // _04 becomes _05, and so on until _01 is free.
    for (int n = kTdbLogGenerations; n >= 1; --n) {
      const std::u16string name = LogFileName(n);
      if (!FileExists(name)) continue;
      if (n == kTdbLogGenerations)
        plat::DeleteFile(name);
      else
        plat::RenameFile(name, LogFileName(n + 1));
    }
    const std::u16string name = LogFileName(1);
    FLogFile = plat::CreateFile(name);
    // FLogLevel has not been raised yet, so it stays 0 and a later call tries again.
    if (FLogFile < 0) {
      FLogFile = -1;
      SetLastError(3, name);
      return;
    }
    FLogPos = 0;
    // The level is set before the message so the level-1 line passes LogMessage's check.
    FLogLevel = Value;
    LogMessage(1, u"Services", u"Tdb log file opened");
  } else if (FLogLevel > 0 && Value == 0) {
    // Written before CloseLogFile, which sets the level to 0 and would make LogMessage drop it.
    LogMessage(1, u"Services", u"Tdb log file closed");
    CloseLogFile();
  } else {
    FLogLevel = Value;
  }
}

void TTdbServices::LogMessage(int16_t Level, const std::u16string& SubSystem,
                              const std::u16string& MsgText) {
  if (FLogLevel <= 0 || Level > FLogLevel || FLogFile < 0) return;
  std::u16string line = RightAligned(NowText(), 12) + RightAligned(TdbFormat(u"%d", {Level}), 2) +
                        RightAligned(SubSystem, 20) + MsgText;
  line += u"\r\n";
  const std::string bytes = WideToAnsi(line);
  const int64_t written =
      plat::WriteAt(FLogFile, FLogPos, bytes.data(), static_cast<int64_t>(bytes.size()));
  // A failed or empty write leaves the position unchanged, so the next line is written at the same
  // place.
  if (written > 0) FLogPos += written;
  plat::FlushFile(FLogFile);
}

void TTdbServices::CloseLogFile() {
  if (FLogFile >= 0) plat::CloseFile(FLogFile);
  FLogFile = -1;
  FLogPos = 0;
  FLogLevel = 0;
}

}  // namespace tdb
