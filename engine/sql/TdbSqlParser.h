#pragma once
// The reader of the engine's SQL dialect: a scanner with a recursive-descent
// reader on top, one token of look-ahead and one saved scanner state for a
// step of backtracking. It builds the trees of TdbExpression.h.
//
// This reader covers search conditions and value expressions: columns,
// literals, parameters, arithmetic, parentheses, calls of the standard
// functions (with the forms of CAST, CURRENTRECORDID, EXTRACT, SUBSTRING
// and TRIM) and CASE. CONTAINS, EXISTS and sub-queries belong to the
// statement layer and are refused as unexpected tokens.
//
// Errors: ESqlParser (reasons 25, 41, 45, 46, 50, 158), ETdbSqlUnexpectedToken
// (reason 56) and EParserError (a CURRENTRECORDID argument that is no name),
// all carrying the row and column of the token where they were found and
// the text of its line. A parser and the trees it returns belong to one
// thread.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/TdbExpression.h"
#include "engine/storage/TdbCommon.h"

namespace tdb {

class TTdbDataFunc;

enum TSqlTokenType {
  sqltAction,
  sqltAdd,
  sqltAll,
  sqltAlter,
  sqltAnd,
  sqltAny,
  sqltAs,
  sqltAsc,
  sqltAsterisk,
  sqltAt,
  sqltBetween,
  sqltBoth,
  sqltBy,
  sqltCascade,
  sqltCase,
  sqltCheck,
  sqltCollate,
  sqltColumn,
  sqltComma,
  sqltConstraint,
  sqltContains,
  sqltContaining,
  sqltCorresponding,
  sqltCreate,
  sqltCross,
  sqltDat,
  sqltDataType,
  sqltDefault,
  sqltDelete,
  sqltDesc,
  sqltDictionary,
  sqltDistinct,
  sqltDiv,
  sqltDivisor,
  sqltDot,
  sqltDrop,
  sqltElse,
  sqltEncryption,
  sqltEnd,
  sqltEndOfStatement,
  sqltEqual,
  sqltEqualOrGreater,
  sqltEqualOrLess,
  sqltEscape,
  sqltExcept,
  sqltExclamationMark,
  sqltExists,
  sqltFalse,
  sqltFor,
  sqltForeign,
  sqltFrom,
  sqltFull,
  sqltFulltextIndex,
  sqltGroup,
  sqltGreater,
  sqltHas,
  sqltHaving,
  sqltIdentifier,
  sqltIn,
  sqltIndex,
  sqltInner,
  sqltInsert,
  sqltIntersect,
  sqltInto,
  sqltIs,
  sqltJoin,
  sqltKey,
  sqltLeading,
  sqltLeftParenthesis,
  sqltLeft,
  sqltLess,
  sqltLevel,
  sqltLike,
  sqltMinus,
  sqltMod,
  sqltModify,
  sqltNo,
  sqltNot,
  sqltNotEqual,
  sqltNull,
  sqltNumber,
  sqltOn,
  sqltOr,
  sqltOrder,
  sqltOuter,
  sqltParameter,
  sqltPassword,
  sqltPipe,
  sqltPlus,
  sqltPrecision,
  sqltPrimary,
  sqltReference,
  sqltReferences,
  sqltRename,
  sqltRight,
  sqltRightParenthesis,
  sqltSelect,
  sqltSemicolon,
  sqltSet,
  sqltSome,
  sqltString,
  sqltTable,
  sqltThen,
  sqltTo,
  sqltTop,
  sqltTrailing,
  sqltTrue,
  sqltUnion,
  sqltUnique,
  sqltUpdate,
  sqltValues,
  sqltWhen,
  sqltWhere
};

// A parse error: the reason's message with one text argument, and where.
class ESqlParser : public ETdbCompilerError {
 public:
  std::u16string FDesc;
  ESqlParser(int16_t Reason, const std::u16string& Desc, const std::u16string& Line, int32_t Row,
             int32_t Column);

