// The SQL reader: scanner and the rules of conditions and value
// expressions. The contract is in TdbSqlParser.h.
#include "engine/sql/TdbSqlParser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>
#include <string>

#include "engine/sql/TdbDataFuncs.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// One entry of the keyword table; the scanner compares upper-cased words with Word and sets Token
// on a match.
struct Keyword {
  const char16_t* Word;
  TSqlTokenType Token;
};

// Upper-case words; searched in this order.
const Keyword kKeywords[] = {
    {u"ACTION", sqltAction},
    {u"ADD", sqltAdd},
    {u"ALL", sqltAll},
    {u"ALTER", sqltAlter},
    {u"AND", sqltAnd},
    {u"ANY", sqltAny},
    {u"AS", sqltAs},
    {u"ASC", sqltAsc},
    {u"ASCENDING", sqltAsc},
    {u"AT", sqltAt},
    {u"BETWEEN", sqltBetween},
    {u"BOTH", sqltBoth},
    {u"BY", sqltBy},
    {u"CASCADE", sqltCascade},
    {u"CASE", sqltCase},
    {u"CHECK", sqltCheck},
    {u"COLLATE", sqltCollate},
    {u"COLUMN", sqltColumn},
    {u"CONSTRAINT", sqltConstraint},
    {u"CONTAINING", sqltContaining},
    {u"CONTAINS", sqltContains},
    {u"CORRESPONDING", sqltCorresponding},
    {u"CREATE", sqltCreate},
    {u"CROSS", sqltCross},
    {u"DAT", sqltDat},
    {u"DEFAULT", sqltDefault},
    {u"DELETE", sqltDelete},
    {u"DESC", sqltDesc},
    {u"DESCENDING", sqltDesc},
    {u"DICTIONARY", sqltDictionary},
    {u"DIV", sqltDiv},
    {u"DISTINCT", sqltDistinct},
    {u"DROP", sqltDrop},
    {u"ENCRYPTION", sqltEncryption},
    {u"ELSE", sqltElse},
    {u"END", sqltEnd},
    {u"ESCAPE", sqltEscape},
    {u"EXCEPT", sqltExcept},
    {u"EXISTS", sqltExists},
    {u"FALSE", sqltFalse},
    {u"FOR", sqltFor},
    {u"FOREIGN", sqltForeign},
    {u"FROM", sqltFrom},
    {u"FULL", sqltFull},
    {u"FULLTEXTINDEX", sqltFulltextIndex},
    {u"GROUP", sqltGroup},
    {u"HAS", sqltHas},
    {u"HAVING", sqltHaving},
    {u"IN", sqltIn},
    {u"INDEX", sqltIndex},
    {u"INNER", sqltInner},
    {u"INSERT", sqltInsert},
    {u"INTERSECT", sqltIntersect},
    {u"INTO", sqltInto},
    {u"IS", sqltIs},
    {u"JOIN", sqltJoin},
    {u"KEY", sqltKey},
    {u"LEADING", sqltLeading},
    {u"LEFT", sqltLeft},
    {u"LEVEL", sqltLevel},
    {u"LIKE", sqltLike},
    {u"MOD", sqltMod},
    {u"MODIFY", sqltModify},
    {u"NO", sqltNo},
    {u"NOT", sqltNot},
    {u"NULL", sqltNull},
    // The word reads as NULL wherever NULL may stand.
    {u"NUMERIC", sqltNull},
    {u"ON", sqltOn},
    {u"OR", sqltOr},
    {u"ORDER", sqltOrder},
    {u"OUTER", sqltOuter},
    {u"PASSWORD", sqltPassword},
    {u"PRECISION", sqltPrecision},
    {u"PRIMARY", sqltPrimary},
    {u"REFERENCES", sqltReferences},
    {u"RENAME", sqltRename},
    {u"RIGHT", sqltRight},
    {u"SELECT", sqltSelect},
    {u"SET", sqltSet},
    {u"SOME", sqltSome},
    {u"TABLE", sqltTable},
    {u"THEN", sqltThen},
    {u"TO", sqltTo},
    {u"TOP", sqltTop},
    {u"TRAILING", sqltTrailing},
    {u"TRUE", sqltTrue},
    {u"UNION", sqltUnion},
    {u"UNIQUE", sqltUnique},
    {u"UPDATE", sqltUpdate},
    {u"VALUES", sqltValues},
    {u"WHEN", sqltWhen},
    {u"WHERE", sqltWhere},
};

// A word starts with an ASCII letter or one of the six umlauts listed; 'ß' may only follow.
bool IsLetter(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C == u'Ä' || C == u'Ö' ||
         C == u'Ü' || C == u'ä' || C == u'ö' || C == u'ü';
}
bool IsDigit(char16_t C) { return C >= u'0' && C <= u'9'; }
// '-' counts as a word character, so "a-b" scans as one identifier; a subtraction between names
// needs spaces around the minus.
bool IsWordChar(char16_t C) {
  return IsLetter(C) || C == u'ß' || IsDigit(C) || C == u'-' || C == u'_';
}

// Only ASCII letters are upper-cased; umlauts pass through, which keyword matching never needs
// since no keyword holds one.
std::u16string Upper(std::u16string S) {
  for (auto& c : S)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return S;
}

// Deep enough for any hand-written condition, shallow enough for any stack.
constexpr int32_t kMaxDepth = 200;
// Backtracking may read parts of a text again; this bounds the work any text
// can cause, far above what a text that reads once needs.
constexpr int64_t kMaxTokenReads = 1000000;
// Caps how often ReadBooleanFactor may fall back from reading a parenthesis as a condition, since
// each fallback reads text again.
constexpr int32_t kMaxBacktracks = 4000;

}  // namespace

// ---------------------------------------------------------------------------
// Errors

ESqlParser::ESqlParser(int16_t Reason, const std::u16string& Desc, const std::u16string& Line,
                       int32_t Row, int32_t Column)
    : ETdbCompilerError(Reason, u"SQL command", Line, Row, Column, {Desc}), FDesc(Desc) {}

// Takes ready-made format arguments; FDesc stays empty unless a subclass fills it.
ESqlParser::ESqlParser(int16_t Reason, const TdbFmtArgs& Args, const std::u16string& Line,
                       int32_t Row, int32_t Column)
    : ETdbCompilerError(Reason, u"SQL command", Line, Row, Column, Args) {}

// Reason 56 gets both the expected and the found token, and the found one is also kept in
// FTokenFound.
ETdbSqlUnexpectedToken::ETdbSqlUnexpectedToken(const std::u16string& Expected,
                                               const std::u16string& Found,
                                               const std::u16string& Line, int32_t Row,
                                               int32_t Column)
    : ESqlParser(56, TdbFmtArgs{Expected, Found}, Line, Row, Column), FTokenFound(Found) {
  // FDesc holds the expected token's display name.
  FDesc = Expected;
}

