#pragma once
// The engine's error model: message formatting, the exception classes every
// layer raises, the per-session last-error record and the routines that turn
// a failed interface call into the exception an application sees.
//
// Two numbering schemes meet here. A reason (1..191, see EngineMessage) is the
// engine's own error number; engine routines return 0 or minus a reason. A
// TdbError code (see TdbErrorText) is what the handle interface returns. They
// are separate spaces: reason 38 and TdbError -38 are unrelated.
//
// Thread safety: the message tables are immutable and may be read from any
// thread. A TTdbLastErrorRecord belongs to one session and takes no lock. The
// last-error lookup used by the component routines is registered process-wide
// behind its own lock.
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tdb {

// ---------------------------------------------------------------------------
// Formatting

// One argument of TdbFormat: an integer, a text or a floating-point number.
struct TdbFmtArg {
  std::variant<int64_t, std::u16string, double> V;

  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char16_t> &&
           !std::is_same_v<T, char>) TdbFmtArg(T Value)
      : V(static_cast<int64_t>(Value)) {}
  TdbFmtArg(double Value) : V(Value) {}
  TdbFmtArg(char16_t Value) : V(std::u16string(1, Value)) {}  // a one-character text
  // Ambiguous as arguments: say the number or the text explicitly.
  TdbFmtArg(bool) = delete;
  TdbFmtArg(char) = delete;
  TdbFmtArg(std::u16string Value) : V(std::move(Value)) {}
  TdbFmtArg(std::u16string_view Value) : V(std::u16string(Value)) {}
  TdbFmtArg(const char16_t* Value) : V(std::u16string(Value ? Value : u"")) {}
};
using TdbFmtArgs = std::vector<TdbFmtArg>;

// Raised by TdbFormat when the format cannot be filled with the arguments.
class ETdbFormatError;

// Fills Fmt with Args. A placeholder is
//   % [index ":"] ["-"] [width] ["." precision] type
// with width and precision either digits or "*" (taken from the next integer
// argument), and type one of
//   s  text (precision = maximum characters)
//   d  signed integer (precision = minimum digits, zero-padded after the sign)
//   u  unsigned integer; x hexadecimal in upper case (precision as for d)
//   f, e, g, n  floating-point number (precision as in the C library; f, n
//               default to 2 decimals, n groups thousands with ",")
// "%%" is a percent sign. Width pads with blanks on the left, or on the right
// after "-". An index selects the argument and later placeholders continue
// after it.
// Throws ETdbFormatError when an argument is missing, is of the wrong kind for
// its placeholder, or the placeholder is malformed. Arguments left over are
// ignored, so a description passed to a format without a placeholder is
// dropped quietly.
std::u16string TdbFormat(std::u16string_view Fmt, const TdbFmtArgs& Args);

// The format text of an engine reason 1..191; empty for reasons without a text
// and for every reason outside 1..191.
std::u16string EngineMessage(int Reason);

// The text of a TdbError code; "Unknown error" for codes without one.
std::u16string TdbErrorText(int16_t TdbError);

// Reason that means "already recorded, only unwind".
constexpr int16_t kTdbSilentReason = 9999;

// The message of an engine exception with the silent reason.
extern const std::u16string_view kTdbSilentMessage;

// EngineMessage(Reason) filled with Args. When the format cannot be filled,
// the unformatted format. A reason without a text yields "Engine error <n>"
// followed by the arguments, so a failure never carries an empty message.
std::u16string FormatEngineMessage(int Reason, const TdbFmtArgs& Args);

// ---------------------------------------------------------------------------
// Exception classes

// Root of the engine's exceptions: a UTF-16 message, also readable as UTF-8
// through what().
class Exception : public std::exception {
 public:
  explicit Exception(std::u16string Message);
  const std::u16string& Message() const { return FMessage; }
  const char* what() const noexcept override { return FMessageUtf8.c_str(); }

 private:
  std::u16string FMessage;
  std::string FMessageUtf8;
};

class ETdbFormatError : public Exception {
 public:
  using Exception::Exception;
};

// An engine failure with its reason (1..191, or kTdbSilentReason).
class ETdbEngine : public Exception {
 public:
  int16_t FCode;

  // Message: the reason's format filled with Description as the one argument.
  ETdbEngine(int16_t Reason, const std::u16string& Description);
  ETdbEngine(int16_t Reason, const char16_t* Description)
      : ETdbEngine(Reason, std::u16string(Description ? Description : u"")) {}
  ETdbEngine(int16_t Reason, std::u16string_view Description)
      : ETdbEngine(Reason, std::u16string(Description)) {}
  // Message: the reason's format filled with Args (see FormatEngineMessage).
  ETdbEngine(int16_t Reason, const TdbFmtArgs& Args = {});
  ETdbEngine(int16_t Reason, std::initializer_list<TdbFmtArg> Args)
      : ETdbEngine(Reason, TdbFmtArgs(Args)) {}

  // An engine exception whose message is Message as it stands (used to raise
  // a recorded error again without formatting it a second time).
  static ETdbEngine WithMessage(int16_t Reason, std::u16string Message);