 protected:
  ESqlParser(int16_t Reason, const TdbFmtArgs& Args, const std::u16string& Line, int32_t Row,
             int32_t Column);
};

// Reason 56: the expected token's display name and the text found.
class ETdbSqlUnexpectedToken : public ESqlParser {
 public:
  std::u16string FTokenFound;
  ETdbSqlUnexpectedToken(const std::u16string& Expected, const std::u16string& Found,
                         const std::u16string& Line, int32_t Row, int32_t Column);
};

// A text the reader cannot take, reported as it stands (reason 135).
class EParserError : public ESqlParser {
 public:
  EParserError(const std::u16string& Text, const std::u16string& Line, int32_t Row, int32_t Column);
};

class TSqlParser {
 public:
  bool FIsOdbcCompatible = false;     // "?" is a parameter, ":" refused
  bool FAllowLocalFormats = false;    // numbers may use the platform's decimal separator
  char16_t FDecimalSeparator = u',';  // the platform's, where local formats are allowed
  std::u16string FStatementText;

  // Position 1, first token read.
  void InitParsing();
  // InitParsing, then one search condition; the text after it is not read.
  std::unique_ptr<TTdbSearchCondition> ParseCondition();
  // One value expression from the current token.
  std::unique_ptr<TTdbExpression> ParseExpression();
  // The current token must be the end of the text.
  void ParseEnd();
  // Position 1, first token read, then one factor.
  std::unique_ptr<TTdbFactor> ParseParameter();

  // Where the current token is: 1-based line and column, and its line.
  int32_t LastTokenRow() const;
  int32_t LastTokenColumn() const;
  std::u16string CurrentStatementLine() const;
  TSqlTokenType LastTokenType() const { return FLastTokenType; }
  const std::u16string& LastTokenString() const { return FLastTokenString; }

  // Reads the next token into the current one.
  void NextToken();
  // The display name of a token in error messages.
  static std::u16string TokenDisplayName(TSqlTokenType T);

 private:
  std::unique_ptr<TTdbSearchCondition> ReadSearchCondition();
  std::unique_ptr<TTdbBooleanTerm> ReadBooleanTerm();
  std::unique_ptr<TTdbBooleanFactor> ReadBooleanFactor();
  void ReadPredicate(TTdbBooleanFactor& F);
  std::unique_ptr<TTdbTerm> ReadTerm();
  std::unique_ptr<TTdbFactor> ReadFactor();
  std::unique_ptr<TTdbSimpleFactor> ReadNumber();
  std::unique_ptr<TTdbFactor> ReadCase(TSqlFactorSign Sign);
  std::unique_ptr<TTdbFunction> ReadStdFunction(const TSqlFunctionRow& Row);
  std::unique_ptr<TTdbFunction> ReadPlFunction(const TTdbDataFunc& DataFunc);
  void ReadDataType(TTdbSqlColumnDefinition& Def);
  int32_t ReadInteger();
  void ReadNumberToken();
  void ReadQuoted(char16_t Close, TSqlTokenType Type, bool Doubling);
  void Expect(TSqlTokenType T);
  [[noreturn]] void Unexpected(TSqlTokenType Expected) const;
  [[noreturn]] void Fail(int16_t Reason, const std::u16string& Desc) const;
  [[noreturn]] void FailAt(int16_t Reason, const std::u16string& Desc, int32_t Pos) const;
  void Save();
  void Restore();
  char16_t Char(int32_t Pos) const;  // 1-based; 0 past the end

  int32_t FParameterCount = 0;
  int32_t FStatementPos = 1;
  std::u16string FLastTokenString;
  int32_t FLastTokenPos = 1;
  TSqlTokenType FLastTokenType = sqltEndOfStatement;
  int32_t FSavedStatementPos = 1;
  TSqlTokenType FSavedLastTokenType = sqltEndOfStatement;
  std::u16string FSavedLastTokenString;
  int32_t FSavedLastTokenPos = 1;
  int32_t FDepth = 0;       // nesting, bounded so that deep input cannot exhaust the stack
  int64_t FTokenReads = 0;  // tokens read since InitParsing, bounded
  int32_t FBacktracks = 0;  // parenthesised conditions read again as expressions, bounded
};

}  // namespace tdb