// Reason 135 with a free-text description.
EParserError::EParserError(const std::u16string& Text, const std::u16string& Line, int32_t Row,
                           int32_t Column)
    : ESqlParser(135, Text, Line, Row, Column) {}

// Symbol tokens are mapped in the switch; keyword tokens fall through to the table below.
std::u16string TSqlParser::TokenDisplayName(TSqlTokenType T) {
  switch (T) {
    case sqltDataType:
      return u"<data type>";
    case sqltEndOfStatement:
      return u"<end of statement>";
    case sqltIdentifier:
      return u"<identifier>";
    case sqltReference:
      return u"<name of table, index, column etc.>";
    case sqltString:
      return u"<string>";
    case sqltNumber:
      return u"<number>";
    case sqltLeftParenthesis:
      return u"(";
    case sqltRightParenthesis:
      return u")";
    case sqltComma:
      return u",";
    case sqltSemicolon:
      return u";";
    case sqltAsterisk:
      return u"*";
    case sqltDot:
      return u".";
    case sqltEqual:
      return u"=";
    case sqltNotEqual:
      return u"!=";
    case sqltPlus:
      return u"+";
    case sqltMinus:
      return u"-";
    case sqltDivisor:
      return u"/";
    case sqltMod:
      return u"%";
    case sqltExclamationMark:
      return u"!";
    case sqltGreater:
      return u">";
    case sqltEqualOrGreater:
      return u">=";
    case sqltLess:
      return u"<";
    case sqltEqualOrLess:
      return u"<=";
    case sqltPipe:
      return u"|";
    case sqltParameter:
      return u":";
    default:
      break;
  }
  // Returns the first table entry with the token, so sqltAsc shows as "ASC" and sqltNull as
  // "NULL". sqltMod is caught by the switch as "%" first. An unknown token gives an empty text.
  for (const Keyword& k : kKeywords)
    if (k.Token == T) return k.Word;
  return u"";
}

// ---------------------------------------------------------------------------
// Positions

char16_t TSqlParser::Char(int32_t Pos) const {
  // Positions are 1-based; 0 is returned outside the text, which marks the end for the scanner.
  if (Pos < 1 || Pos > static_cast<int32_t>(FStatementText.size())) return 0;
  return FStatementText[static_cast<size_t>(Pos - 1)];
}

// Counts the line feeds before the last token; it scans from the start on each call, which is only
// done when an error is built.
int32_t TSqlParser::LastTokenRow() const {
  int32_t row = 1;
  for (int32_t i = 1; i < FLastTokenPos && i <= static_cast<int32_t>(FStatementText.size()); ++i)
    if (Char(i) == u'\n') ++row;
  return row;
}

// The column restarts at 1 after each line feed.
int32_t TSqlParser::LastTokenColumn() const {
  int32_t col = 1;
  for (int32_t i = 1; i < FLastTokenPos && i <= static_cast<int32_t>(FStatementText.size()); ++i)
    col = Char(i) == u'\n' ? 1 : col + 1;
  return col;
}

// Returns the whole line that holds the last token, without its CR or LF, for the error message.
std::u16string TSqlParser::CurrentStatementLine() const {
  const size_t pos = static_cast<size_t>(std::max(FLastTokenPos - 1, 0));
  // At position 0 there is nothing before the token, and rfind with pos - 1 would wrap.
  const size_t lf = pos == 0 ? std::u16string::npos : FStatementText.rfind(u'\n', pos - 1);
  const size_t start = lf == std::u16string::npos ? 0 : lf + 1;
  size_t end = FStatementText.find_first_of(u"\r\n", start);
  if (end == std::u16string::npos) end = FStatementText.size();
  return FStatementText.substr(start, end - start);
}

// Errors always point at FLastTokenPos.
void TSqlParser::Fail(int16_t Reason, const std::u16string& Desc) const {
  throw ESqlParser(Reason, Desc, CurrentStatementLine(), LastTokenRow(), LastTokenColumn());
}

// A copy with another position places the error at Pos while this parser's state stays untouched.
void TSqlParser::FailAt(int16_t Reason, const std::u16string& Desc, int32_t Pos) const {
  TSqlParser at = *this;
  at.FLastTokenPos = Pos;
  at.Fail(Reason, Desc);
}

// Reports the expected token's display name against the text of the token actually read.
void TSqlParser::Unexpected(TSqlTokenType Expected) const {
  throw ETdbSqlUnexpectedToken(TokenDisplayName(Expected), FLastTokenString, CurrentStatementLine(),
                               LastTokenRow(), LastTokenColumn());
}

// Consumes the token only when it matches; otherwise nothing moves and the error is thrown.
void TSqlParser::Expect(TSqlTokenType T) {
  if (FLastTokenType != T) Unexpected(T);
  NextToken();
}

// There is only one save slot, so a nested Save overwrites it; ReadBooleanFactor copies the slot
// into locals for that reason.
void TSqlParser::Save() {
  FSavedStatementPos = FStatementPos;
  FSavedLastTokenType = FLastTokenType;
  FSavedLastTokenString = FLastTokenString;
  FSavedLastTokenPos = FLastTokenPos;
}

// Puts back exactly the four fields Save stored.
void TSqlParser::Restore() {
  FStatementPos = FSavedStatementPos;
  FLastTokenType = FSavedLastTokenType;
  FLastTokenString = FSavedLastTokenString;
  FLastTokenPos = FSavedLastTokenPos;
}

// ---------------------------------------------------------------------------
// Scanner

void TSqlParser::InitParsing() {
  // Resets the position, the depth and both work budgets, then reads the first token so that
  // FLastTokenType is ready for the readers. FParameterCount is not touched here.
  FStatementPos = 1;
  FDepth = 0;
  FTokenReads = 0;
  FBacktracks = 0;
  NextToken();
}

// Starts one character after the opening quote. With Doubling, two closing characters stand for
// one: 'it''s' reads as it's. Square brackets have no doubling, so the first ']' always closes.
void TSqlParser::ReadQuoted(char16_t Close, TSqlTokenType Type, bool Doubling) {
  std::u16string s;
  int32_t p = FStatementPos + 1;
  for (;;) {
    const char16_t c = Char(p);
    // Running past the end without a closing character reports that character as expected and
    // places the error at the last character of the text.
    if (p > static_cast<int32_t>(FStatementText.size())) {
      FStatementPos = p;
      FLastTokenPos = static_cast<int32_t>(FStatementText.size());
      FLastTokenString = u"<end of statement>";
      throw ETdbSqlUnexpectedToken(std::u16string(1, Close), u"<end of statement>",
                                   CurrentStatementLine(), LastTokenRow(), LastTokenColumn());
    }
    if (c == Close) {
      if (Doubling && Char(p + 1) == Close) {
        s += Close;
        p += 2;
        continue;
      }
      ++p;
      break;
    }
    s += c;
    ++p;
  }
  FStatementPos = p;
  FLastTokenType = Type;
  FLastTokenString = s;
}

