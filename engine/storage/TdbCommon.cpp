/*
 * Formats engine messages with a printf-like placeholder syntax over UTF-16 text, builds the
 * engine's exceptions from reason codes, keeps a record of the last error, and turns
 * handle-interface error codes into thrown exceptions. TdbFormat walks the format, takes arguments
 * in order, and hands integers to Digits and floating-point values to FloatText. EngineMessage
 * supplies a reason's format, and TryFormatReason or FormatOrRaw fall back to the unfilled format
 * when it does not fit the arguments. TTdbLastErrorRecord keeps the reason, text and expression
 * position so that CreateLastErrorExc can rebuild an exception later. RaiseTdbError and
 * RaiseTdbExpressionError add a session's last error, fetched through a callback that
 * SetTdbLastErrorLookup installs under a mutex.
 */
#include "engine/storage/TdbCommon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

#include "engine/storage/TdbMessages.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// Each byte becomes one UTF-16 unit, which is right only for ASCII text such as digits and fixed
// fault messages.
std::u16string Widen(std::string_view Ascii) { return std::u16string(Ascii.begin(), Ascii.end()); }

std::string Narrow(std::u16string_view Text) { return plat::ToUtf8(Text); }

// Always throws, naming the whole format and the fault; callers depend on it not returning.
[[noreturn]] void FormatFault(std::u16string_view Fmt, const char* What) {
  throw ETdbFormatError(u"Format \"" + std::u16string(Fmt) +
                        u"\" invalid or incompatible with argument: " + Widen(What));
}

// Digits of an unsigned magnitude in base 10 or 16 (upper case).
std::string Digits(uint64_t Value, int Base) {
  // Zero needs its own case because the loop below would leave the string empty.
  if (Value == 0) return "0";
  std::string out;
  while (Value != 0) {
    // Digits come out least significant first, so they are reversed afterwards. Example: 26 in
    // base 16 gives 'A' then '1', reversed to "1A".
    out.push_back("0123456789ABCDEF"[Value % Base]);
    Value /= Base;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// A negative argument for %u and %x is shown as the two's complement of the
// width it most likely had: 32 bits when it fits, 64 otherwise.
uint64_t AsUnsigned(int64_t Value) {
  if (Value >= 0) return static_cast<uint64_t>(Value);
  // Example: -1 fits in 32 bits and is shown as 4294967295; -5000000000 is below INT32_MIN and
  // keeps its 64-bit pattern.
  if (Value >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(Value));
  return static_cast<uint64_t>(Value);
}

std::string FloatText(double Value, char Type, int Precision) {
  // NaN and infinities get fixed upper-case words instead of what to_chars would write.
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";
  char buf[512];
  std::to_chars_result r{};
  switch (Type) {
    case 'F':
    case 'N': {
      // F and N default to 2 decimals, and more than 18 are cut to 18.
      const int prec = Precision < 0 ? 2 : std::min(Precision, 18);
      r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed, prec);
      break;
    }
    case 'E': {
      // Precision counts significant digits; the exponent has at least 3 digits.
      const int prec = Precision < 0 ? 15 : std::clamp(Precision, 1, 18);
      // to_chars counts the digits after the point, so one is subtracted from the significant
      // digits. Example: precision 3 for 1234.5 gives "1.23e+03".
      r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, prec - 1);
      break;
    }
    default: {
      const int prec = Precision < 0 ? 15 : std::clamp(Precision, 1, 18);
      r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::general, prec);
      break;
    }
  }
  // A conversion failure yields "?" instead of throwing.
  if (r.ec != std::errc()) return "?";
  std::string text(buf, r.ptr);
  // G may also switch to exponent form, but only E has its exponent padded. Example: "1.23e+03"
  // becomes "1.23E+003" for E and "1.23E+03" for G.
  if (Type == 'E' || Type == 'G') {
    for (char& c : text)
      if (c == 'e') c = 'E';
    const auto e = text.find('E');
    if (Type == 'E' && e != std::string::npos) {
      std::string exp = text.substr(e + 1);
      const char sign = (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) ? exp[0] : '+';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
      while (exp.size() < 3) exp.insert(exp.begin(), '0');
      text = text.substr(0, e + 1) + sign + exp;
    }
  }
  // Commas go before every digit whose count of remaining digits is a multiple of three. Example:
  // -1234567.5 gives "-1234567.50", grouped as "-1,234,567.50".
  if (Type == 'N') {
    const bool neg = !text.empty() && text[0] == '-';
    const std::string body = neg ? text.substr(1) : text;
    const auto dot = body.find('.');
    const std::string whole = body.substr(0, dot);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (i != 0 && (whole.size() - i) % 3 == 0) grouped.push_back(',');
      grouped.push_back(whole[i]);
    }
    text = (neg ? "-" : "") + grouped + (dot == std::string::npos ? "" : body.substr(dot));
  }
  return text;
}