 protected:
  struct RawMessage {};
  ETdbEngine(RawMessage, int16_t Reason, std::u16string Message);
};

// A compile error of the expression, procedural or SQL compilers: the engine
// failure plus where in which source it happened.
class ETdbCompilerError : public ETdbEngine {
 public:
  std::u16string FErrorUnitName;
  std::u16string FErrorLine;  // the source line
  int32_t FErrorLineNo;
  int32_t FErrorCharNo;  // 1-based column

  ETdbCompilerError(int16_t Reason, std::u16string UnitName, std::u16string Line, int32_t LineNo,
                    int32_t CharNo, const TdbFmtArgs& Args = {});
};

// Page manager failures.
class ETdbPageManager : public Exception {
 public:
  using Exception::Exception;
};
class ETdbPMStorageNotFound : public ETdbPageManager {
 public:
  using ETdbPageManager::ETdbPageManager;
};
class ETdbPMStorageAccessDenied : public ETdbPageManager {
 public:
  using ETdbPageManager::ETdbPageManager;
};

// Input/output failure with the platform's error number.
class EInOutError : public Exception {
 public:
  int32_t FErrorCode = 0;
  explicit EInOutError(std::u16string Message, int32_t ErrorCode = 0)
      : Exception(std::move(Message)), FErrorCode(ErrorCode) {}
};

// Stream failures: the general open and create errors and their kinds.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
class EdwFileNotFoundError : public EFOpenError {
 public:
  using EFOpenError::EFOpenError;
};
class EdwFileAlreadyExistsError : public EFCreateError {
 public:
  using EFCreateError::EFCreateError;
};

// Structural failure of the single-file container.
class EdwCompoundFileError : public Exception {
 public:
  int16_t FCode;
  EdwCompoundFileError(int16_t Code, std::u16string Message)
      : Exception(std::move(Message)), FCode(Code) {}
  // Message: Fmt filled with Args; the unformatted Fmt when that fails.
  static EdwCompoundFileError CreateTdbFmt(int16_t Code, std::u16string_view Fmt,
                                           const TdbFmtArgs& Args);
};

// The database error class of the dataset components.
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// A failed interface call as the components report it: the call's TdbError
// code and the negated reason of the session's last error (0 when none).
class ETdbError : public EDatabaseError {
 public:
  int16_t FTdbError;
  int16_t FReason;

  ETdbError(int16_t TdbError, int16_t Reason, std::u16string Message)
      : EDatabaseError(std::move(Message)), FTdbError(TdbError), FReason(Reason) {}
  static ETdbError Create(int16_t TdbError, int16_t Reason, std::u16string Message) {
    return ETdbError(TdbError, Reason, std::move(Message));
  }
  // Message: Fmt filled with Args; the unformatted Fmt when that fails.
  static ETdbError CreateFmt(int16_t TdbError, int16_t Reason, std::u16string_view Fmt,
                             const TdbFmtArgs& Args);
  int16_t TdbError() const { return FTdbError; }
  int16_t Reason() const { return FReason; }
};

class ETdbExpressionError : public ETdbError {
 public:
  std::u16string FExpression;
  std::u16string FErrorLine;
  std::u16string FErrorReason;

  ETdbExpressionError(int16_t TdbError, int16_t Reason, std::u16string Message,
                      std::u16string Expression, std::u16string ErrorLine,
                      std::u16string ErrorReason)
      : ETdbError(TdbError, Reason, std::move(Message)),
        FExpression(std::move(Expression)),
        FErrorLine(std::move(ErrorLine)),
        FErrorReason(std::move(ErrorReason)) {}
};

// An SQL error raised by the query component, with where it was found.
class ETdbSqlError : public EDatabaseError {
 public:
  int16_t FTdbError;
  int16_t FReason;
  int32_t FErrorRow;
  int32_t FErrorCol;

  ETdbSqlError(int16_t TdbError, int16_t Reason, int32_t ErrorRow, int32_t ErrorCol,
               std::u16string Message)
      : EDatabaseError(std::move(Message)),
        FTdbError(TdbError),
        FReason(Reason),
        FErrorRow(ErrorRow),
        FErrorCol(ErrorCol) {}
};

// ---------------------------------------------------------------------------
// Internal checks

// Returns Result when it is 0 or positive; throws ETdbEngine(-Result, Args).
int16_t CheckTdb(int16_t Result, const TdbFmtArgs& Args = {});
inline int16_t CheckTdb(int16_t Result, std::initializer_list<TdbFmtArg> Args) {
  return CheckTdb(Result, TdbFmtArgs(Args));
}
// Returns Result when it is 0 or positive; throws ETdbEngine(kTdbSilentReason).
int16_t CheckTdbSilent(int16_t Result);

// ---------------------------------------------------------------------------
// The last-error record of a session

// Receives the log entry of a recorded error: level, subsystem column
// ("Error <reason>") and message column.
using TdbErrorLogSink =
    std::function<void(int Level, const std::u16string& Subsystem, const std::u16string& Msg)>;