// Takes digits, '_', '.', ':' and, with local formats, the local decimal separator, so time
// stamps, dates and times scan as one token.
void TSqlParser::ReadNumberToken() {
  int32_t p = FStatementPos;
  const std::u16string chars = u"0123456789_.:";
  // With ',' as the local separator, "IN (1, 2)" first takes "1,", and the trailing comma is then
  // given back.
  while (Char(p) && (chars.find(Char(p)) != std::u16string::npos ||
                     (FAllowLocalFormats && Char(p) == FDecimalSeparator)))
    ++p;
  // A comma that ends the number separates list members.
  if (Char(p - 1) == u',') --p;
  // An optional exponent with sign, as in 1.5e-3.
  if (Char(p) == u'E' || Char(p) == u'e') {
    ++p;
    if (Char(p) == u'+' || Char(p) == u'-') ++p;
    while (IsDigit(Char(p))) ++p;
  }
  FLastTokenString = FStatementText.substr(static_cast<size_t>(FStatementPos - 1),
                                           static_cast<size_t>(p - FStatementPos));
  FLastTokenType = sqltNumber;
  // A letter or other word character right after a number is refused at its position, so "12abc"
  // fails at "a".
  if (Char(p) && IsWordChar(Char(p))) FailAt(45, std::u16string(1, Char(p)), p);
  FStatementPos = p;
}

void TSqlParser::NextToken() {
  // Every token read counts, including reads repeated after backtracking.
  if (++FTokenReads > kMaxTokenReads) Fail(25, u"too complex");
  for (;;) {
    // Blanks, tabs and line breaks only; other control characters reach the switch and are
    // refused.
    while (Char(FStatementPos) == u' ' || Char(FStatementPos) == u'\t' ||
           Char(FStatementPos) == u'\n' || Char(FStatementPos) == u'\r')
      ++FStatementPos;
    FLastTokenPos = FStatementPos;
    const char16_t c = Char(FStatementPos);
    // The end is recognised by position, so Char's 0 is not taken as the end while still inside
    // the text.
    if (!c && FStatementPos > static_cast<int32_t>(FStatementText.size())) {
      FLastTokenType = sqltEndOfStatement;
      FLastTokenString = u"<end of statement>";
      return;
    }
    const char16_t n = Char(FStatementPos + 1);
    // Takes the next Len characters as a token of type T.
    auto one = [&](TSqlTokenType T, int32_t Len) {
      FLastTokenType = T;
      FLastTokenString =
          FStatementText.substr(static_cast<size_t>(FStatementPos - 1), static_cast<size_t>(Len));
      FStatementPos += Len;
    };
    // A word becomes an identifier unless its upper-cased form is in the keyword table, so
    // keywords match in any case.
    if (IsLetter(c)) {
      int32_t p = FStatementPos;
      while (IsWordChar(Char(p))) ++p;
      FLastTokenString = FStatementText.substr(static_cast<size_t>(FStatementPos - 1),
                                               static_cast<size_t>(p - FStatementPos));
      FStatementPos = p;
      FLastTokenType = sqltIdentifier;
      const std::u16string u = Upper(FLastTokenString);
      for (const Keyword& k : kKeywords)
        if (u == k.Word) {
          FLastTokenType = k.Token;
          break;
        }
      return;
    }
    // A token that starts with a digit is always read as a number.
    if (IsDigit(c)) return ReadNumberToken();
    switch (c) {
      case u'\'':
        return ReadQuoted(u'\'', sqltString, true);
      case u'"':
        return ReadQuoted(u'"', sqltReference, true);
      case u'[':
        return ReadQuoted(u']', sqltReference, false);
      // "$name" becomes a reference without the "$". Example: "$abc" at position 1 ends with p 5
      // and gives substr(1, 3), "abc".
      case u'$': {
        int32_t p = FStatementPos + 1;
        while (IsWordChar(Char(p))) ++p;
        FLastTokenString = FStatementText.substr(static_cast<size_t>(FStatementPos),
                                                 static_cast<size_t>(p - FStatementPos - 1));
        FLastTokenType = sqltReference;
        FStatementPos = p;
        return;
      }
      // Named parameters are only accepted outside ODBC mode and must start with a letter; the
      // token text is the name without ':'.
      case u':': {
        if (FIsOdbcCompatible) FailAt(45, u":", FStatementPos);
        if (!IsLetter(n))
          FailAt(45, n ? std::u16string(1, n) : std::u16string(), FStatementPos + 1);
        int32_t p = FStatementPos + 1;
        while (IsWordChar(Char(p))) ++p;
        FLastTokenString = FStatementText.substr(static_cast<size_t>(FStatementPos),
                                                 static_cast<size_t>(p - FStatementPos - 1));
        FLastTokenType = sqltParameter;
        FStatementPos = p;
        return;
      }
      // Positional parameters are only accepted in ODBC mode and are named Param1, Param2 and so
      // on, in order of appearance.
      case u'?':
        if (!FIsOdbcCompatible) FailAt(45, u"?", FStatementPos);
        ++FParameterCount;
        FLastTokenType = sqltParameter;
        FLastTokenString = u"Param" + plat::FromUtf8(std::to_string(FParameterCount));
        ++FStatementPos;
        return;
      case u'(':
        return one(sqltLeftParenthesis, 1);
      case u')':
        return one(sqltRightParenthesis, 1);
      case u'*':
        return one(sqltAsterisk, 1);
      case u'+':
        return one(sqltPlus, 1);
      case u',':
        return one(sqltComma, 1);
      case u';':
        return one(sqltSemicolon, 1);
      case u'=':
        return one(sqltEqual, 1);
      case u'.':
        return one(sqltDot, 1);
      case u'%':
        return one(sqltMod, 1);
      case u'!':
        // "!=" is read before a single "!".
        return n == u'=' ? one(sqltNotEqual, 2) : one(sqltExclamationMark, 1);
      case u'<':
        if (n == u'=') return one(sqltEqualOrLess, 2);
        if (n == u'>') return one(sqltNotEqual, 2);
        return one(sqltLess, 1);
      case u'>':
        return n == u'=' ? one(sqltEqualOrGreater, 2) : one(sqltGreater, 1);
      case u'|':
        // "||" is read as sqltPlus with the text "||", so concatenation shares the plus operator;
        // ReadFactor checks the text to tell a unary "+".
        return n == u'|' ? one(sqltPlus, 2) : one(sqltPipe, 1);
      case u'-':
      case u'/':
        // Line comments run up to the line feed; continue skips the blanks after them and reads
        // the next token.
        if ((c == u'-' && n == u'-') || (c == u'/' && n == u'/')) {
          while (Char(FStatementPos) && Char(FStatementPos) != u'\n') ++FStatementPos;
          continue;
        }
        if (c == u'/' && n == u'*') {
          const size_t end = FStatementText.find(u"*/", static_cast<size_t>(FStatementPos + 1));
          FStatementPos = end == std::u16string::npos
                              ? static_cast<int32_t>(FStatementText.size()) + 1
                              : static_cast<int32_t>(end) + 3;
          continue;
        }
        return one(c == u'-' ? sqltMinus : sqltDivisor, 1);
      default:
        // Any other character is refused at its own position.
        FailAt(45, std::u16string(1, c), FStatementPos);
    }
  }
}