// Text of a value for the fallback message of a reason without a text.
std::u16string ArgText(const TdbFmtArg& Arg) {
  // Integers are shown in plain decimal and doubles through G with 15 significant digits.
  if (const auto* s = std::get_if<std::u16string>(&Arg.V)) return *s;
  if (const auto* i = std::get_if<int64_t>(&Arg.V)) return Widen(std::to_string(*i));
  return Widen(FloatText(std::get<double>(Arg.V), 'G', -1));
}

// Each tab becomes one space, so the length and any position into the text stay the same.
std::u16string ReplaceTabs(std::u16string Text) {
  std::replace(Text.begin(), Text.end(), u'\t', u' ');
  return Text;
}

uint16_t Saturate16(int32_t Value) {
  // Example: -4 becomes 0 and 70000 becomes 65535.
  return static_cast<uint16_t>(std::clamp<int32_t>(Value, 0, UINT16_MAX));
}

// Fills the reason's format. False when the format does not fit the arguments.
bool TryFormatReason(int Reason, const TdbFmtArgs& Args, std::u16string& Text) {
  // An empty format, which EngineMessage returns for a reason outside its table, takes the
  // fallback below. Example: reason 500 with arguments "abc" and 7 gives "Engine error 500: abc,
  // 7".
  const std::u16string fmt = EngineMessage(Reason);
  if (fmt.empty()) {
    // Never leave a failure without words: name the reason and its arguments.
    Text = u"Engine error " + Widen(std::to_string(Reason));
    for (std::size_t i = 0; i < Args.size(); ++i)
      Text += (i == 0 ? u": " : u", ") + ArgText(Args[i]);
    return true;
  }
  try {
    Text = TdbFormat(fmt, Args);
    return true;
  } catch (const ETdbFormatError&) {
    // On a mismatch the unfilled format is returned together with false, so the caller can mark
    // the text.
    Text = fmt;
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Formatting

std::u16string TdbFormat(std::u16string_view Fmt, const TdbFmtArgs& Args) {
  // Placeholders take the form %[index:][-][width][.precision]type, with type S, D, U, X, F, E, G
  // or N in either case. Any mismatch throws ETdbFormatError through FormatFault.
  std::u16string out;
  out.reserve(Fmt.size() + 16);
  std::size_t next = 0;  // next argument
  std::size_t i = 0;
  const std::size_t n = Fmt.size();

  // Stops at the first non-digit and returns 0 when there is none; values above 100000 are faults,
  // which also keeps v from overflowing.
  auto readNumber = [&](std::size_t& pos) -> int64_t {
    int64_t v = 0;
    while (pos < n && Fmt[pos] >= u'0' && Fmt[pos] <= u'9') {
      v = v * 10 + (Fmt[pos] - u'0');
      if (v > 100000) FormatFault(Fmt, "number too large");
      ++pos;
    }
    return v;
  };
  // Arguments are used in order from next, and an index placeholder resets next, so later
  // placeholders carry on from that point.
  auto takeArg = [&]() -> const TdbFmtArg& {
    if (next >= Args.size()) FormatFault(Fmt, "missing argument");
    return Args[next++];
  };
  auto takeStar = [&]() -> int64_t {
    const auto* v = std::get_if<int64_t>(&takeArg().V);
    if (v == nullptr) FormatFault(Fmt, "* needs an integer");
    // Values from "*" are held to the same bound of 100000 as written numbers.
    return std::clamp<int64_t>(*v, -100000, 100000);
  };

  while (i < n) {
    const char16_t c = Fmt[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= n) FormatFault(Fmt, "placeholder without type");
    // "%%" writes one percent sign and uses no argument.
    if (Fmt[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    // Optional argument index: digits or "*" followed by ":".
    {
      // Without a following ":", p is dropped and i is not moved, so the same digits are read
      // again as the width. Example: "%3:d" picks argument 3, while "%3d" means width 3. An index
      // from "*:" below 0 becomes 0.
      std::size_t p = i;
      if (p < n && Fmt[p] == u'*') {
        ++p;
        if (p < n && Fmt[p] == u':') {
          next = static_cast<std::size_t>(std::max<int64_t>(0, takeStar()));
          i = p + 1;
        }
      } else {
        const int64_t idx = readNumber(p);
        if (p > i && p < n && Fmt[p] == u':') {
          next = static_cast<std::size_t>(idx);
          i = p + 1;
        }
      }
    }
    bool left = false;
    if (i < n && Fmt[i] == u'-') {
      left = true;
      ++i;
    }
    int64_t width = 0;
    if (i < n && Fmt[i] == u'*') {
      width = takeStar();
      ++i;
    } else {
      width = readNumber(i);
    }
    // A negative width, possible only through "*", means left-justify.
    if (width < 0) {
      left = true;
      width = -width;
    }
    // -1 means no precision was given; "%.d" gives 0.
    int64_t prec = -1;
    if (i < n && Fmt[i] == u'.') {
      ++i;
      if (i < n && Fmt[i] == u'*') {
        prec = takeStar();
        ++i;
      } else {
        prec = readNumber(i);
      }
    }
    if (i >= n) FormatFault(Fmt, "placeholder without type");
    char16_t type = Fmt[i++];
    if (type >= u'a' && type <= u'z') type = static_cast<char16_t>(type - u'a' + u'A');

    const TdbFmtArg& arg = takeArg();
    std::u16string piece;
    switch (type) {
      case u'S': {
        const auto* s = std::get_if<std::u16string>(&arg.V);
        if (s == nullptr) FormatFault(Fmt, "%s needs a text");
        // For S the precision cuts the text to that many UTF-16 units.
        piece = (prec >= 0 && static_cast<std::size_t>(prec) < s->size())
                    ? s->substr(0, static_cast<std::size_t>(prec))
                    : *s;
        break;
      }
      case u'D':
      case u'U':
      case u'X': {
        const auto* v = std::get_if<int64_t>(&arg.V);
        if (v == nullptr) FormatFault(Fmt, "integer placeholder needs an integer");
        bool neg = false;
        uint64_t mag = 0;
        if (type == u'D') {
          neg = *v < 0;
          // Negating in unsigned arithmetic keeps INT64_MIN valid, with magnitude
          // 9223372036854775808.
          mag = neg ? 0 - static_cast<uint64_t>(*v) : static_cast<uint64_t>(*v);
        } else {
          mag = AsUnsigned(*v);
        }
        std::string digits = Digits(mag, type == u'X' ? 16 : 10);
        // The precision is a minimum count of digits, zero-padded after the sign. Example: "%.5d"
        // with -42 gives "-00042".
        if (prec > 0 && digits.size() < static_cast<std::size_t>(prec))
          digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
        piece = Widen((neg ? "-" : "") + digits);
        break;
      }
      case u'F':
      case u'E':
      case u'G':
      case u'N': {
        const auto* d = std::get_if<double>(&arg.V);
        if (d == nullptr) FormatFault(Fmt, "floating-point placeholder needs a number");
        piece = Widen(FloatText(*d, static_cast<char>(type), static_cast<int>(prec)));
        break;
      }
      default:
        FormatFault(Fmt, "unknown placeholder type");
    }
    // Width only pads with spaces and never cuts. Example: "%-6s" with "ab" gives "ab" followed by
    // four spaces.
    if (static_cast<int64_t>(piece.size()) < width) {
      const std::u16string pad(static_cast<std::size_t>(width) - piece.size(), u' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}

std::u16string EngineMessage(int Reason) {
  // The table is indexed by the reason itself, and reasons outside 1..kEngineMessageCount give an
  // empty text.
  if (Reason < 1 || Reason > kEngineMessageCount) return {};
  return std::u16string(EngineMessages[static_cast<std::size_t>(Reason)]);
}

std::u16string TdbErrorText(int16_t TdbError) {
  // An unknown code falls back to the text of the first row.
  for (const TEngErrorMsg& row : EngErrorMsgs)
    if (row.Error == TdbError) return std::u16string(row.Msg);
  return std::u16string(EngErrorMsgs[0].Msg);
}

const std::u16string_view kTdbSilentMessage =
    u"Non-critical internal Tdb exception (it is only seen while running under a debugger and "
    u"may be ignored there)";

std::u16string FormatEngineMessage(int Reason, const TdbFmtArgs& Args) {
  // The silent reason gets its fixed text without any formatting.
  if (Reason == kTdbSilentReason) return std::u16string(kTdbSilentMessage);
  std::u16string text;
  // The result is ignored: on a mismatch the raw format becomes the message, without a marker.
  TryFormatReason(Reason, Args, text);
  return text;
}

// ---------------------------------------------------------------------------
// Exceptions

Exception::Exception(std::u16string Message)
    : FMessage(std::move(Message)), FMessageUtf8(Narrow(FMessage)) {}

// The description is passed on as the single format argument.
ETdbEngine::ETdbEngine(int16_t Reason, const std::u16string& Description)
    : ETdbEngine(Reason, TdbFmtArgs{Description}) {}

ETdbEngine::ETdbEngine(int16_t Reason, const TdbFmtArgs& Args)
    : Exception(FormatEngineMessage(Reason, Args)), FCode(Reason) {}

// The RawMessage tag picks the constructor that uses the message as given, with no formatting.
ETdbEngine::ETdbEngine(RawMessage, int16_t Reason, std::u16string Message)
    : Exception(std::move(Message)), FCode(Reason) {}

ETdbEngine ETdbEngine::WithMessage(int16_t Reason, std::u16string Message) {
  return ETdbEngine(RawMessage{}, Reason, std::move(Message));
}

ETdbCompilerError::ETdbCompilerError(int16_t Reason, std::u16string UnitName, std::u16string Line,
                                     int32_t LineNo, int32_t CharNo, const TdbFmtArgs& Args)
    : ETdbEngine(Reason, Args),
      FErrorUnitName(std::move(UnitName)),
      FErrorLine(std::move(Line)),
      FErrorLineNo(LineNo),
      FErrorCharNo(CharNo) {}

namespace {
// On a mismatch the caller's format itself becomes the text, so raising an error never fails on
// its own message.
std::u16string FormatOrRaw(std::u16string_view Fmt, const TdbFmtArgs& Args) {
  try {
    return TdbFormat(Fmt, Args);
  } catch (const ETdbFormatError&) {
    return std::u16string(Fmt);
  }
}
}  // namespace

EdwCompoundFileError EdwCompoundFileError::CreateTdbFmt(int16_t Code, std::u16string_view Fmt,
                                                        const TdbFmtArgs& Args) {
  return EdwCompoundFileError(Code, FormatOrRaw(Fmt, Args));
}

ETdbError ETdbError::CreateFmt(int16_t TdbError, int16_t Reason, std::u16string_view Fmt,
                               const TdbFmtArgs& Args) {
  return ETdbError(TdbError, Reason, FormatOrRaw(Fmt, Args));
}

// ---------------------------------------------------------------------------
// Internal checks

int16_t CheckTdb(int16_t Result, const TdbFmtArgs& Args) {
  // A negative result is a negated reason. Example: -19 throws ETdbEngine with reason 19, while
  // results of zero and above are returned.
  if (Result < 0) throw ETdbEngine(static_cast<int16_t>(-Result), Args);
  return Result;
}

int16_t CheckTdbSilent(int16_t Result) {
  if (Result < 0) throw ETdbEngine(kTdbSilentReason);
  return Result;
}

// ---------------------------------------------------------------------------
// Last-error record

int16_t TTdbLastErrorRecord::StoreLastError(int16_t Reason, const std::u16string& Text) {
  // A silent reason leaves the record as it was and returns the earlier code negated. Example:
  // with 19 stored it returns -19, and with nothing stored it returns 0.
  if (Reason == kTdbSilentReason) return static_cast<int16_t>(-FLastErrorCode);
  FLastErrorCode = Reason;
  FLastErrorMsg = Text;
  // "Record not found" is routine while searching; it would flood the log.
  if (Reason != 19 && FLogSink) FLogSink(2, TdbFormat(u"Error %d", {Reason}), Text);
  // The negated reason lets callers return it directly as their result code.
  return static_cast<int16_t>(-Reason);
}

int16_t TTdbLastErrorRecord::SetLastError(int16_t Reason, const TdbFmtArgs& Args) {
  if (Reason == kTdbSilentReason) return StoreLastError(Reason, {});
  std::u16string text;
  // On a mismatch the stored text is the raw format behind this prefix.
  if (!TryFormatReason(Reason, Args, text)) text = u"Invalid error message: " + text;
  return StoreLastError(Reason, text);
}

int16_t TTdbLastErrorRecord::SetLastError(int16_t Reason, const std::u16string& Description) {
  return SetLastError(Reason, TdbFmtArgs{Description});
}

int16_t TTdbLastErrorRecord::SetLastError(const ETdbEngine& E) {
  // Compiler errors also carry a unit, a line and a position, so they go to SetLastCompilerError.
  if (const auto* compiler = dynamic_cast<const ETdbCompilerError*>(&E))
    return SetLastCompilerError(*compiler);
  return StoreLastError(E.FCode, E.Message());
}

int16_t TTdbLastErrorRecord::SetLastError(int16_t Reason, const std::u16string& Expression,
                                          uint16_t Pos, const TdbFmtArgs& Args) {
  // The expression and position are replaced only for a non-silent reason, so a silent one keeps
  // the earlier ones.
  const int16_t result = SetLastError(Reason, Args);
  if (Reason != kTdbSilentReason) {
    FLastErrorLine = ReplaceTabs(Expression);
    FLastErrorPos = Pos;
  }
  return result;
}

int16_t TTdbLastErrorRecord::SetLastCompilerError(const ETdbCompilerError& E) {
  const int16_t result = StoreLastError(E.FCode, E.Message());
  if (E.FCode != kTdbSilentReason) {
    FLastErrorUnitName = E.FErrorUnitName;
    FLastErrorLine = ReplaceTabs(E.FErrorLine);
    FLastErrorLineNo = Saturate16(E.FErrorLineNo);
    FLastErrorPos = Saturate16(E.FErrorCharNo);
  }
  return result;
}

void TTdbLastErrorRecord::ClearLastError() {
  FLastErrorCode = 0;
  FLastErrorMsg.clear();
  FLastErrorLine.clear();
  FLastErrorPos = 0;
}

std::unique_ptr<ETdbEngine> TTdbLastErrorRecord::CreateLastErrorExc() const {
  // A code of zero means nothing is recorded; the caller owns the returned exception.
  if (FLastErrorCode <= 0) return nullptr;
  // The recorded text is already formatted; formatting it into the reason's
  // format again would repeat the format's words around it.
  return std::make_unique<ETdbEngine>(ETdbEngine::WithMessage(FLastErrorCode, FLastErrorMsg));
}

// ---------------------------------------------------------------------------
// Handle-interface readers

void TdbCopyToBuffer(std::u16string_view Text, char16_t* Buffer, uint16_t MaxLen) {
  // The buffer must hold MaxLen + 1 units, because the terminator follows up to MaxLen characters.
  // Example: MaxLen 3 with "abcdef" writes "abc" and a terminator.
  if (Buffer == nullptr) return;
  const std::size_t count = std::min<std::size_t>(Text.size(), MaxLen);
  std::copy_n(Text.data(), count, Buffer);
  Buffer[count] = u'\0';
}

int16_t TdbGetErrorMsg(int16_t TdbError, char16_t* ErrorMsg, uint16_t MaxLen) {
  TdbCopyToBuffer(TdbErrorText(TdbError), ErrorMsg, MaxLen);
  // Always returns 0, whatever the code.
  return 0;
}

// ---------------------------------------------------------------------------
// Component routines

namespace {

constexpr uint16_t kComponentTextMax = 255;

// Function-local statics are created on first use, so the mutex and slot exist whenever either is
// called.
std::mutex& LookupLock() {
  static std::mutex m;
  return m;
}
TdbLastErrorLookup& LookupSlot() {
  static TdbLastErrorLookup lookup;
  return lookup;
}

std::optional<TdbSessionLastError> LookupLastError(int16_t SessHdl) {
  // The callback is copied under the lock and called outside it, so it runs without holding the
  // mutex while SetTdbLastErrorLookup can still replace the slot.
  TdbLastErrorLookup lookup;
  {
    std::lock_guard<std::mutex> guard(LookupLock());
    lookup = LookupSlot();
  }
  // With no lookup installed, callers see no last error and build messages from the code text
  // alone.
  if (!lookup) return std::nullopt;
  return lookup(SessHdl);
}

// A text as it arrives through a 255-character interface buffer.
std::u16string Cut(std::u16string_view Text, std::size_t Max = kComponentTextMax) {
  // Example: a 300-character text keeps its first 255 characters.
  return std::u16string(Text.substr(0, std::min(Text.size(), Max)));
}

bool IsSessionlessCode(int16_t Code) {
  // These codes raise EDatabaseError from the code's text alone, without asking the session for
  // its last error.
  switch (Code) {
    case -101:
    case -102:
    case -104:
    case -105:
    case -106:
    case -107:
    case -108:
    case -203:
      return true;
    default:
      return false;
  }
}

}  // namespace

void SetTdbLastErrorLookup(TdbLastErrorLookup Lookup) {
  std::lock_guard<std::mutex> guard(LookupLock());
  LookupSlot() = std::move(Lookup);
}

void RaiseTdbError(int16_t SessHdl, const std::u16string& Context, int16_t TdbError) {
  const std::u16string codeText = Cut(TdbErrorText(TdbError));
  if (IsSessionlessCode(TdbError)) throw EDatabaseError(Context + u": " + codeText);

  int16_t errCode = 0;
  std::u16string reasonText;
  if (const auto last = LookupLastError(SessHdl)) {
    // The stored reason is positive, so it is negated to match the handle codes. Example: reason
    // 19 gives -19.
    errCode = static_cast<int16_t>(-last->Reason);
    reasonText = Cut(last->Msg);
  }
  // Code -100 shows only the reason text, while any other code shows both. Example: context
  // "Open", code text "X" and reason "Y" give "Open: X. Y".
  if (errCode != 0 && TdbError != -100)
    throw ETdbError(TdbError, errCode, Context + u": " + codeText + u". " + reasonText);
  if (errCode != 0) throw ETdbError(TdbError, errCode, Context + u": " + reasonText);
  // -100 without a recorded reason still names the code, so the message is never bare.
  throw ETdbError(TdbError, 0, Context + u": " + codeText);
}

void RaiseTdbErrorFmt(int16_t SessHdl, std::u16string_view ContextFmt, const TdbFmtArgs& Args,
                      int16_t TdbError) {
  // A context format that does not fit its arguments is used as written.
  RaiseTdbError(SessHdl, FormatOrRaw(ContextFmt, Args), TdbError);
}

void CheckTdbError(int16_t TdbError, int16_t SessHdl, std::u16string_view ContextFmt,
                   const TdbFmtArgs& Args) {
  // Only negative codes raise; zero and positive ones return quietly.
  if (TdbError < 0) RaiseTdbErrorFmt(SessHdl, ContextFmt, Args, TdbError);
}

void RaiseTdbExpressionError(int16_t SessHdl, const std::u16string& Expression, int16_t TdbError) {
  const std::u16string codeText = Cut(TdbErrorText(TdbError));
  int16_t errCode = 0;
  std::u16string reasonText;
  std::u16string line;
  if (const auto last = LookupLastError(SessHdl)) {
    errCode = static_cast<int16_t>(-last->Reason);
    reasonText = Cut(last->Msg);
    // The line stops just after the error position.
    line = Cut(last->Line, std::min<std::size_t>(kComponentTextMax, std::size_t{last->Pos} + 1));
  }
  // The parts are joined by CRLF and are also passed separately to the exception, so handlers do
  // not need to split the message.
  std::u16string message =
      codeText + u"\r\n" + Expression + u"\r\nHinter\r\n" + line + u"\r\n" + reasonText;
  throw ETdbExpressionError(TdbError, errCode, std::move(message), Expression, std::move(line),
                            std::move(reasonText));
}

}  // namespace tdb
