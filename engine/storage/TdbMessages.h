#pragma once
// The engine's two message tables, immutable for the life of the process.
//
// EngineMessages[reason] is the format text of an engine reason 1..191 (slot 0
// and reasons without a text hold the empty string). EngErrorMsgs lists the
// TdbError codes of the handle interface with their texts; its first row is
// the text for codes that are not listed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tdb {

constexpr int kEngineMessageCount = 191;
constexpr std::size_t kEngErrorMsgCount = 67;

struct TEngErrorMsg {
  int16_t Error;
  std::u16string_view Msg;
};

extern const std::array<std::u16string_view, kEngineMessageCount + 1> EngineMessages;
extern const std::array<TEngErrorMsg, kEngErrorMsgCount> EngErrorMsgs;

}  // namespace tdb