// ---------------------------------------------------------------------------
// Conditions

std::unique_ptr<TTdbSearchCondition> TSqlParser::ParseCondition() {
  InitParsing();
  return ReadSearchCondition();
}

// OR operands form a linked chain through FSearchCondition. FDepth is only lowered on a normal
// return; ReadBooleanFactor restores it after a caught error.
std::unique_ptr<TTdbSearchCondition> TSqlParser::ReadSearchCondition() {
  if (++FDepth > kMaxDepth) Fail(25, u"too deeply nested");
  auto s = std::make_unique<TTdbSearchCondition>();
  s->FBooleanTerm = ReadBooleanTerm();
  TTdbSearchCondition* tail = s.get();
  // Each OR adds a node to the end of the chain without recursion, so long OR lists use no depth.
  while (FLastTokenType == sqltOr) {
    NextToken();
    tail->FSearchCondition = std::make_unique<TTdbSearchCondition>();
    tail = tail->FSearchCondition.get();
    tail->FBooleanTerm = ReadBooleanTerm();
  }
  --FDepth;
  return s;
}

// AND operands form the same kind of chain through FBooleanTerm, with tighter binding than OR
// because this is called once for each OR operand.
std::unique_ptr<TTdbBooleanTerm> TSqlParser::ReadBooleanTerm() {
  auto t = std::make_unique<TTdbBooleanTerm>();
  t->FBooleanFactor = ReadBooleanFactor();
  TTdbBooleanTerm* tail = t.get();
  while (FLastTokenType == sqltAnd) {
    NextToken();
    tail->FBooleanTerm = std::make_unique<TTdbBooleanTerm>();
    tail = tail->FBooleanTerm.get();
    tail->FBooleanFactor = ReadBooleanFactor();
  }
  return t;
}

std::unique_ptr<TTdbBooleanFactor> TSqlParser::ReadBooleanFactor() {
  auto f = std::make_unique<TTdbBooleanFactor>();
  // A single leading NOT is stored as a flag; ReadPredicate may flip it again.
  if (FLastTokenType == sqltNot) {
    f->FIsNot = true;
    NextToken();
  }
  if (FLastTokenType == sqltLeftParenthesis) {
    // A parenthesised condition, or a comparison whose left side begins with
    // a parenthesis: try the first, fall back to the second.
    Save();
    // Nested Saves during the attempt would overwrite the slot, so the saved state is copied here.
    const int32_t savedPos = FSavedStatementPos;
    const TSqlTokenType savedType = FSavedLastTokenType;
    const std::u16string savedString = FSavedLastTokenString;
    const int32_t savedTokenPos = FSavedLastTokenPos;
    const int32_t depth = FDepth;
    std::exception_ptr asCondition;
    std::pair<int32_t, int32_t> conditionAt;
    // Example "(a + 1) > 2": the attempt reads "a + 1" as a condition, fails at ")" for lack of a
    // comparison, and the fallback then reads the whole text as a predicate.
    try {
      NextToken();
      f->FSearchCondition = ReadSearchCondition();
      Expect(sqltRightParenthesis);
      return f;
    } catch (const ESqlParser& e) {
      asCondition = std::current_exception();
      conditionAt = {e.FErrorLineNo, e.FErrorCharNo};
      f->FSearchCondition.reset();
      FStatementPos = savedPos;
      FLastTokenType = savedType;
      FLastTokenString = savedString;
      FLastTokenPos = savedTokenPos;
      FDepth = depth;
      // Each fallback counts against kMaxBacktracks; nested parentheses could otherwise make the
      // rereading grow quickly.
      if (++FBacktracks > kMaxBacktracks) Fail(25, u"too complex");
    }
    // When neither reading fits, the one that got further tells best where
    // the text went wrong.
    try {
      // ReadPredicate starts again at "(", which ReadFactor reads as a parenthesised expression.
      ReadPredicate(*f);
    } catch (const ESqlParser& e) {
      // (row, column) pairs compare row first. Only when the condition attempt failed strictly
      // further on is its error rethrown; a tie keeps the predicate's error.
      if (conditionAt > std::make_pair(e.FErrorLineNo, e.FErrorCharNo))
        std::rethrow_exception(asCondition);
      throw;
    }
    return f;
  }
  // Reports an identifier as expected, since these forms are not read here.
  if (FLastTokenType == sqltContains || FLastTokenType == sqltExists)
    Unexpected(sqltIdentifier);  // full-text and sub-query conditions: the statement layer's
  ReadPredicate(*f);
  return f;
}