// The reason and text of the last failure a session recorded. Every recording
// replaces it; a successful operation leaves it in place. Only ClearLastError
// empties it. Every Set* returns minus the reason recorded afterwards.
class TTdbLastErrorRecord {
 public:
  int16_t FLastErrorCode = 0;  // reason, 0 for none
  std::u16string FLastErrorMsg;
  std::u16string FLastErrorUnitName;  // unit of the last compile error
  std::u16string FLastErrorLine;      // expression or source line, tabs as blanks
  uint16_t FLastErrorLineNo = 0;
  uint16_t FLastErrorPos = 0;

  // Called for every recording except reason 19 and the silent reason.
  TdbErrorLogSink FLogSink;

  // Records the reason's format filled with Args; when that fails, records
  // "Invalid error message: " plus the format. The silent reason records nothing.
  int16_t SetLastError(int16_t Reason, const TdbFmtArgs& Args);
  int16_t SetLastError(int16_t Reason, std::initializer_list<TdbFmtArg> Args) {
    return SetLastError(Reason, TdbFmtArgs(Args));
  }
  // As above with Description as the one argument.
  int16_t SetLastError(int16_t Reason, const std::u16string& Description);
  int16_t SetLastError(int16_t Reason, const char16_t* Description) {
    return SetLastError(Reason, std::u16string(Description ? Description : u""));
  }
  int16_t SetLastError(int16_t Reason, std::u16string_view Description) {
    return SetLastError(Reason, std::u16string(Description));
  }
  // A compile error goes to SetLastCompilerError; any other engine exception
  // records its reason and message unchanged (the silent reason records nothing).
  int16_t SetLastError(const ETdbEngine& E);
  // As SetLastError(Reason, Args), then remembers the expression (tabs as
  // blanks) and the position within it.
  int16_t SetLastError(int16_t Reason, const std::u16string& Expression, uint16_t Pos,
                       const TdbFmtArgs& Args);
  // Records reason and message, then unit, line (tabs as blanks), line number
  // and column; numbers beyond 65535 are held at 65535.
  int16_t SetLastCompilerError(const ETdbCompilerError& E);
  // Empties reason, message, line and position; unit and line number stay.
  void ClearLastError();
  // A new engine exception with the recorded reason and message; null when no
  // reason is recorded.
  std::unique_ptr<ETdbEngine> CreateLastErrorExc() const;
  // Records Reason with Text as it stands (see SetLastError for the rules).
  int16_t StoreLastError(int16_t Reason, const std::u16string& Text);
};

// ---------------------------------------------------------------------------
// Reading the error state through the handle interface

// Copies at most MaxLen characters of Text into Buffer and a terminating zero
// (Buffer holds MaxLen + 1 characters). A null Buffer receives nothing.
void TdbCopyToBuffer(std::u16string_view Text, char16_t* Buffer, uint16_t MaxLen);

// Writes the text of a TdbError code ("Unknown error" for codes without one)
// with the TdbCopyToBuffer rule. Returns 0.
int16_t TdbGetErrorMsg(int16_t TdbError, char16_t* ErrorMsg, uint16_t MaxLen);

// ---------------------------------------------------------------------------
// Component routines

// A session's last error as the component routines read it.
struct TdbSessionLastError {
  int16_t Reason = 0;  // positive reason, 0 for none
  std::u16string Msg;
  std::u16string Line;  // FLastErrorLine
  uint16_t Pos = 0;     // FLastErrorPos
};
// Looks up a session's last error; nullopt when the handle names no session.
using TdbLastErrorLookup = std::function<std::optional<TdbSessionLastError>(int16_t SessHdl)>;

// Registers the process-wide lookup the component routines ask (the session
// table registers it). With none registered no session has a last error.
void SetTdbLastErrorLookup(TdbLastErrorLookup Lookup);

// Raises for a failed interface call, never returns:
// - for the handle, engine-failure and server codes (-101, -102, -104..-108,
//   -203) an EDatabaseError "<context>: <code text>", without asking the session;
// - with a recorded reason, ETdbError(code, -reason) with
//   "<context>: <code text>. <reason text>" (for -100 "<context>: <reason text>");
// - without one, ETdbError(code, 0) with "<context>: <code text>".
[[noreturn]] void RaiseTdbError(int16_t SessHdl, const std::u16string& Context, int16_t TdbError);
// Fills the context format first (the unformatted format when that fails).
[[noreturn]] void RaiseTdbErrorFmt(int16_t SessHdl, std::u16string_view ContextFmt,
                                   const TdbFmtArgs& Args, int16_t TdbError);
// RaiseTdbErrorFmt when TdbError is negative; nothing otherwise.
void CheckTdbError(int16_t TdbError, int16_t SessHdl, std::u16string_view ContextFmt,
                   const TdbFmtArgs& Args = {});
// Raises ETdbExpressionError with the code text, the expression, the error line
// cut after the error position (at most 255 characters) and the reason text.
[[noreturn]] void RaiseTdbExpressionError(int16_t SessHdl, const std::u16string& Expression,
                                          int16_t TdbError);

}  // namespace tdb