// Reads the left expression, an optional NOT, and then one form of comparison by the next token.
void TSqlParser::ReadPredicate(TTdbBooleanFactor& F) {
  F.FExpressionLeft = ParseExpression();
  // NOT after the left side flips the flag, so "NOT a NOT LIKE b" cancels out.
  if (FLastTokenType == sqltNot) {
    F.FIsNot = !F.FIsNot;
    NextToken();
  }
  switch (FLastTokenType) {
    case sqltBetween:
      NextToken();
      F.FComparisonOperator = tcoBetween;
      F.FExpressionRightEx = ParseExpression();
      Expect(sqltAnd);
      F.FExpressionRight = ParseExpression();
      return;
    case sqltEqual:
    case sqltEqualOrGreater:
    case sqltEqualOrLess:
    case sqltGreater:
    case sqltHas:
    case sqltLess:
    case sqltLike:
    case sqltNotEqual: {
      static const struct {
        TSqlTokenType T;
        TTdbComparisonOperator Op;
      } ops[] = {{sqltEqual, tcoEqual},
                 {sqltEqualOrGreater, tcoGreaterOrEqual},
                 {sqltEqualOrLess, tcoLessOrEqual},
                 {sqltGreater, tcoGreater},
                 {sqltHas, tcoHas},
                 {sqltLess, tcoLess},
                 {sqltLike, tcoLike},
                 {sqltNotEqual, tcoUnequal}};
      // Exactly one entry matches, since the case labels above are the table's tokens.
      for (const auto& o : ops)
        if (o.T == FLastTokenType) F.FComparisonOperator = o.Op;
      NextToken();
      if (FLastTokenType == sqltAll || FLastTokenType == sqltAny || FLastTokenType == sqltSome)
        Unexpected(sqltIdentifier);  // sub-queries: the statement layer's
      F.FExpressionRight = ParseExpression();
      // ESCAPE is only read after LIKE and must be a string literal of exactly one character.
      if (F.FComparisonOperator == tcoLike && FLastTokenType == sqltEscape) {
        NextToken();
        if (FLastTokenType != sqltString) Unexpected(sqltString);
        if (FLastTokenString.size() != 1) Fail(25, FLastTokenString);
        F.FLikeEscapeChar = FLastTokenString[0];
        NextToken();
      }
      return;
    }
    // IN takes one or more comma-separated expressions in parentheses.
    case sqltIn: {
      NextToken();
      Expect(sqltLeftParenthesis);
      // A sub-query inside IN is refused here.
      if (FLastTokenType == sqltSelect) Unexpected(sqltIdentifier);
      F.FComparisonOperator = tcoIn;
      F.FValueSet = std::make_unique<TTdbSqlValueSet>();
      F.FValueSet->FExpressions.push_back(ParseExpression());
      while (FLastTokenType == sqltComma) {
        NextToken();
        F.FValueSet->FExpressions.push_back(ParseExpression());
      }
      Expect(sqltRightParenthesis);
      return;
    }
    // Only IS NULL and IS NOT NULL; Expect then needs the NULL token.
    case sqltIs:
      NextToken();
      F.FComparisonOperator = tcoIsNull;
      if (FLastTokenType == sqltNot) {
        F.FComparisonOperator = tcoIsNotNull;
        NextToken();
      }
      Expect(sqltNull);
      return;
    default:
      // Any other token after the left side is reported as if "=" had been expected.
      Unexpected(sqltEqual);
  }
}

// ---------------------------------------------------------------------------
// Value expressions

std::unique_ptr<TTdbExpression> TSqlParser::ParseExpression() {
  // Every '+' or '-' recurses and adds one level, so a sum of more than 200 terms hits kMaxDepth.
  if (++FDepth > kMaxDepth) Fail(25, u"too deeply nested");
  auto e = std::make_unique<TTdbExpression>();
  e->FTerm = ReadTerm();
  // Only the first operator is read here; the rest of the chain comes from the recursive call.
  if (FLastTokenType == sqltPlus || FLastTokenType == sqltMinus) {
    const bool minus = FLastTokenType == sqltMinus;
    e->FOperator = minus ? dboMinus : dboPlus;
    NextToken();
    e->FExpression = ParseExpression();
    // a - b + c is stored as a - (b - c): the chain computes left to right.
    if (minus) e->FExpression->InvertOperation();
  }
  --FDepth;
  return e;
}

// Multiplicative operators are chained in a loop, so long products use no depth.
std::unique_ptr<TTdbTerm> TSqlParser::ReadTerm() {
  auto t = std::make_unique<TTdbTerm>();
  t->FFactor = ReadFactor();
  TTdbTerm* tail = t.get();
  for (;;) {
    TTdbDataBinaryOperator op;
    if (FLastTokenType == sqltAsterisk)
      op = dboMultiply;
    else if (FLastTokenType == sqltDivisor)
      op = dboDivide;
    else if (FLastTokenType == sqltDiv)
      op = dboDiv;
    else if (FLastTokenType == sqltMod)
      op = dboMod;
    else
      break;
    NextToken();
    // The operator is stored on the node before the factor it introduces.
    tail->FOperator = op;
    tail->FTerm = std::make_unique<TTdbTerm>();
    tail = tail->FTerm.get();
    tail->FFactor = ReadFactor();
  }
  return t;
}

// A leading '+' or '-' is taken once and stored on the factor, CASE included.
std::unique_ptr<TTdbFactor> TSqlParser::ReadFactor() {
  TSqlFactorSign sign = sfsNone;
  // The string check keeps "||", scanned as sqltPlus, from being taken as a unary plus.
  if (FLastTokenType == sqltPlus && FLastTokenString == u"+") {
    sign = sfsPlus;
    NextToken();
  } else if (FLastTokenType == sqltMinus) {
    sign = sfsMinus;
    NextToken();
  }
  // CASE builds its own factor type and carries the sign itself.
  if (FLastTokenType == sqltCase) return ReadCase(sign);
  std::unique_ptr<TTdbSimpleFactor> f;
  switch (FLastTokenType) {
    // Parentheses here hold a value expression, not a condition.
    case sqltLeftParenthesis: {
      NextToken();
      f = TTdbSimpleFactor::CreateExpression(ParseExpression());
      Expect(sqltRightParenthesis);
      break;
    }
    case sqltTrue:
    case sqltFalse:
      // The literal text is upper-cased, so "true" and "TRUE" give the same literal.
      f = TTdbSimpleFactor::CreateLiteral(Upper(FLastTokenString), tctBoolean);
      NextToken();
      break;
    case sqltNull:
      f = TTdbSimpleFactor::CreateNull();
      NextToken();
      break;
    case sqltNumber:
      f = ReadNumber();
      NextToken();
      break;
    case sqltParameter:
      f = std::make_unique<TTdbSimpleFactor>();
      f->FType = sftParameter;
      f->FParameterName = FLastTokenString;
      NextToken();
      break;
    case sqltString:
      // A string with any code unit of 256 or more becomes a wide string literal.
      f = TTdbSimpleFactor::CreateLiteral(
          FLastTokenString, std::any_of(FLastTokenString.begin(), FLastTokenString.end(),
                                        [](char16_t c) { return c >= 256; })
                                ? tctWideString
                                : tctString);
      NextToken();
      break;
    case sqltIdentifier:
    case sqltReference: {
      if (FLastTokenType == sqltIdentifier) {
        // Only an unquoted name is checked: a date, time or time-stamp type name must be followed
        // by a string, so a column with such a name has to be quoted.
        const TTdbSqlType type = FindSqlType(FLastTokenString);
        if (type == sqlDate || type == sqlTime || type == sqlTimeStamp) {
          NextToken();
          if (FLastTokenType != sqltString) Unexpected(sqltString);
          f = TTdbSimpleFactor::CreateLiteral(FLastTokenString, type == sqlDate   ? tctDate
                                                                : type == sqlTime ? tctTime
                                                                                  : tctDateTime);
          NextToken();
          break;
        }
        // Standard functions win over library functions of the same name; quoted names are never
        // functions. Each call counts one level of depth.
        if (const TSqlFunctionRow* row = FindFunctionRow(FLastTokenString)) {
          if (++FDepth > kMaxDepth) Fail(25, u"too deeply nested");
          f = TTdbSimpleFactor::CreateFunction(ReadStdFunction(*row));
          --FDepth;
          break;
        }
        const TTdbDataFunc* dataFunc = nullptr;
        // Library function calls are read by ReadPlFunction with the same depth accounting.
        if (TTdbDataFunc::FindDataFunc(FLastTokenString, dataFunc)) {
          if (++FDepth > kMaxDepth) Fail(25, u"too deeply nested");
          f = TTdbSimpleFactor::CreateFunction(ReadPlFunction(*dataFunc));
          --FDepth;
          break;
        }
      }
      std::u16string name = FLastTokenString;
      NextToken();
      // A dot makes the name a qualifier, followed by an identifier, a quoted reference or a
      // string.
      if (FLastTokenType == sqltDot) {
        NextToken();
        if (FLastTokenType != sqltIdentifier && FLastTokenType != sqltReference &&
            FLastTokenType != sqltString)
          Unexpected(sqltReference);
        // The qualifier is a table: its file-name part, without ".dat".
        const size_t cut = name.find_last_of(u"\\:");
        if (cut != std::u16string::npos) name = name.substr(cut + 1);
        if (name.size() >= 4 && Upper(name).find(u".DAT") != std::u16string::npos)
          name.resize(name.size() - 4);
        name += u"." + FLastTokenString;
        NextToken();
      }
      f = TTdbSimpleFactor::CreateColumnReference(name);
      break;
    }
    default:
      Unexpected(sqltIdentifier);
  }
  // The sign read above is put on whichever simple factor was built.
  f->FSign = sign;
  return f;
}

std::unique_ptr<TTdbSimpleFactor> TSqlParser::ReadNumber() {
  std::u16string text = FLastTokenString;
  // The local decimal separator is turned into '.', so all checks below see only dots.
  if (FAllowLocalFormats)
    for (auto& c : text)
      if (c == FDecimalSeparator) c = u'.';
  const size_t dots = static_cast<size_t>(std::count(text.begin(), text.end(), u'.'));
  const bool under = text.find(u'_') != std::u16string::npos;
  const bool colon = text.find(u':') != std::u16string::npos;
  // '_' marks a time stamp and exactly two dots a date; a ':' with fewer than three dots is a
  // time. Three or more dots are refused below.
  if (under || dots == 2 || colon) {
    TTdbTimeStamp ts;
    if (under) {
      if (!TextToTimeStamp(text, ts)) Fail(158, FLastTokenString);
      auto t = TTdbDataType::GetDateTimeType(tctDateTime, true, 4, false, 6);
      TTdbDataValue v;
      t->SetTimeStamp(v, ts);
      auto f = TTdbSimpleFactor::CreateLiteral(v, *t);
      f->FColumnNameOrLiteral = text;
      return f;
    }
    if (dots == 2) {
      int32_t code = 0;
      if (!TextToDate(text, code)) Fail(158, FLastTokenString);
      auto t = TTdbDataType::GetDateTimeType(tctDate, true, 4, false, 6);
      TTdbDataValue v;
      t->SetDate(v, code);
      auto f = TTdbSimpleFactor::CreateLiteral(v, *t);
      f->FColumnNameOrLiteral = text;
      return f;
    }
    // Always true here, because the '_' and two-dot cases have already returned; this branch
    // handles a ':' with zero or one dot.
    if (dots < 3) {
      int64_t ticks = 0;
      if (!TextToTime(text, ticks)) Fail(158, FLastTokenString);
      auto t = TTdbDataType::GetDateTimeType(tctTime, true, 4, true, 6);
      TTdbDataValue v;
      t->SetTime(v, ticks);
      auto f = TTdbSimpleFactor::CreateLiteral(v, *t);
      f->FColumnNameOrLiteral = text;
      return f;
    }
  }
  // A number with three or more dots is refused with reason 41.
  if (dots >= 3) Fail(41, FLastTokenString);
  const std::string a = plat::ToUtf8(text);
  char* stop = nullptr;
  // strtoll only sets errno on an error, so an earlier value must be cleared.
  errno = 0;
  // A whole integer within int64 range becomes an int64 literal. "2.5" stops at '.', and
  // "9223372036854775808" sets ERANGE; both go on to strtod.
  const long long n = std::strtoll(a.c_str(), &stop, 10);
  TTdbDataValue v;
  // The literal keeps the normalised text in FColumnNameOrLiteral, with '.' in place of the local
  // separator.
  if (!*stop && errno == 0) {
    auto t = TTdbDataType::GetDataType(tctInt64, true, 6);
    t->SetInteger(v, n);
    auto f = TTdbSimpleFactor::CreateLiteral(v, *t);
    f->FColumnNameOrLiteral = text;
    return f;
  }
  errno = 0;
  const double d = std::strtod(a.c_str(), &stop);
  // Text left over, or a value out of double range such as "1e999", is refused with reason 46.
  if (*stop || errno == ERANGE) Fail(46, FLastTokenString);
  auto t = TTdbDataType::GetDataType(tctFloat, true, 6);
  t->SetDouble(v, d);
  auto f = TTdbSimpleFactor::CreateLiteral(v, *t);
  f->FColumnNameOrLiteral = text;
  return f;
}

// ---------------------------------------------------------------------------
// Function calls, CASE and data types

std::unique_ptr<TTdbFactor> TSqlParser::ReadCase(TSqlFactorSign Sign) {
  // Both CASE forms end with an optional ELSE, added as one more then-expression after the WHEN
  // ones, and a required END.
  if (++FDepth > kMaxDepth) Fail(25, u"too deeply nested");
  auto c = std::make_unique<TTdbSqlCaseOperation>();
  c->FSign = Sign;
  NextToken();
  // Searched form: each WHEN holds a full condition.
  if (FLastTokenType == sqltWhen) {
    while (FLastTokenType == sqltWhen) {
      NextToken();
      c->AddWhenCondition(ReadSearchCondition());
      Expect(sqltThen);
      c->AddThenExpression(ParseExpression());
    }
  } else {
    // The simple form compares a copy of the operand with each value.
    std::unique_ptr<TTdbExpression> operand = ParseExpression();
    // The simple form needs at least one WHEN after its operand.
    if (FLastTokenType != sqltWhen) Unexpected(sqltWhen);
    while (FLastTokenType == sqltWhen) {
      NextToken();
      auto factor = std::make_unique<TTdbBooleanFactor>();
      // Each WHEN gets its own clone of the operand, since every condition owns its left
      // expression.
      factor->FExpressionLeft = operand->Clone();
      factor->FComparisonOperator = tcoEqual;
      factor->FExpressionRight = ParseExpression();
      auto term = std::make_unique<TTdbBooleanTerm>();
      term->FBooleanFactor = std::move(factor);
      c->AddWhenCondition(TTdbSearchCondition::CreateSimple(std::move(term)));
      Expect(sqltThen);
      c->AddThenExpression(ParseExpression());
    }
  }
  // With ELSE, there is one more then-expression than there are WHEN conditions.
  if (FLastTokenType == sqltElse) {
    NextToken();
    c->AddThenExpression(ParseExpression());
  }
  Expect(sqltEnd);
  --FDepth;
  return c;
}

// Accepts only a number token made of plain digits; a dot, exponent or '_' is refused.
int32_t TSqlParser::ReadInteger() {
  if (FLastTokenType != sqltNumber) Unexpected(sqltNumber);
  int32_t n = 0;
  for (char16_t c : FLastTokenString) {
    if (c < u'0' || c > u'9') Unexpected(sqltNumber);
    // Once n passes 100000000, further digits are dropped, so n stays below int32's limit.
    // Example: "1234567890" gives 123456789.
    n = n > 100000000 ? n : n * 10 + (c - u'0');  // bounded; no size comes near it
  }
  NextToken();
  return n;
}

// Reads a type name and the parameters its type takes, then an optional NOT NULL.
void TSqlParser::ReadDataType(TTdbSqlColumnDefinition& Def) {
  if (FLastTokenType != sqltIdentifier) Unexpected(sqltIdentifier);
  Def.FSqlType = FindSqlType(FLastTokenString);
  if (Def.FSqlType == sqlNone) Unexpected(sqltDataType);
  NextToken();
  switch (Def.FSqlType) {
    case sqlDouble:
      // DOUBLE may be followed by PRECISION and by a precision in parentheses; the default is 4.
      if (FLastTokenType == sqltPrecision) NextToken();
      Def.FPrecision = 4;
      if (FLastTokenType == sqltLeftParenthesis) {
        NextToken();
        if (FLastTokenType != sqltNumber) Unexpected(sqltNumber);
        // A precision with a dot or other non-digit, such as "(8.5)", is skipped and leaves 4.
        const bool whole =
            FLastTokenString.find_first_not_of(u"0123456789") == std::u16string::npos;
        if (whole)
          Def.FPrecision = ReadInteger();
        else
          NextToken();  // a precision that is no integer keeps 4
        Expect(sqltRightParenthesis);
      }
      break;
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar:
      // The character types require a size in parentheses and may take COLLATE with a name.
      Expect(sqltLeftParenthesis);
      Def.FSize = ReadInteger();
      Expect(sqltRightParenthesis);
      if (FLastTokenType == sqltCollate) {
        NextToken();
        if (FLastTokenType != sqltIdentifier) Unexpected(sqltIdentifier);
        Def.FStringParam = FLastTokenString;
        NextToken();
      }
      break;
    // TIME takes an optional precision in parentheses.
    case sqlTime:
      if (FLastTokenType == sqltLeftParenthesis) {
        NextToken();
        Def.FPrecision = ReadInteger();
        Expect(sqltRightParenthesis);
      }
      break;
    // LINK and RELATION take one name in parentheses, stored in FStringParam.
    case sqlLink:
    case sqlRelation:
      Expect(sqltLeftParenthesis);
      if (FLastTokenType != sqltIdentifier && FLastTokenType != sqltReference)
        Unexpected(sqltIdentifier);
      Def.FStringParam = FLastTokenString;
      NextToken();
      Expect(sqltRightParenthesis);
      break;
    // ENUM takes names or strings in parentheses; they are joined with ',' into FStringParam.
    case sqlEnum:
      Expect(sqltLeftParenthesis);
      // Only ')' ends the list; the end of the statement is no identifier and is refused. Commas
      // between members are optional.
      while (FLastTokenType != sqltRightParenthesis) {
        if (FLastTokenType != sqltIdentifier && FLastTokenType != sqltReference &&
            FLastTokenType != sqltString)
          Unexpected(sqltRightParenthesis);
        if (!Def.FStringParam.empty()) Def.FStringParam += u',';
        Def.FStringParam += FLastTokenString;
        NextToken();
        // A trailing comma before ')' is also accepted.
        if (FLastTokenType == sqltComma) NextToken();
      }
      NextToken();
      break;
    default:
      break;
  }
  // Columns may be NULL unless NOT NULL follows; an AutoInc column never reads it and always stays
  // nullable.
  Def.FMayBeNull = true;
  if (Def.FSqlType != sqlAutoInc && FLastTokenType == sqltNot) {
    NextToken();
    Expect(sqltNull);
    Def.FMayBeNull = false;
  }
}

// Functions with keyword syntax (CAST, CurrentRecordId, EXTRACT, SUBSTRING, TRIM) are read case by
// case; all others use the comma-separated argument list at the end.
std::unique_ptr<TTdbFunction> TSqlParser::ReadStdFunction(const TSqlFunctionRow& Row) {
  const std::u16string name = FLastTokenString;
  NextToken();  // the name
  switch (Row.Function) {
    // CAST(expression AS type) stores the type in FTargetType.
    case sftCast: {
      auto f = std::make_unique<TSqlCastFunction>();
      Expect(sqltLeftParenthesis);
      f->AddArgument(ParseExpression());
      Expect(sqltAs);
      ReadDataType(f->FTargetType);
      Expect(sqltRightParenthesis);
      return f;
    }
    case sftCurrentRecordId: {
      auto f = std::make_unique<TSqlCurrentRecordIdFunction>();
      Expect(sqltLeftParenthesis);
      // The argument's start is kept so that the error below points at the argument, not at the
      // token after it.
      const int32_t at = FLastTokenPos;
      f->AddArgument(ParseExpression());
      if (!f->FArgumentList[0]->GetIsColumnName()) {
        // A copy moved to the argument's start gives the row, column and line for the error.
        TSqlParser where = *this;
        where.FLastTokenPos = at;
        throw EParserError(u"Argument to CurrentRecordId must be a table name literal",
                           where.CurrentStatementLine(), where.LastTokenRow(),
                           where.LastTokenColumn());
      }
      Expect(sqltRightParenthesis);
      return f;
    }
    // EXTRACT(word FROM expression); the word picks the function id.
    case sftExtract: {
      Expect(sqltLeftParenthesis);
      if (FLastTokenType != sqltIdentifier) Unexpected(sqltIdentifier);
      static const struct {
        const char16_t* Word;
        TFunctionId Id;
      } words[] = {{u"year", sftExtractYear},
                   {u"month", sftExtractMonth},
                   {u"day", sftExtractDay},
                   {u"weekday", sftExtractWeekDay},
                   {u"weekdayname", sftExtractWeekDayName},
                   {u"week", sftExtractWeek},
                   {u"hour", sftExtractHour},
                   {u"minute", sftExtractMinute},
                   {u"second", sftExtractSecond},
                   {u"millisecond", sftExtractMillisecond}};
      TFunctionId id = sftNone;
      // Each word is compared with SameIdentifier; the words are distinct, so at most one sets id.
      for (const auto& w : words)
        if (SameIdentifier(FLastTokenString, w.Word)) id = w.Id;
      // An unknown word is refused with reason 50.
      if (id == sftNone) Fail(50, FLastTokenString);
      NextToken();
      Expect(sqltFrom);
      auto f = std::make_unique<TSqlStdFunction>(id);
      f->AddArgument(ParseExpression());
      Expect(sqltRightParenthesis);
      return f;
    }
    case sftSubString: {
      auto f = std::make_unique<TSqlStdFunction>(sftSubString);
      Expect(sqltLeftParenthesis);
      f->AddArgument(ParseExpression());
      Expect(sqltFrom);
      f->AddArgument(ParseExpression());
      if (FLastTokenType == sqltFor) {
        NextToken();
        f->AddArgument(ParseExpression());
      }
      Expect(sqltRightParenthesis);
      return f;
    }
    // TRIM([BOTH | LEADING | TRAILING [characters] FROM] expression); without a side keyword both
    // sides are trimmed.
    case sftTrim: {
      Expect(sqltLeftParenthesis);
      TFunctionId id = sftTrimBoth;
      std::unique_ptr<TTdbExpression> chars;
      if (FLastTokenType == sqltBoth || FLastTokenType == sqltLeading ||
          FLastTokenType == sqltTrailing) {
        id = FLastTokenType == sqltBoth      ? sftTrimBoth
             : FLastTokenType == sqltLeading ? sftTrimLeading
                                             : sftTrimTrailing;
        NextToken();
        // The characters to trim can only be given as a string literal, and only after a side
        // keyword.
        if (FLastTokenType == sqltString) {
          chars = TTdbExpression::CreateSimple(TTdbSimpleFactor::CreateLiteral(
              FLastTokenString, std::any_of(FLastTokenString.begin(), FLastTokenString.end(),
                                            [](char16_t c) { return c >= 256; })
                                    ? tctWideString
                                    : tctString));
          NextToken();
        }
        Expect(sqltFrom);
      }
      auto f = std::make_unique<TSqlStdFunction>(id);
      f->AddArgument(ParseExpression());
      Expect(sqltRightParenthesis);
      // The characters go in as the second argument after the operand; the default is a single
      // space as a wide string literal.
      f->AddArgument(chars ? std::move(chars) : TTdbExpression::CreateLiteral(u" ", tctWideString));
      return f;
    }
    default:
      break;
  }
  // The generic form: a function id with an optional argument list.
  auto f = std::make_unique<TSqlStdFunction>(Row.Function);
  // Without parentheses, or for a function that takes none, the name alone
  // is the call.
  if (Row.Max <= 0 || FLastTokenType != sqltLeftParenthesis) return f;
  NextToken();
  // COUNT(*) becomes COUNT with a long-int literal 1 as its argument.
  if (Row.Function == sftCount && FLastTokenType == sqltAsterisk) {
    NextToken();
    auto t = TTdbDataType::GetDataType(tctLongInt, true, 6);
    TTdbDataValue one;
    t->SetInteger(one, 1);
    f->AddArgument(TTdbExpression::CreateSimple(TTdbSimpleFactor::CreateLiteral(one, *t)));
    Expect(sqltRightParenthesis);
    return f;
  }
  // Arguments are read until no comma follows; each one is a full value expression.
  for (;;) {
    f->AddArgument(ParseExpression());
    if (FLastTokenType != sqltComma) break;
    // A comma after Max arguments is refused. Example: with Max 2, "f(a, b, c)" fails at the
    // second comma, expecting ")".
    if (static_cast<int32_t>(f->FArgumentList.size()) >= Row.Max) Unexpected(sqltRightParenthesis);
    NextToken();
  }
  if (FLastTokenType != sqltRightParenthesis) Unexpected(sqltRightParenthesis);
  const int32_t given = static_cast<int32_t>(f->FArgumentList.size());
  // Example: with Min 3, a call with 2 arguments goes to a library function of the same name if
  // that one accepts 2.
  if (given < Row.Min) {
    // Too few arguments for the standard function: the library function of
    // the same name (FILLSTR (s, n)) when it takes that many, else refused.
    const TTdbDataFunc* dataFunc = nullptr;
    if (!TTdbDataFunc::FindDataFunc(name, dataFunc) || given < dataFunc->FMinParameters ||
        given > dataFunc->GetMaxParams())
      Unexpected(sqltComma);
    auto call = std::make_unique<TTdbPlFunction>(dataFunc);
    call->FArgumentList = std::move(f->FArgumentList);
    // Consumes the ")" checked above.
    NextToken();
    return call;
  }
  NextToken();
  return f;
}

// Library functions take their required arguments in a fixed comma-separated list, then optional
// ones up to GetMaxParams.
std::unique_ptr<TTdbFunction> TSqlParser::ReadPlFunction(const TTdbDataFunc& DataFunc) {
  NextToken();  // the name
  auto f = std::make_unique<TTdbPlFunction>(&DataFunc);
  // A function without required parameters is called by its name alone.
  if (DataFunc.FMinParameters <= 0) return f;
  Expect(sqltLeftParenthesis);
  // The required arguments are read first, each after a comma except the first.
  for (int16_t i = 0; i < DataFunc.FMinParameters; ++i) {
    if (i) Expect(sqltComma);
    f->AddArgument(ParseExpression());
  }
  // Optional arguments stop at GetMaxParams; a further comma is then left for Expect, which fails
  // on it.
  while (FLastTokenType == sqltComma &&
         static_cast<int32_t>(f->FArgumentList.size()) < DataFunc.GetMaxParams()) {
    NextToken();
    f->AddArgument(ParseExpression());
  }
  Expect(sqltRightParenthesis);
  return f;
}

// Reads one factor from the start of the text; the caller can check the end with ParseEnd.
std::unique_ptr<TTdbFactor> TSqlParser::ParseParameter() {
  InitParsing();
  return ReadFactor();
}

// Only checks that the text is used up; it consumes nothing.
void TSqlParser::ParseEnd() {
  if (FLastTokenType != sqltEndOfStatement) Unexpected(sqltEndOfStatement);
}

}  // namespace tdb
